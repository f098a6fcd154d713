#pragma once
// UTF-8 helpers. Decoding "with replacement" gives one U+FFFD per maximal invalid
// subsequence, the rule Python's decoder follows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nim {

std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);
bool valid_utf8(std::string_view text);
std::string sanitize_utf8(std::string_view text);  // invalid sequences become U+FFFD

std::size_t utf8_length(std::string_view text);  // in code points
// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);
// The first n code points.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t n);

std::u16string to_utf16(std::string_view text);
std::string from_utf16(std::u16string_view text);  // a lone surrogate becomes U+FFFD

std::string to_hex(std::string_view bytes);                    // lowercase
std::optional<std::string> from_hex(std::string_view digits);  // nullopt unless even-length hex
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace nim
