#pragma once
// The signed version file that describes an offered build, the Ed25519 check it relies
// on, the writer the packaging step uses, and the installed Deck plugin's build record.
#include "nim_errors.hpp"
#include "nim_json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

inline constexpr std::size_t MANIFEST_MAX_BYTES = 65536;
inline constexpr long long ZIP_MAX_BYTES = 629145600;
inline constexpr std::size_t MESSAGE_MAX_CHARS = 200;
inline constexpr std::size_t NOTES_MAX_ITEMS = 8;
inline constexpr const char* DECK_PRODUCT = "nimbrel-deck";

// The key every version file is checked with: 64 hexadecimal digits, set by the build.
extern const std::string PUBLIC_KEY_HEX;

// Every refusal of a version file; what() is the short reason.
class ManifestError : public NimError {
public:
    using NimError::NimError;
};

struct Manifest {
    Json record;  // the whole manifest with the fields below filled in
    long long build = 0;
    long long size = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    std::string url;
    std::string version;
    long long min_build = 0;
    std::string message;
    std::vector<std::string> notes;
};

struct ManifestLimits {
    std::string product = DECK_PRODUCT;
    long long max_size = ZIP_MAX_BYTES;
};

// Checks a version file and returns its manifest; throws ManifestError.
Manifest parse_signed_manifest(std::string_view file, std::string_view public_key_hex = PUBLIC_KEY_HEX,
                               const ManifestLimits& limits = {});

// Plain Ed25519 (no context, no prehash), cofactorless; false for anything malformed.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Packaging only: the bytes of a version file for manifest, signed with the maker's
// private key (32 bytes as hexadecimal digits). Throws NimError.
std::string sign_manifest(const Json& manifest, std::string_view private_key_hex);

// {"version": text, "build": whole number} of a Deck plugin folder, "dev": true for a
// developer build.
Json read_installed_build(const fs::path& folder);

// Strict standard base64 (padded, no blanks); nullopt with why in *error.
std::optional<std::string> decode_base64_strict(std::string_view text, std::string* error = nullptr);
std::string encode_base64(std::string_view bytes);

// The curve arithmetic, open for the tests.
namespace ed25519_detail {

using U256 = std::array<std::uint64_t, 4>;  // little-endian 64-bit limbs

struct Point {
    U256 X, Y, Z, T;  // extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z
};

std::optional<U256> recover_x(const U256& y, int sign);
std::optional<Point> decompress(const unsigned char* bytes32);
std::array<unsigned char, 32> compress(const Point& p);
Point add(const Point& a, const Point& b);
Point mul(const U256& scalar, const Point& p);
bool equal(const Point& a, const Point& b);
const Point& base_point();
const Point& neutral_point();
U256 from_le_bytes(const unsigned char* bytes32);
// A little-endian number of any length, reduced mod the group order L.
U256 reduce_mod_l(const unsigned char* bytes, std::size_t length);
const U256& group_order();

}  // namespace ed25519_detail

}  // namespace nim
