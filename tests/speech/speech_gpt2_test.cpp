// The tokenizer with GPT-2's own vocabulary and merges against encodings known from GPT-2.
#include <gtest/gtest.h>

#include <sstream>

#include "nim_files.hpp"
#include "nim_json.hpp"
#include "speech/speech_tokenizer.hpp"

namespace nim::speech {
namespace {

Tokenizer gpt2() {
    const std::string dir = NIM_TEST_DATA "/../.cache/gpt2-vocab/";
    auto vocab = read_file(dir + "encoder.json");
    auto merges = read_file(dir + "vocab.bpe");
    if (!vocab || !merges) throw std::runtime_error("GPT-2 files missing: run scripts/setup");
    nlohmann::json list = nlohmann::json::array();
    std::istringstream in(*merges);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with("#version")) continue;
        list.push_back(line);
    }
    nlohmann::json doc = {
        {"model", {{"type", "BPE"}, {"vocab", nlohmann::json::parse(*vocab)}, {"merges", list}}},
        {"added_tokens", nlohmann::json::array({{{"id", 50256}, {"content", "<|endoftext|>"}, {"special", true}}})}};
    return Tokenizer::from_json(doc);
}

TEST(SpeechTokenizerGpt2, KnownEncodings) {
    const Tokenizer t = gpt2();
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
    };
    for (const Row& r : rows) EXPECT_EQ(t.encode(r.text), r.ids) << r.text;
    for (const char* text : {" Tanaris, Hogger at Gadgetzan.", "Zul'Gurub ça va? ♪ 123  ok\n\nbrb", "日本語のテキスト"}) {
        EXPECT_EQ(t.decode(t.encode(text), 50256), text) << text;
    }
}

}  // namespace
}  // namespace nim::speech
