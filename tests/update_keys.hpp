#pragma once
// Ed25519 keys made by the tests, signing through OpenSSL: the independent side of every
// signature check.
#include "nim_json.hpp"

#include <string>
#include <string_view>

namespace nim::test {

struct TestKey {
    std::string seed;    // 32 bytes
    std::string public_key;  // 32 bytes

    std::string seed_hex() const;
    std::string public_hex() const;
    std::string sign(std::string_view message) const;
};

TestKey make_key();
TestKey key_from_seed(std::string_view seed);
bool openssl_verify(std::string_view public_key, std::string_view message, std::string_view signature);
std::string sha256_hex(std::string_view data);
std::string sha512(std::string_view data);

// A version file around exactly these manifest bytes, signed by key.
std::string version_file_for_bytes(const TestKey& key, std::string_view manifest_bytes);
// A manifest for "nimbrel-pc" (size, sha256 and url of the given payload) with extra fields.
Json pc_manifest(long long build, std::string_view payload, std::string url, std::string version = "1.2.40");

}  // namespace nim::test
