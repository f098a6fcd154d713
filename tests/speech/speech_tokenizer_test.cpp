// The byte-level BPE tokenizer.
#include <gtest/gtest.h>

#include "speech_tokenizer.hpp"
#include "speech_test_support.hpp"

namespace nim::speech {
namespace {

Tokenizer tiny() {
    return Tokenizer::from_json(*parse_json(testing::tiny_tokenizer_json(testing::VocabularyKind::English)));
}

TEST(SpeechTokenizer, MergesAndSpecialTokens) {
    const Tokenizer t = tiny();
    const int the = *t.token_to_id("Ġthe");
    const int world = *t.token_to_id("Ġworld");
    const int eot = *t.token_to_id("<|endoftext|>");
    EXPECT_EQ(t.encode(" the world"), (std::vector<int>{the, world}));
    // GPT-2 ids of single bytes: "!" is 0, "a" is 64, a blank is 220.
    EXPECT_EQ(t.encode("a"), std::vector<int>{64});
    EXPECT_EQ(t.encode("!"), std::vector<int>{0});
    EXPECT_EQ(t.encode("  "), (std::vector<int>{220, 220}));
    EXPECT_EQ(t.encode("the<|endoftext|>"), (std::vector<int>{*t.token_to_id("t"), *t.token_to_id("he"), eot}));
    EXPECT_EQ(t.decode(t.encode(" the world, héllo ♪!"), eot), " the world, héllo ♪!");
    EXPECT_EQ(t.decode(std::vector<int>{the, eot, world}, eot), " the world") << "special ids are left out";
    // A lone byte of a multi-byte character decodes to U+FFFD.
    const auto e9 = t.encode("é");
    ASSERT_EQ(e9.size(), 2u);
    EXPECT_EQ(t.decode(std::vector<int>{the, e9[0]}, eot), " the\xEF\xBF\xBD");
}

TEST(SpeechTokenizer, SplitPatternLikeGpt2) {
    // Split points show as the pieces merged by "Ġ t" never crossing a piece boundary.
    const Tokenizer t = tiny();
    struct Row {
        const char* text;
        std::vector<std::string> pieces;
    };
    const std::vector<Row> rows = {
        {"Hello world's", {"Hello", " world", "'s"}},
        {"I'll 123  test!!", {"I", "'ll", " 123", " ", " test", "!!"}},
        {"a\n\nb ", {"a", "\n", "\n", "b", " "}},
        {"ça va?", {"ça", " va", "?"}},
    };
    for (const Row& r : rows) {
        std::vector<int> expected;
        for (const auto& p : r.pieces) {
            auto ids = t.encode(p);
            expected.insert(expected.end(), ids.begin(), ids.end());
        }
        EXPECT_EQ(t.encode(r.text), expected) << r.text;
        EXPECT_EQ(Tokenizer::split(r.text), r.pieces) << r.text;
    }
}

TEST(SpeechTokenizer, RefusesFilesThatAreNotBpe) {
    for (const char* doc : {"[]", "{}", R"({"model": {"type": "WordPiece", "vocab": {}}})",
                            R"({"model": {"vocab": {"a": "x"}}})", R"({"model": {"vocab": {}, "merges": [3]}})",
                            R"({"model": {"vocab": {}}, "added_tokens": [{"id": -1, "content": "x"}]})",
                            // an id far past the tokens listed: refused, not a table of gigabytes
                            R"({"model": {"vocab": {"a": 0, "b": 444444446}}})"}) {
        EXPECT_THROW(Tokenizer::from_json(*parse_json(doc)), SpeechError) << doc;
    }
}

}  // namespace
}  // namespace nim::speech
