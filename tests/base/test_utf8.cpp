#include "nim_utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8, DecodeReplacesEachMaximalInvalidSubpart) {
    // What Python's bytes.decode("utf-8", "replace") gives.
    const std::pair<std::string, std::u32string> cases[] = {
        {"abc", U"abc"},
        {"\xC3\xA9", U"é"},
        {"\xff", U"\uFFFD"},
        {"\xC3", U"\uFFFD"},                       // cut after the lead byte
        {"\xE2\x82", U"\uFFFD"},                   // cut inside a 3-byte character: one replacement
        {"\xE2\x82x", U"\uFFFDx"},
        {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},   // overlong: each byte on its own
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},   // encoded surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xF0\x9F\x98", U"\uFFFD"},
        {"\x80\x80", U"\uFFFD\uFFFD"},
        {"\xF0\x9F\x98\x80", U"😀"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(nim::decode_utf8(in), out) << nim::to_hex(in);
    EXPECT_FALSE(nim::valid_utf8("\xC3"));
    EXPECT_TRUE(nim::valid_utf8("é€😀"));
}

TEST(Utf8, PrefixesNeverSplitACharacter) {
    const std::string s = "aé€😀";  // 1 + 2 + 3 + 4 bytes
    EXPECT_EQ(nim::utf8_prefix_bytes(s, 0), "");
    EXPECT_EQ(nim::utf8_prefix_bytes(s, 2), "a");
    EXPECT_EQ(nim::utf8_prefix_bytes(s, 3), "aé");
    EXPECT_EQ(nim::utf8_prefix_bytes(s, 9), "aé€");
    EXPECT_EQ(nim::utf8_prefix_bytes(s, 99), s);
    EXPECT_EQ(nim::utf8_prefix_chars(s, 2), "aé");
    EXPECT_EQ(nim::utf8_prefix_chars(s, 9), s);
    EXPECT_EQ(nim::utf8_length(s), 4u);
}

TEST(Utf8, Utf16RoundTripAndLoneSurrogates) {
    const std::string s = "a€😀";
    const std::u16string w = nim::to_utf16(s);
    EXPECT_EQ(w.size(), 4u);
    EXPECT_EQ(nim::from_utf16(w), s);
    EXPECT_EQ(nim::from_utf16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Hex, RoundTripAndRefusals) {
    EXPECT_EQ(nim::to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(nim::from_hex("00FF10"), std::string("\x00\xff\x10", 3));
    EXPECT_FALSE(nim::from_hex("abc"));
    EXPECT_FALSE(nim::from_hex("zz"));
    EXPECT_EQ(nim::from_hex(""), std::string());
}
