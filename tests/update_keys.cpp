#include "update_keys.hpp"

#include "nim_random.hpp"
#include "nim_updates.hpp"
#include "nim_utf8.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace nim::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string TestKey::seed_hex() const { return to_hex(seed); }
std::string TestKey::public_hex() const { return to_hex(public_key); }

std::string TestKey::sign(std::string_view message) const {
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()), EVP_PKEY_free);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, u8(message), message.size()) != 1)
        throw std::runtime_error("OpenSSL signing failed");
    return std::string(reinterpret_cast<const char*>(sig), len);
}

TestKey key_from_seed(std::string_view seed) {
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()), EVP_PKEY_free);
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1) throw std::runtime_error("bad seed");
    return TestKey{std::string(seed), std::string(reinterpret_cast<const char*>(pub), len)};
}

TestKey make_key() { return key_from_seed(random_bytes(32)); }

bool openssl_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key), public_key.size()),
             EVP_PKEY_free);
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message), message.size()) == 1;
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha512(std::string_view data) {
    unsigned char md[64];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string version_file_for_bytes(const TestKey& key, std::string_view manifest_bytes) {
    Json file = {{"manifest", encode_base64(manifest_bytes)}, {"signature", encode_base64(key.sign(manifest_bytes))}};
    return dump_json(file);
}

Json pc_manifest(long long build, std::string_view payload, std::string url, std::string version) {
    return Json{{"product", "nimbrel-pc"}, {"build", build},          {"version", std::move(version)},
                {"size", payload.size()},  {"sha256", sha256_hex(payload)}, {"url", std::move(url)}};
}

}  // namespace nim::test
