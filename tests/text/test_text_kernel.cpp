/*
 * Pins the text helpers to Python's behaviour: difflib ratios, case mapping, Unicode
 * normalisation, white space, repr, rounding and re patterns. Callers pass UTF-8, while the
 * matching-block functions work on decoded code points, so offsets and sizes there count
 * characters. The similarity tests combine a stored table with small hand-traced cases; the
 * remaining tests compare literal inputs with exact results, including how invalid UTF-8 is
 * treated.
 */
#include "nim_difflib.hpp"
#include "nim_regex.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

using namespace nim;

TEST(SimilarityRatio, MatchesPythonDifflibTable) {
    std::ifstream in(nim::test::test_data() / "text" / "ratio_table.json");
    ASSERT_TRUE(in.good());
    std::stringstream ss;
    ss << in.rdbuf();
    const auto rows = nlohmann::json::parse(ss.str());
    // Guards against a cut-down table, with which the loop below would pass while checking little.
    ASSERT_GT(rows.size(), 400u);
    for (const auto& row : rows) {
        const std::string a = row["a"], b = row["b"];
        // The ratio is stored as text and parsed to a double, because the comparison below is
        // exact, with no tolerance.
        const double expected = std::strtod(row["ratio"].get<std::string>().c_str(), nullptr);
        const std::u32string ua = decode_utf8(a), ub = decode_utf8(b);
        EXPECT_EQ(matched_count(ua, ub), row["matches"].get<std::size_t>()) << a << " | " << b;
        EXPECT_EQ(similarity_ratio(a, b), expected) << a << " | " << b;
    }
}

TEST(SimilarityRatio, BlocksAndTieBreaking) {
    // difflib's documented example: blocks (0,0,2) (3,2,2) for "abxcd"/"abcd"
    const auto blocks = matching_blocks(U"abxcd", U"abcd");
    // Only real blocks are returned, without the zero-length end block that Python's
    // get_matching_blocks appends. Four matched characters out of 5 + 4 make a ratio of 2 * 4 / 9.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (MatchBlock{0, 0, 2}));
    EXPECT_EQ(blocks[1], (MatchBlock{3, 2, 2}));
    // earliest in a wins a tie, then earliest in b
    const auto tie = matching_blocks(U"ab", U"ba");
    ASSERT_EQ(tie.size(), 1u);
    // Once a is paired with a, b lies after it in one string and before it in the other, so no
    // second block can follow.
    EXPECT_EQ(tie[0], (MatchBlock{0, 1, 1}));
    EXPECT_EQ(similarity_ratio("", ""), 1.0);
    EXPECT_EQ(similarity_ratio("abc", ""), 0.0);
    EXPECT_EQ(similarity_ratio("\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"), 1.0);  // invalid bytes read as U+FFFD
}

TEST(TextKernel, CaseFoldingAndNormalisation) {
    EXPECT_EQ(casefold("Straße"), "strasse");
    EXPECT_EQ(py_lower("Straße"), "straße");
    // Case folding looks at each letter alone and gives a plain sigma even at the end of a word,
    // unlike py_lower on the next line.
    EXPECT_EQ(casefold("ΣΑΣ"), "σασ");
    EXPECT_EQ(py_lower("ΣΑΣ"), "σας");  // final sigma, as Python's lower()
    EXPECT_EQ(casefold("ﬁ"), "fi");
    EXPECT_EQ(py_upper("ß"), "SS");
    EXPECT_EQ(nfkd("é"), "e\xcc\x81");
    EXPECT_EQ(nfc("e\xcc\x81"), "é");
    EXPECT_EQ(nfkc("ﬁ"), "fi");
    // The literal is split because \xffb would be read as one longer hex escape; the same trick
    // recurs in the tests below.
    EXPECT_EQ(casefold("a\xff" "b"), "a\xef\xbf\xbd" "b");
    // re's IGNORECASE pairs, beyond equal lower-case mappings
    const std::tuple<char32_t, char32_t, bool> ignorecase[] = {
        {0x130, U'i', true}, {0x130, U'I', true}, {0x131, U'I', true}, {0x131, 0x130, true}, {0x17F, U'S', true},
        {0x212A, U'k', true}, {0xB5, 0x39C, true}, {0x3C2, 0x3A3, true}, {U'e', 0xE9, false}, {0xDF, U's', false},
        {U'i', U'j', false}};
    // Both orders are checked since the relation must be symmetric. Single characters are
    // compared, so sharp s does not match s although it folds to two of them.
    for (const auto& [a, b, same] : ignorecase) {
        EXPECT_EQ(py_ignorecase_equal(a, b), same) << static_cast<unsigned>(a) << " " << static_cast<unsigned>(b);
        EXPECT_EQ(py_ignorecase_equal(b, a), same);
    }
    EXPECT_EQ(unicode_category(U'A'), "Lu");
    EXPECT_EQ(unicode_category(0x301), "Mn");
    EXPECT_EQ(unicode_category(0x2014), "Pd");
    // The last code point there is, and an unassigned one, so this also tests the upper end of the
    // lookup.
    EXPECT_EQ(unicode_category(0x10FFFF), "Cn");
    EXPECT_TRUE(py_is_word_char(U'é'));
    EXPECT_TRUE(py_is_word_char(U'_'));
    EXPECT_TRUE(py_is_word_char(0x0663));  // Arabic-Indic three
    // A combining accent is neither a letter nor a digit to Python, so a decomposed é ends a word
    // after its e.
    EXPECT_FALSE(py_is_word_char(0x301));
    EXPECT_FALSE(py_is_word_char(U'-'));
}

