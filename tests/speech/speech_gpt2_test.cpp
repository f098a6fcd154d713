// The tokenizer against encodings known from GPT-2, with the part of GPT-2's vocabulary and
// merges that the texts below meet (their ids and order as GPT-2 has them).
#include <gtest/gtest.h>

#include "nim_files.hpp"
#include "nim_json.hpp"
#include "speech_tokenizer.hpp"
#include "test_support.hpp"

namespace nim::speech {
namespace {

Tokenizer gpt2_subset() {
    const auto text = read_file(nim::test::test_data() / "speech" / "data" / "gpt2_subset.json");
    if (!text) throw std::runtime_error("gpt2_subset.json missing");
    const auto subset = nlohmann::json::parse(*text);
    nlohmann::json doc = {
        {"model", {{"type", "BPE"}, {"vocab", subset["vocab"]}, {"merges", subset["merges"]}}},
        {"added_tokens", nlohmann::json::array({{{"id", 50256}, {"content", "<|endoftext|>"}, {"special", true}}})}};
    return Tokenizer::from_json(doc);
}

TEST(SpeechTokenizerGpt2, KnownEncodings) {
    const Tokenizer t = gpt2_subset();
    struct Row {
        const char* text;
        std::vector<int> ids;
    };
    const std::vector<Row> rows = {
        {"Hello world", {15496, 995}},
        {" Hello world", {18435, 995}},
        {"hello world", {31373, 995}},
        {" the", {262}},
        {"The", {464}},
        {"\n", {198}},
        {" ", {220}},
        {"!", {0}},
        {"<|endoftext|>", {50256}},
        {"Hello world<|endoftext|>", {15496, 995, 50256}},
        {" Tanaris, Hogger at Gadgetzan.", {11818, 20066, 11, 22411, 1362, 379, 39266, 15201, 13}},
        // Two blanks before a word: one stands alone. Split UTF-8 bytes, a lone letter pair.
        {"Zul'Gurub ça va? ♪ 123  ok\n\nbrb",
         {57, 377, 6, 38, 333, 549, 6184, 100, 64, 46935, 30, 20724, 103, 17031, 220, 12876, 198, 198, 1671, 65}},
        {"日本語のテキスト", {33768, 98, 17312, 105, 45739, 252, 5641, 24336, 25084, 43302}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(t.encode(r.text), r.ids) << r.text;
        if (std::string_view(r.text).find("<|") == std::string_view::npos) {
            EXPECT_EQ(t.decode(r.ids, 50256), r.text) << r.text;
        }
    }
}

}  // namespace
}  // namespace nim::speech
