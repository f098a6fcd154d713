// libFuzzer entry for the version-file reader. The first byte picks the half under test:
// a whole file checked against a fixed key (refused at or before the signature), or
// manifest bytes that get a valid signature first, so the field checks behind the
// signature see every shape too.
#include "nim_updates.hpp"
#include "nim_utf8.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

const std::string SEED(32, '\x07');

std::string public_key() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(SEED.data()), 32),
        EVP_PKEY_free);
    unsigned char pub[32];
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(k.get(), pub, &len);
    return nim::to_hex(std::string_view(reinterpret_cast<const char*>(pub), len));
}

std::string sign(std::string_view bytes) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(SEED.data()), 32),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = 64;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return std::string(reinterpret_cast<const char*>(sig), len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string key = public_key();
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string file;
    if (data[0] & 1) {
        file = "{\"manifest\": \"" + nim::encode_base64(rest) + "\", \"signature\": \"" + nim::encode_base64(sign(rest)) +
               "\"}";
    } else {
        file = std::string(rest);
    }
    try {
        const nim::Manifest m = nim::parse_signed_manifest(file, key, nim::ManifestLimits{.product = "nimbrel-pc"});
        if (m.sha256.size() != 64 || m.size < 1 || m.notes.size() > nim::NOTES_MAX_ITEMS) __builtin_trap();
    } catch (const nim::ManifestError&) {
    }
    if (rest.size() >= 96) (void)nim::ed25519_verify(rest.substr(0, 32), rest.substr(96), rest.substr(32, 64));
    return 0;
}
