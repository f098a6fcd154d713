#pragma once
// Text rules every part of the voice path shares: Python's string semantics (white space,
// split, strip, splitlines, repr), Unicode case folding, normalisation and categories
// through ICU, and Python's rounding. Text is UTF-8; invalid bytes are read as U+FFFD
// (one per maximal invalid sequence), so no function here fails on any input.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

// ---- characters ----
// str.isspace: U+0009-000D, U+001C-0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool py_isspace(char32_t c);
// str.splitlines boundaries: \n \r \v \f U+001C-001E U+0085 U+2028 U+2029.
bool py_is_line_break(char32_t c);
bool py_isalpha(char32_t c);    // categories Lu Ll Lt Lm Lo
bool py_isdecimal(char32_t c);  // category Nd
bool py_isnumeric(char32_t c);  // any numeric type
bool py_isalnum(char32_t c);
bool py_is_word_char(char32_t c);  // re's \w: alnum or "_"
bool py_isprintable(char32_t c);
bool is_ascii_letter(char32_t c);
bool is_ascii_digit(char32_t c);
// The two-letter general category ("Lu", "Mn", "Zs", "Cn", ...).
std::string unicode_category(char32_t c);
bool is_combining_mark(char32_t c);  // Mn, Mc, Me

// ---- case and normalisation ----
std::string casefold(std::string_view text);  // full case folding: "ß" -> "ss"
std::u32string casefold(std::u32string_view text);
std::string py_lower(std::string_view text);  // full lower-case mapping (root locale)
std::string py_upper(std::string_view text);
// Python's re with IGNORECASE, for one character against another: equal simple lower-case
// mappings ("İ" lowers to "i"), or a pair re adds ("i" and "ı", "s" and "ſ", "µ" and "μ",
// and a few more Greek and Latin pairs).
bool py_ignorecase_equal(char32_t a, char32_t b);
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);

// ---- Python string operations ----
std::vector<std::string> py_split(std::string_view text);  // split(): runs of white space
std::string py_strip(std::string_view text);
std::string py_lstrip(std::string_view text);
std::string py_rstrip(std::string_view text);
// strip(chars): chars is a set of code points given as UTF-8.
std::string py_strip_chars(std::string_view text, std::string_view chars);
std::vector<std::string> py_splitlines(std::string_view text, bool keepends = false);
// " ".join(text.split())
std::string collapse_whitespace(std::string_view text);
// repr() of a str: single quotes, or double quotes when the text holds ' and no ".
std::string py_repr(std::string_view text);

// Texts from a peer or a file are cut to this many code points wherever they are shown
// or logged, so a megabyte of one becomes one short line.
inline constexpr std::size_t OUTSIDE_TEXT_MAX_CHARS = 200;
// The first max_chars code points, followed by "…" when there were more.
std::string cut_text(std::string_view text, std::size_t max_chars = OUTSIDE_TEXT_MAX_CHARS);
// py_repr of the cut text: how an outside text goes into a log line.
std::string repr_cut(std::string_view text, std::size_t max_chars = OUTSIDE_TEXT_MAX_CHARS);

// ---- numbers ----
// round(x): half to even.
double py_round(double x);
// round(x, ndigits) for ndigits >= 0: correctly rounded, ties to even on the exact value.
double py_round(double x, int ndigits);
// str(round(x, ndigits)): "15.667", "2.0".
std::string format_round(double x, int ndigits);

}  // namespace nim
