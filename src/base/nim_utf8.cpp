/*
 * Converts text between UTF-8, code points and UTF-16, and bytes to and from hex. sequence_at
 * alone judges what is valid UTF-8: decoding, validation and prefixes by character all step by its
 * result, so they agree on where a broken sequence ends. append_utf8 does all the encoding. Broken
 * text becomes U+FFFD rather than an error, while from_hex rejects bad input. No state is kept
 * between calls.
 */
#include "nim_utf8.hpp"

namespace nim {
namespace {

// Length of the valid sequence starting at i, or the length of the maximal invalid
// subpart to replace (negative).
int sequence_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { cp = b0; return 1; }
    int need;
    // Only the second byte has a narrower range for some lead bytes. The raised minimum after E0
    // and F0 shuts out overlong forms, the lowered maximum after ED shuts out surrogates, and
    // after F4 it keeps the value within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
    else if (b0 == 0xE0) { need = 2; lo = 0xA0; cp = b0 & 0x0F; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) { need = 2; cp = b0 & 0x0F; }
    else if (b0 == 0xED) { need = 2; hi = 0x9F; cp = b0 & 0x0F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) { need = 2; cp = b0 & 0x0F; }
    else if (b0 == 0xF0) { need = 3; lo = 0x90; cp = b0 & 0x07; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) { need = 3; cp = b0 & 0x07; }
    else if (b0 == 0xF4) { need = 3; hi = 0x8F; cp = b0 & 0x07; }
    else return -1;
    // On failure, k counts the bytes that were good so far, and the offending byte is left for the
    // next call. E2 82 41 gives -2, so the caller replaces two bytes and then reads 41 as "A".
    for (int k = 1; k <= need; ++k) {
        if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return -k;
        // E2 82 AC builds up as 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // Each step consumes at least one byte and yields one code point, so the byte count is enough
    // room.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const int n = sequence_at(text, i, cp);
        if (n > 0) { out += cp; i += static_cast<std::size_t>(n); }
        else { out += U'\uFFFD'; i += static_cast<std::size_t>(-n); }
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const int n = sequence_at(text, i, cp);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// Valid text comes back unchanged. The result can be longer than the input, since a lone FF byte
// becomes the three bytes of U+FFFD.
std::string sanitize_utf8(std::string_view text) { return encode_utf8(decode_utf8(text)); }

// Each broken sequence counts as one, the same count utf8_prefix_chars uses.
std::size_t utf8_length(std::string_view text) { return decode_utf8(text).size(); }

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte left out, and it exists because the text is longer than
    // max_bytes. For 61 E2 82 AC and a limit of 3, end moves from 3 to 1 and only the "a" is kept.
    std::size_t end = max_bytes;
    // Step back over continuation bytes so the cut never splits a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string_view utf8_prefix_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        char32_t cp = 0;
        const int len = sequence_at(text, i, cp);
        i += static_cast<std::size_t>(len > 0 ? len : -len);
    }
    return text.substr(0, i);
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    for (char32_t cp : decode_utf8(text)) {
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // U+1F600 gives v = 0xF600, hence the pair D83D DE00.
            const char32_t v = cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

std::string from_utf16(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
        }
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Reading as unsigned char keeps c >> 4 within 0 to 15; a negative char would index outside
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view digits) {
    // Empty input passes and gives an empty string, not nullopt.
    if (digits.size() % 2) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = val(digits[i]), lo = val(digits[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Bytes above 7F are left alone, so UTF-8 text stays valid and keeps its length.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace nim