TEST(TextKernel, PythonWhiteSpaceSplitAndStrip) {
    // Python counts the separators 0x1C to 0x1F as white space, which C's isspace does not in the
    // default locale.
    for (char32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x1Cu, 0x1Du, 0x1Eu, 0x1Fu, 0x20u, 0x85u, 0xA0u,
                       0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
        EXPECT_TRUE(py_isspace(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {0x08u, 0x200Bu, 0xFEFFu, 0x180Eu, 0x21u})
        EXPECT_FALSE(py_isspace(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(py_split("  a\x1f" "b\xc2\x85" "c\xe2\x80\xa8 "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(py_split(" \t\n").empty());
    EXPECT_EQ(py_strip("\xe3\x80\x80 x y\xc2\xa0"), "x y");
    EXPECT_EQ(py_strip_chars(".,hi!.", ".,!"), "hi");
    EXPECT_EQ(collapse_whitespace("  a \t b\n\nc "), "a b c");
    // A \r\n pair is one break, and a break at the very end adds no empty last line.
    EXPECT_EQ(py_splitlines("a\r\nb\rc\nd\x1e" "e\xe2\x80\xa9" "f\n"),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(py_splitlines("a\r\nb", true), (std::vector<std::string>{"a\r\n", "b"}));
    EXPECT_TRUE(py_splitlines("").empty());
    EXPECT_EQ(py_splitlines("\n\n"), (std::vector<std::string>{"", ""}));
}

TEST(TextKernel, ReprQuoting) {
    const std::pair<const char*, const char*> cases[] = {
        {"hello", "'hello'"},
        {"don't", "\"don't\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"tab\there\nnl\r", "'tab\\there\\nnl\\r'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"\xc2\xa0", "'\\xa0'"},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80'"},
        {"\xe2\x80\xa8", "'\\u2028'"},
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
        {"", "''"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(py_repr(in), out) << in;
}

TEST(TextKernel, HalfToEvenRounding) {
    EXPECT_EQ(py_round(0.5), 0.0);
    EXPECT_EQ(py_round(1.5), 2.0);
    EXPECT_EQ(py_round(2.5), 2.0);
    EXPECT_EQ(py_round(-2.5), -2.0);
    EXPECT_EQ(format_round(2.675, 2), "2.67");  // the double lies below the tie
    EXPECT_EQ(format_round(0.125, 2), "0.12");  // an exact tie goes to even
    EXPECT_EQ(format_round(0.375, 2), "0.38");
    EXPECT_EQ(format_round(15.666666666666666, 3), "15.667");
    EXPECT_EQ(format_round(2.0, 3), "2.0");
    // The result is written as Python's repr of a float: an exponent for large values, at least
    // one decimal otherwise, and the sign kept on a negative zero.
    EXPECT_EQ(format_round(1e20, 3), "1e+20");
    EXPECT_EQ(format_round(-0.0004, 3), "-0.0");
    EXPECT_EQ(format_round(149.99999, 1), "150.0");
}

TEST(TextKernel, RegexPythonSyntax) {
    Regex named(R"((?P<word>\w+)\s+(?P<rest>.*))");
    auto m = named.fullmatch("héllo\x1fwörld now");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("word"), "héllo");
    EXPECT_EQ(m->group("rest"), "wörld now");
    Regex lazy(R"(add\s+(?P<name>.+?)\s+(?:as\s+)?friend)", Regex::IGNORECASE);
    // The lazy name first stops at Bo, but Jo is neither as nor friend, so it grows to Bo Jo and
    // the optional group takes the as.
    auto f = lazy.fullmatch("ADD Bo Jo as friend");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->group("name"), "Bo Jo");
    Regex behind(R"((?<![\w-])um\b)");
    EXPECT_EQ(behind.sub_literal("um yes, um-hum, drum um", "X"), "X yes, X-hum, drum X");
    // Empty matches come before a, before b and at the end, and one more directly after the x that
    // was itself replaced, hence the double dash.
    EXPECT_EQ(Regex("x*").sub_literal("abxd", "-"), "-a-b--d-");  // Python's empty-match rule
    EXPECT_EQ(Regex("[\\s,]+").split("a, b\x1c" "c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(Regex("a").search("a\xff"));  // invalid UTF-8 matches nothing
    EXPECT_TRUE(Regex("\\d").search("\xd9\xa3"));  // Unicode digits
    // \Z means the very end of the text, as in Python, whereas $ further down also matches before
    // a final newline.
    EXPECT_TRUE(Regex("end\\Z").search("the end"));
    EXPECT_FALSE(Regex("end\\Z").search("the end\n"));
    // The whole subject is checked once, so a bad byte after many matches still spoils all.
    EXPECT_TRUE(Regex("a").find_all("aaa\xff").empty());
    EXPECT_EQ(Regex("a").sub_literal("a\xc3\xa9" "a", "b"), "b\xc3\xa9" "b");
    // One match is the empty one at the start, the other the a, whose lookbehind must step back
    // over a two-byte character.
    EXPECT_EQ(Regex("(?<=\xc3\xa9)a|^").find_all("\xc3\xa9" "a").size(), 2u);
    EXPECT_TRUE(Regex("end$").search("the end\n"));
    EXPECT_THROW(Regex("(unclosed"), RegexError);
    EXPECT_EQ(Regex(regex_escape("a.b*(c)")).fullmatch("a.b*(c)").has_value(), true);
    // A closing bracket placed first in a class is a literal member of it.
    EXPECT_TRUE(Regex("[]a]").fullmatch("]"));
}
