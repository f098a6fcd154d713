/*
 * Feeds texts to the chat line builder and the chunk splitter and compares the exact bytes that
 * come back, then checks the key events for CTRL chords. Lengths are bytes, not characters, and
 * the 255 limit covers the whole line with its prefix. The builder returns the line, the text it
 * had to leave out and a flag, which stays true when only part of the text went in.
 */
#include "nim_delivery.hpp"

#include <gtest/gtest.h>

using namespace nim;

namespace {
using D = DeliveryMixin;
std::string words(std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += s.empty() ? "word" : " word";
    // The cut can fall right after a blank, which is then trimmed, so the result may be a byte
    // short: words(280) has 279 bytes.
    s = s.substr(0, bytes);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
}  // namespace

TEST(ChatLine, FitsOrCutsAtTheRightPlace) {
    // The prefix takes 3 bytes and 3 + 252 = 255, so this is the longest text that goes in whole.
    const std::string fits(252, 'a');
    auto r = D::_build_chat_message("/s ", fits);
    EXPECT_EQ(r.line, "/s " + fits);
    EXPECT_EQ(r.cut_off, "");
    EXPECT_TRUE(r.fits);

    const std::string long_text = words(300);
    r = D::_build_chat_message("/s ", long_text);
    EXPECT_LE(r.line.size(), 255u);
    EXPECT_EQ(r.line.substr(0, 3), "/s ");
    const std::string first = r.line.substr(3);
    EXPECT_EQ(first.size(), 249u);  // the last blank within 252 bytes: "word word ... word"
    EXPECT_EQ(first + " " + r.cut_off, long_text);

    // The end of a sentence wins over a later blank, even though many more words would fit in the
    // 252 bytes.
    const std::string sentence = "Short one. " + words(280);
    r = D::_build_chat_message("/s ", sentence);
    EXPECT_EQ(r.line, "/s Short one.");
    EXPECT_EQ(r.cut_off, words(280));

    r = D::_build_chat_message("/w ", "ignored text", std::string("Oswin Tarrow"), std::string("hello   there"));
    EXPECT_EQ(r.line, "/w Oswin Tarrow hello there");
    r = D::_build_chat_message("/p ", "  a \t b \n");
    EXPECT_EQ(r.line, "/p a b");
    r = D::_build_chat_message("/s ", "");
    EXPECT_EQ(r.line, "/s ");
    EXPECT_TRUE(r.fits);
}

TEST(ChatLine, NeverOver255BytesWhateverThePrefix) {
    const std::string target(251, 'T');  // "/w " + target + " " leaves no byte of room
    auto r = D::_build_chat_message("/w ", "", target, std::string("hi there"));
    EXPECT_FALSE(r.fits);
    EXPECT_TRUE(r.line.empty());
    EXPECT_EQ(r.cut_off, "hi there");
    // one byte of room but a first character of two bytes
    const std::string t2(250, 'T');
    // 3 + 250 + 1 = 254 bytes are taken, and the first character here needs two.
    r = D::_build_chat_message("/w ", "", t2, std::string("\xc3\xa9t\xc3\xa9"));
    EXPECT_FALSE(r.fits);
    // exactly one character of room
    r = D::_build_chat_message("/w ", "", t2, std::string("ab"));
    EXPECT_TRUE(r.fits);
    EXPECT_EQ(r.line.size(), 255u);
    EXPECT_EQ(r.cut_off, "b");
    for (std::size_t n : {0u, 100u, 254u, 300u}) {
        const auto x = D::_build_chat_message("/s ", std::string(n, 'x') + " \xf0\x9f\x98\x80 y");
        EXPECT_LE(x.line.size(), 255u);
    }
}

TEST(ChatLine, ChunksNeverSplitCharacters) {
    std::string twobyte;
    for (int i = 0; i < 200; ++i) twobyte += "\xc3\xa9";
    // 400 bytes in two-byte characters: 255 is odd, so the first chunk stops at 254 and leaves
    // 146.
    const auto chunks = D::_split_utf8_word_chunks(twobyte, 255);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 254u);
    EXPECT_EQ(chunks[1].size(), 146u);
    // A character larger than the limit comes out whole, which also keeps the splitter moving
    // forward.
    const auto ones = D::_split_utf8_word_chunks("\xc3\xa9\xe2\x82\xac x", 1);
    EXPECT_EQ(ones, (std::vector<std::string>{"\xc3\xa9", "\xe2\x82\xac", "x"}));
    EXPECT_TRUE(D::_split_utf8_word_chunks(" \t\n", 10).empty());
    // "ab, cd" would fit in 7 bytes, but a comma is preferred to a later blank.
    EXPECT_EQ(D::_split_utf8_word_chunks("ab, cd ef", 7), (std::vector<std::string>{"ab,", "cd ef"}));
    // "?" and "!" end a sentence as "." does, ahead of a later comma
    EXPECT_EQ(D::_split_utf8_word_chunks("ok? yes, sure thing", 12),
              (std::vector<std::string>{"ok?", "yes,", "sure thing"}));
    EXPECT_EQ(D::_split_utf8_word_chunks("go! a, b c d e f", 10), (std::vector<std::string>{"go!", "a,", "b c d e f"}));
    EXPECT_EQ(D::_split_utf8_word_chunks("abcdefgh", 3), (std::vector<std::string>{"abc", "def", "gh"}));
    EXPECT_EQ(D::_split_utf8_word_chunks(" ... x", 2), (std::vector<std::string>{"..", ".", "x"}));
    EXPECT_EQ(D::_split_utf8_word_chunks("x", -5), (std::vector<std::string>{"x"}));
    EXPECT_EQ(D::_split_utf8_word_chunks("a\xff" "b", 10), (std::vector<std::string>{"a\xef\xbf\xbd" "b"}));
}

TEST(KeyEvents, CtrlLetters) {
    // The pair with 29 encloses the letter's own pair: it comes first with 1 and last with 0.
    EXPECT_EQ(_ctrl_key_events("CTRL+Z"), (key_events{{29, 1}, {44, 1}, {44, 0}, {29, 0}}));
    EXPECT_EQ(_ctrl_key_events("CTRL+V"), CTRL_V);
    EXPECT_EQ(_ctrl_key_events("CTRL+A"), (key_events{{29, 1}, {30, 1}, {30, 0}, {29, 0}}));
    for (const char* none : {"ctrl+z", "CTRL+z", "CTRL+B", "ALT+Z", "", "CTRL+", "CTRL+ZZ", "CTRL"})
        EXPECT_FALSE(_ctrl_key_events(none)) << none;
    EXPECT_EQ(ENTER, (key_events{{28, 1}, {28, 0}}));
}
