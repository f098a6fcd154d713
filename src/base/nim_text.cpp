/*
 * Answers Python's questions about characters and reproduces its string operations, repr and
 * rounding on UTF-8 text, with ICU supplying the Unicode data. The string functions decode to an
 * array of code points, work on indexes into it and encode the piece they keep, so an index counts
 * characters and not bytes. Case mapping and normalisation go through an ICU string instead, and
 * the case functions skip ICU when the text is pure ASCII. Nothing is remembered between calls, so
 * they need no order.
 */
#include "nim_text.hpp"

#include "nim_json.hpp"
#include "nim_utf8.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nim {

bool py_isspace(char32_t c) {
    // The right-hand test needs no upper bound, because c is already at most 0x20 here: it accepts
    // 0x1C to 0x20.
    if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || c >= 0x1C;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

bool py_is_line_break(char32_t c) {
    // 0x1F is white space to py_isspace but no line break, so py_split cuts there and
    // py_splitlines does not.
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

bool py_isalpha(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c);
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
           t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
}

bool py_isdecimal(char32_t c) {
    if (c < 0x80) return is_ascii_digit(c);
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool py_isnumeric(char32_t c) {
    if (c < 0x80) return is_ascii_digit(c);
    // Wider than py_isdecimal: "½" has a numeric type and passes here, but its category is not Nd.
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool py_isalnum(char32_t c) { return py_isalpha(c) || py_isnumeric(c); }

bool py_is_word_char(char32_t c) { return c == U'_' || py_isalnum(c); }

// Compares the simple lower-case forms first, then looks for one table row holding both. For "S"
// and "ſ", the first lowers to 0x73 and the second stays 0x17F; they differ, but the row {0x73,
// 0x17F} holds both, so the answer is true.
bool py_ignorecase_equal(char32_t a, char32_t b) {
    if (a == b) return true;
    const auto lower = [](char32_t c) -> char32_t {
        if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
        return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    };
    const char32_t la = lower(a), lb = lower(b);
    if (la == lb) return true;
    // The classes of lower-case letters that re's IGNORECASE also counts as one.
    static constexpr char32_t classes[][3] = {
        {0x69, 0x131, 0},      {0x73, 0x17F, 0},  {0xB5, 0x3BC, 0},   {0x345, 0x3B9, 0x1FBE},
        {0x390, 0x1FD3, 0},    {0x3B0, 0x1FE3, 0}, {0x3B2, 0x3D0, 0}, {0x3B5, 0x3F5, 0},
        {0x3B8, 0x3D1, 0},     {0x3BA, 0x3F0, 0}, {0x3C0, 0x3D6, 0},  {0x3C1, 0x3F1, 0},
        {0x3C2, 0x3C3, 0},     {0x3C6, 0x3D5, 0}, {0x1E61, 0x1E9B, 0}, {0xFB05, 0xFB06, 0},
    };
    for (const auto& cls : classes) {
        // Rows with two members are padded with 0. Without the test on c, U+0000 would count as a
        // member of each padded row.
        const auto in = [&](char32_t c) { return c && (c == cls[0] || c == cls[1] || c == cls[2]); };
        if (in(la) && in(lb)) return true;
    }
    return false;
}

bool py_isprintable(char32_t c) {
    // The plain space must be let through before the switch, which turns down its whole category;
    // U+00A0, of the same category, is therefore not printable.
    if (c == U' ') return true;
    if (c < 0x7F) return c > 0x20;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: return true;
    }
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::string unicode_category(char32_t c) {
    // The position is ICU's numeric value for the category, so the order must follow ICU's enum
    // and not the alphabet.
    static const char* const names[] = {
        "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
        "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
    const auto t = static_cast<int>(u_charType(static_cast<UChar32>(c)));
    if (t < 0 || t >= static_cast<int>(sizeof names / sizeof names[0])) return "Cn";
    return names[t];
}

bool is_combining_mark(char32_t c) {
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

namespace {

// Decoding with decode_utf8 first gives the ICU functions the same reading of invalid bytes as the
// functions that work on code points.
icu::UnicodeString to_icu(std::string_view text) {
    const std::u32string cps = decode_utf8(text);
    return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(cps.data()),
                                         static_cast<int32_t>(cps.size()));
}

std::string from_icu(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool all_ascii(std::string_view text) {
    for (unsigned char ch : text)
        if (ch >= 0x80) return false;
    return true;
}

// The getter chooses the form, so the four public functions share one body. When ICU reports a
// failure the text comes back unnormalised from sanitize_utf8, and no error reaches the caller.
std::string normalize(std::string_view text, const icu::Normalizer2* (*get)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = get(status);
    if (U_FAILURE(status) || n == nullptr) return sanitize_utf8(text);
    status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(to_icu(text), status);
    if (U_FAILURE(status)) return sanitize_utf8(text);
    return from_icu(out);
}

}  // namespace

std::string casefold(std::string_view text) {
    // For ASCII, folding and lower-casing give the same result, so ICU is not needed.
    if (all_ascii(text)) return ascii_lower(text);
    icu::UnicodeString s = to_icu(text);
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return from_icu(s);
}

// The result can be longer than the input ("ß" becomes two characters), so indexes into one do not
// fit the other.
std::u32string casefold(std::u32string_view text) {
    return decode_utf8(casefold(encode_utf8(text)));
}

std::string py_lower(std::string_view text) {
    if (all_ascii(text)) return ascii_lower(text);
    icu::UnicodeString s = to_icu(text);
    // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
    // lower to a dotless "ı".
    s.toLower(icu::Locale::getRoot());
    return from_icu(s);
}

std::string py_upper(std::string_view text) {
    if (all_ascii(text)) return ascii_upper(text);
    icu::UnicodeString s = to_icu(text);
    s.toUpper(icu::Locale::getRoot());
    return from_icu(s);
}

std::string nfc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFCInstance); }
std::string nfd(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFDInstance); }
std::string nfkc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFKCInstance); }
std::string nfkd(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFKDInstance); }

