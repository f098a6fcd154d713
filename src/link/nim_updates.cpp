/*
 * Checks a signed version file and turns it into a Manifest, writes such a file for packaging, and
 * reads the build record of an installed plugin folder. The outer file is a JSON object with two
 * base64 texts, manifest and signature. The signature covers the decoded manifest bytes, so these
 * are verified exactly as received and parsed as JSON only afterwards; field checks and defaults
 * follow. sign_manifest writes the same two-field shape. A refused version file ends in a
 * ManifestError, while an absent or unusable install record just leaves defaults.
 */
#include "nim_updates.hpp"

#include "nim_files.hpp"
#include "nim_json_bounded.hpp"
#include "nim_utf8.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <limits>
#include <map>
#include <memory>

#ifndef NIM_UPDATE_PUBLIC_KEY_HEX
#error "the build sets NIM_UPDATE_PUBLIC_KEY_HEX from NIM_UPDATE_PUBLIC_KEY (src/link/CMakeLists.txt)"
#endif

namespace nim {

// The header's extern declaration gives this const external linkage; without it the name would be
// private to this file. It is built during program start-up, so a static initializer in another
// source file must not count on it being ready.
const std::string PUBLIC_KEY_HEX = NIM_UPDATE_PUBLIC_KEY_HEX;

namespace {

// A character's position is its 6-bit value. The encoder indexes this text and the decoder builds
// its reverse table from it, so the two cannot drift apart.
constexpr const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Python's str.isspace set.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string strip_prefix_tag(std::string text) {
    // nlohmann's messages begin with "[json.exception.x.n] ", which says nothing to a reader.
    if (!text.empty() && text.front() == '[') {
        // "[json.exception.parse_error.101] parse error" becomes "parse error"; a text without the
        // closing "] " stays whole.
        const auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

Json parse_json_or_throw(std::string_view text, const std::string& prefix) {
    // Downloaded text: bounded like every other outside document.
    if (auto doc = parse_json_bounded(text)) return std::move(*doc);
    try {
        // Only for the parser's own words on what is wrong; unordered, so width costs little.
        const nlohmann::json full = nlohmann::json::parse(text.begin(), text.end());
        (void)full;
    } catch (const nlohmann::json::exception& e) {
        throw ManifestError(prefix + strip_prefix_tag(e.what()));
    }
    // Reached only when the plain parse succeeded: the text is valid JSON, so the bounded parser
    // must have refused it for its limits.
    throw ManifestError(prefix + "nested or wide past the limits");
}

// Python's int() of a whole-number text: blanks around, an optional sign, decimal digits.
std::optional<long long> int_text(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12a" and "1.5". A number too large for long long is refused through ec. " 42\n" gives 42.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Fractions (even 5.0), booleans, null and containers give nullopt. With text_too, a number
// spelled as text, such as "120", counts as well.
std::optional<long long> json_whole(const Json& v, bool text_too) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (text_too && v.is_string()) return int_text(v.get_ref<const std::string&>());
    return std::nullopt;
}

// A JSON value written the way the packaging tool prints it in text.
std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    if (v.is_number_float()) return format_float(v.get<double>());
    // Whole numbers, arrays and objects end up here as JSON text, with non-ASCII characters left
    // as they are.
    return dump_json(v, JsonStyle{.ensure_ascii = false});
}

// Folds each run of blanks, line breaks included, into one space and drops those at both ends: "
// a \n b " becomes "a b".
std::string one_line(std::string_view text) {
    std::u32string out;
    bool pending_blank = false;
    for (char32_t c : decode_utf8(text)) {
        if (is_space(c)) {
            // A blank is only remembered here and written when another character follows, so a
            // trailing run vanishes. While out is empty nothing is remembered, which drops the
            // leading run.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += U' ';
        pending_blank = false;
        out += c;
    }
    return encode_utf8(out);
}

std::string cut_chars(const std::string& text, std::size_t n) { return std::string(utf8_prefix_chars(text, n)); }

// Also true for an empty text, which is how the notes loop drops empty entries.
bool all_space(std::string_view text) {
    for (char32_t c : decode_utf8(text))
        if (!is_space(c)) return false;
    return true;
}

// Rebuilds the value with object keys inserted in byte order at every depth. Arrays keep their
// order, since there it carries meaning. The map holds pointers into v, which outlives it.
Json sorted(const Json& v) {
    if (v.is_object()) {
        std::map<std::string, const Json*> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.emplace(it.key(), &it.value());
        Json out = Json::object();
        for (const auto& [k, val] : keys) out[k] = sorted(*val);
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(sorted(item));
        return out;
    }
    return v;
}

// Answers raw bytes, which may include zeros or invalid UTF-8. A missing field, a wrong type and
// bad base64 each get their own message.
std::string field_b64(const Json& doc, const char* key) {
    if (!doc.contains(key)) throw ManifestError(std::string("version file unreadable: no \"") + key + "\" field");
    const Json& v = doc[key];
    if (!v.is_string())
        throw ManifestError(std::string("version file unreadable: \"") + key + "\" is not a text");
    std::string why;
    auto bytes = decode_base64_strict(v.get_ref<const std::string&>(), &why);
    if (!bytes) throw ManifestError(std::string("version file unreadable: \"") + key + "\" is not base64: " + why);
    return *bytes;
}

}  // namespace

// On failure *error, if given, receives the reason; on success it is left untouched. Empty text is
// valid and gives empty bytes.
std::optional<std::string> decode_base64_strict(std::string_view text, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<std::string> {
        if (error) *error = why;
        return std::nullopt;
    };
    int value[256];
    for (int& x : value) x = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(B64[i])] = i;
    // Counting stops at three: that is enough to see that there is more padding than the two
    // characters base64 allows.
    std::size_t pad = 0;
    while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    for (char c : body)
        if (value[static_cast<unsigned char>(c)] < 0)
            return fail(c == '=' ? "padding inside the data" : "a character outside the base64 alphabet");
    if (text.size() % 4 != 0 || pad > 2) return fail("incorrect padding");
    std::string out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        // acc is never cleared. Older bits shift off the top of the unsigned value, and only the
        // lowest 12 at most are still of interest.
        acc = (acc << 6) | static_cast<std::uint32_t>(value[static_cast<unsigned char>(c)]);
        bits += 6;
        // For "QQ==" each Q is 16: after two characters 12 bits are held, the upper 8 give 65
        // ('A') and 4 zero bits remain. "QR==" would leave a 1 in those bits and is refused below.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Only one spelling per byte string: bits past the data must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("non-zero bits after the data");
    return out;
}

std::string encode_base64(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        out += B64[n >> 18];
        out += B64[(n >> 12) & 63];
        out += B64[(n >> 6) & 63];
        out += B64[n & 63];
    }
    if (i < bytes.size()) {
        // One or two bytes are left. The missing ones count as zero bits, which the strict decoder
        // insists on, and '=' fills the group: the single byte 'A' becomes "QQ==".
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += B64[n >> 18];
        out += B64[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? B64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Manifest parse_signed_manifest(std::string_view file, std::string_view public_key_hex, const ManifestLimits& limits) {
    // Comes first, so that the text checks, parsing and decoding below work on a bounded amount of
    // data.
    if (file.size() > MANIFEST_MAX_BYTES) throw ManifestError("version file too big");

    const std::string unreadable = "version file unreadable: ";
    if (!valid_utf8(file)) throw ManifestError(unreadable + "not UTF-8 text");
    if (file.substr(0, 3) == "\xEF\xBB\xBF") throw ManifestError(unreadable + "starts with a byte-order mark");
    const Json doc = parse_json_or_throw(file, unreadable);
    if (!doc.is_object()) throw ManifestError(unreadable + "not a JSON object");
    const std::string manifest_bytes = field_b64(doc, "manifest");
    const std::string signature = field_b64(doc, "signature");

    const auto key = from_hex(public_key_hex);
    if (!key) throw ManifestError("the update key is not hexadecimal digits");
    // The key's length is checked inside ed25519_verify, so a key of valid digits but the wrong
    // length is reported as a mismatch too.
    if (!ed25519_verify(*key, manifest_bytes, signature)) throw ManifestError("version file signature does not match");

    // Must stay below the signature check: from here on the fields are read from the very bytes
    // that were verified, not from the outer document.
    Json m = parse_json_or_throw(manifest_bytes, "");
    if (!m.is_object()) throw ManifestError("the manifest is not a JSON object");

    if (!(m.contains("product") && m["product"].is_string() && m["product"].get<std::string>() == limits.product))
        throw ManifestError("version file is for another product");
    // build may be a number or a number as text; size must be a JSON number. A value of the wrong
    // kind is treated like a missing one.
    const auto build_field = m.contains("build") ? json_whole(m["build"], true) : std::nullopt;
    const auto size_field = m.contains("size") ? json_whole(m["size"], false) : std::nullopt;
    if (!build_field || !size_field) throw ManifestError("version file has no build or size");
    const long long build = build_field.value_or(0), size = size_field.value_or(0);
    std::string sha;
    // Lowered before the check, so upper-case digits are accepted and both the field and the
    // record carry the lower-case form.
    if (m.contains("sha256") && m["sha256"].is_string()) sha = ascii_lower(m["sha256"].get<std::string>());
    if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
        throw ManifestError("version file has no SHA-256");
    if (size < 1 || size > limits.max_size) throw ManifestError("update size out of range");
    std::string url;
    if (m.contains("url") && m["url"].is_string()) url = m["url"].get<std::string>();
    if (url.empty()) throw ManifestError("version file has no download address");

    Manifest out;
    out.build = build;
    out.size = size;
    out.sha256 = sha;
    out.url = url;
    // An absent, null or empty version falls back to the build number, so build 120 shows as
    // "120".
    const Json version = m.contains("version") ? m["version"] : Json();
    out.version = version.is_null() ? "" : text_form(version);
    if (out.version.empty()) out.version = std::to_string(build);
    const auto min_build = m.contains("min_build") ? json_whole(m["min_build"], true) : std::nullopt;
    // An absent, unusable or negative minimum becomes 0 instead of refusing the file.
    out.min_build = min_build && *min_build > 0 ? *min_build : 0;
    // Blanks are folded before the cut, so they do not use up the character limit.
    if (m.contains("message") && m["message"].is_string())
        out.message = cut_chars(one_line(m["message"].get<std::string>()), MESSAGE_MAX_CHARS);
    if (m.contains("notes") && m["notes"].is_array()) {
        for (const Json& item : m["notes"]) {
            // Counts the notes kept, not the entries seen: blank entries take up no place.
            if (out.notes.size() >= NOTES_MAX_ITEMS) break;
            const std::string text = text_form(item);
            if (all_space(text)) continue;
            out.notes.push_back(cut_chars(text, MESSAGE_MAX_CHARS));
        }
    }

    // The checked and defaulted values replace the raw ones, so record and the struct's own fields
    // agree. Other manifest fields stay in record as received. The move must come last because it
    // empties m.
    m["build"] = out.build;
    m["size"] = out.size;
    m["sha256"] = out.sha256;
    m["version"] = out.version;
    m["min_build"] = out.min_build;
    m["message"] = out.message;
    m["notes"] = out.notes;
    out.record = std::move(m);
    return out;
}

// Does not check the manifest's fields; parse_signed_manifest may still refuse a correctly signed
// file, for instance over its size or product.
std::string sign_manifest(const Json& manifest, std::string_view private_key_hex) {
    std::string_view hex = private_key_hex;
    while (!hex.empty() && (hex.front() == ' ' || (hex.front() >= '\t' && hex.front() <= '\r'))) hex.remove_prefix(1);
    while (!hex.empty() && (hex.back() == ' ' || (hex.back() >= '\t' && hex.back() <= '\r'))) hex.remove_suffix(1);
    const auto seed = from_hex(hex);
    if (!seed || seed->size() != 32) throw NimError("the private key is not 32 bytes of hexadecimal digits");

    // With sorted keys and no blanks between items, the order in which the caller filled the
    // manifest does not change the signed bytes. The same string is signed and encoded below;
    // dumping it a second time with another style would break the signature.
    const std::string bytes = dump_json(sorted(manifest), JsonStyle{.item_sep = ",", .key_sep = ":"});
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed->data()),
                                     seed->size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t sig_len = sizeof sig;
    // Ed25519 does its own hashing, so OpenSSL wants a null digest here and the whole message in
    // one EVP_DigestSign call, not in pieces.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) !=
            1)
        throw NimError("signing the version file failed");

    Json file = Json::object();
    file["manifest"] = encode_base64(bytes);
    file["signature"] = encode_base64(std::string_view(reinterpret_cast<const char*>(sig), sig_len));
    return dump_json(file, JsonStyle{.indent = 1});
}

// Reads package.json first and then bin/nim_build.json, whose version wins when it has one. With
// neither usable the answer is an empty version and build 0.
Json read_installed_build(const fs::path& folder) {
    std::string version;
    long long build = 0;
    bool dev = false;
    auto object_at = [](const fs::path& path) -> std::optional<Json> {
        const auto text = read_file(path);
        if (!text) return std::nullopt;
        auto doc = parse_json(*text);
        if (!doc || !doc->is_object()) return std::nullopt;
        return doc;
    };
    if (auto pkg = object_at(folder / "package.json")) {
        if (pkg->contains("version") && !(*pkg)["version"].is_null()) {
            const std::string v = text_form((*pkg)["version"]);
            if (!v.empty()) version = v;
        }
    }
    if (auto info = object_at(folder / "bin" / "nim_build.json")) {
        // Starting from 0 lets a record without a build still supply version and dev. A build that
        // is present but not a whole number gives nullopt, and then the whole record is ignored
        // and the package.json version stands.
        std::optional<long long> b = 0;
        if (info->contains("build")) b = json_whole((*info)["build"], true);
        if (b) {
            build = *b;
            if (info->contains("version") && !(*info)["version"].is_null()) {
                const std::string v = text_form((*info)["version"]);
                if (!v.empty()) version = v;
            }
            dev = info->contains("dev") && (*info)["dev"].is_boolean() && (*info)["dev"].get<bool>();
        }
    }
    Json out = {{"version", version}, {"build", build}};
    // The key is present only for developer builds; readers must treat its absence as false.
    if (dev) out["dev"] = true;
    return out;
}

}  // namespace nim