std::vector<std::string> py_split(std::string_view text) {
    std::vector<std::string> out;
    const std::u32string cps = decode_utf8(text);
    std::size_t i = 0;
    while (i < cps.size()) {
        while (i < cps.size() && py_isspace(cps[i])) ++i;
        const std::size_t start = i;
        while (i < cps.size() && !py_isspace(cps[i])) ++i;
        // White space at the end leaves i equal to start, and this test keeps that from adding an
        // empty word: " a  b " gives "a" and "b".
        if (i > start) out.push_back(encode_utf8(std::u32string_view(cps).substr(start, i - start)));
    }
    return out;
}

namespace {

// A null chars means white space; otherwise it is the set of code points to drop. If everything is
// dropped from the left, b meets e, the right-hand loop does not run and the result is empty.
std::string strip_impl(std::string_view text, bool left, bool right, const std::u32string* chars) {
    const std::u32string cps = decode_utf8(text);
    auto drop = [&](char32_t c) {
        return chars ? chars->find(c) != std::u32string::npos : py_isspace(c);
    };
    std::size_t b = 0, e = cps.size();
    if (left) while (b < e && drop(cps[b])) ++b;
    if (right) while (e > b && drop(cps[e - 1])) --e;
    return encode_utf8(std::u32string_view(cps).substr(b, e - b));
}

}  // namespace

std::string py_strip(std::string_view text) { return strip_impl(text, true, true, nullptr); }
std::string py_lstrip(std::string_view text) { return strip_impl(text, true, false, nullptr); }
std::string py_rstrip(std::string_view text) { return strip_impl(text, false, true, nullptr); }

// The order and number of characters in chars do not matter: stripping "xy" from "yxabcx" leaves
// "abc".
std::string py_strip_chars(std::string_view text, std::string_view chars) {
    const std::u32string set = decode_utf8(chars);
    return strip_impl(text, true, true, &set);
}

std::vector<std::string> py_splitlines(std::string_view text, bool keepends) {
    std::vector<std::string> out;
    const std::u32string cps = decode_utf8(text);
    std::size_t start = 0, i = 0;
    while (i < cps.size()) {
        if (!py_is_line_break(cps[i])) { ++i; continue; }
        std::size_t eol = i + 1;
        // "\r\n" is one break, so "a\r\nb" gives two lines with no empty one between them.
        if (cps[i] == U'\r' && eol < cps.size() && cps[eol] == U'\n') ++eol;
        const std::size_t end = keepends ? eol : i;
        out.push_back(encode_utf8(std::u32string_view(cps).substr(start, end - start)));
        start = i = eol;
    }
    // Only text after the last break makes a final line: "a\n" gives just "a", while "a\n\nb"
    // gives "a", an empty line and "b".
    if (start < cps.size()) out.push_back(encode_utf8(std::u32string_view(cps).substr(start)));
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    for (const auto& word : py_split(text)) {
        // An empty out marks the first word, which works because py_split returns no empty words.
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string cut_text(std::string_view text, std::size_t max_chars) {
    const std::string_view head = utf8_prefix_chars(text, max_chars);
    // A head as long as the text in bytes means nothing was cut. The mark comes on top of the
    // limit: "abcd" cut to 3 becomes "abc…", four characters.
    return head.size() == text.size() ? std::string(text) : std::string(head) + "\u2026";
}

// Cutting comes before quoting, so the limit counts characters of the original text and cannot
// split an escape; the quoted result may be longer than the limit.
std::string repr_cut(std::string_view text, std::size_t max_chars) { return py_repr(cut_text(text, max_chars)); }

std::string py_repr(std::string_view text) {
    const std::u32string cps = decode_utf8(text);
    const bool has_single = cps.find(U'\'') != std::u32string::npos;
    const bool has_double = cps.find(U'"') != std::u32string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char32_t c : cps) {
        // Only the quote in use is escaped. A text with both kinds is wrapped in single quotes, so
        // its double quotes stay as they are.
        if (c == static_cast<char32_t>(quote) || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (!py_isprintable(c)) {
            char buf[16];
            if (c < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            else if (c < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        } else {
            append_utf8(out, c);
        }
    }
    out += quote;
    return out;
}

double py_round(double x) {
    if (!std::isfinite(x)) return x;
    return std::nearbyint(x);  // the default rounding mode is to nearest, ties to even
}

double py_round(double x, int ndigits) {
    // A negative ndigits rounds to a whole number through py_round(x), which passes infinities and
    // NaN through by itself.
    if (!std::isfinite(x) || ndigits < 0) return ndigits < 0 ? py_round(x) : x;
    if (ndigits > 300) return x;
    // printf rounds the exact binary value correctly, ties to even, as Python's dtoa does.
    std::vector<char> buf(static_cast<std::size_t>(ndigits) + 400);
    // The largest double has 309 digits before the point, so the 400 spare bytes also cover sign,
    // point and terminator. With two digits 2.675 gives 2.67, since the stored value lies just
    // below the tie.
    std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, x);
    const double r = std::strtod(buf.data(), nullptr);
    // A result of zero keeps the sign of x: -0.04 to one digit is -0.0.
    return (r == 0.0) ? std::copysign(0.0, x) : r;
}

std::string format_round(double x, int ndigits) { return format_float(py_round(x, ndigits)); }

}  // namespace nim
