// Model folders: what loads, and every way a folder is refused with a clear error.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "nim_files.hpp"
#include "nim_json.hpp"

#include "speech_engine.hpp"
#include "speech_test_support.hpp"
#include "test_support.hpp"

namespace nim::speech {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string load_error(const fs::path& folder, const std::string& compute = "int8") {
    try {
        SpeechModel m(folder, "cpu", compute);
    } catch (const SpeechError& e) {
        return e.what();
    }
    return "";
}

TEST(SpeechModelFolder, LoadsEveryVocabularyLayout) {
    struct Row {
        VocabularyKind kind;
        std::size_t mels;
        bool multilingual;
        std::size_t languages;
    };
    for (const Row& r : {Row{VocabularyKind::English, 80, false, 0}, Row{VocabularyKind::Multilingual, 80, true, 99},
                         Row{VocabularyKind::LargeV3, 128, true, 100}}) {
        const auto dir = test_dir("layout");
        TinySpec spec;
        spec.vocabulary = r.kind;
        spec.n_mels = r.mels;
        spec.encoder_layers = 1;
        spec.decoder_layers = 1;
        write_tiny_model(dir, spec);
        SpeechModel m(dir, "cpu", "int8");
        const TinyLayout l = tiny_layout(r.kind);
        const SpecialTokens& sp = m.whisper().special();
        EXPECT_EQ(sp.eot, l.eot);
        EXPECT_EQ(sp.sot, l.sot);
        EXPECT_EQ(sp.sot_prev, l.sot_prev);
        EXPECT_EQ(sp.no_speech, l.no_speech);
        EXPECT_EQ(sp.no_timestamps, l.no_timestamps);
        EXPECT_EQ(sp.timestamp_begin, l.timestamp_begin);
        EXPECT_EQ(sp.transcribe, l.transcribe);
        EXPECT_EQ(sp.multilingual, r.multilingual);
        EXPECT_EQ(m.whisper().shape().n_mels, r.mels);
        EXPECT_EQ(m.whisper().shape().vocabulary, l.vocabulary);
        EXPECT_EQ(m.whisper().shape().encoder_heads, 2u);
        EXPECT_EQ(m.decoding_vocabulary().languages.size(), r.languages);
        EXPECT_EQ(m.decoding_vocabulary().suppress_begin, (std::vector<int>{220, l.eot}));
    }
}

TEST(SpeechModelFolder, VocabularyTextFileAndDevices) {
    const auto dir = test_dir("vocabtxt");
    TinySpec spec;
    spec.encoder_layers = 1;
    spec.decoder_layers = 1;
    write_tiny_model(dir, spec);
    auto doc = parse_json(*read_file(dir / "vocabulary.json"));
    {
        std::ofstream out(dir / "vocabulary.txt");
        for (const auto& t : *doc) out << t.template get<std::string>() << "\n";
    }
    fs::remove(dir / "vocabulary.json");
    EXPECT_EQ(load_error(dir, "float32"), "");
    EXPECT_EQ(cuda_device_count(), 0);
    EXPECT_NE(load_error(dir, "float16").find("not supported"), std::string::npos);
    try {
        SpeechModel m(dir, "cuda", "float16");
        ADD_FAILURE() << "cuda accepted";
    } catch (const SpeechError& e) {
        EXPECT_NE(std::string(e.what()).find("processor only"), std::string::npos);
    }
}

TEST(SpeechModelFolder, RefusesBrokenFolders) {
    const auto base = test_dir("broken-base");
    TinySpec spec;
    spec.encoder_layers = 1;
    spec.decoder_layers = 1;
    write_tiny_model(base, spec);
    const auto bin = read_bytes(base / "model.bin");

    struct Row {
        const char* what;
        std::function<void(const fs::path&)> damage;
        const char* expected;
    };
    auto patch_u32 = [](std::vector<std::uint8_t> b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        return b;
    };
    const std::size_t revision_at = 4 + 2 + 12;  // after the version and "WhisperSpec"
    const std::vector<Row> rows = {
        {"no model.bin", [](const fs::path& d) { fs::remove(d / "model.bin"); }, "model.bin is missing"},
        {"no config.json", [](const fs::path& d) { fs::remove(d / "config.json"); }, "config.json is missing"},
        {"no tokenizer.json", [](const fs::path& d) { fs::remove(d / "tokenizer.json"); }, "tokenizer.json is missing"},
        {"no vocabulary", [](const fs::path& d) { fs::remove(d / "vocabulary.json"); }, "vocabulary.json is missing"},
        {"truncated model.bin", [&](const fs::path& d) { write_bytes(d / "model.bin", {bin.begin(), bin.begin() + static_cast<std::ptrdiff_t>(bin.size() / 2)}); }, "truncated"},
        {"empty model.bin", [&](const fs::path& d) { write_bytes(d / "model.bin", {}); }, "truncated"},
        {"trailing bytes", [&](const fs::path& d) { auto b = bin; b.push_back(0); write_bytes(d / "model.bin", b); }, "trailing"},
        {"newer format", [&](const fs::path& d) { write_bytes(d / "model.bin", patch_u32(bin, 0, 7)); }, "format version 7"},
        {"older format", [&](const fs::path& d) { write_bytes(d / "model.bin", patch_u32(bin, 0, 5)); }, "old format version 5"},
        {"newer revision", [&](const fs::path& d) { write_bytes(d / "model.bin", patch_u32(bin, revision_at, 4)); }, "revision 4"},
        {"not JSON config", [](const fs::path& d) { std::ofstream(d / "config.json") << "{"; }, "config.json is not valid JSON"},
        {"config not an object", [](const fs::path& d) { std::ofstream(d / "config.json") << "[1]"; }, "not a JSON object"},
        {"bad tokenizer", [](const fs::path& d) { std::ofstream(d / "tokenizer.json") << "{\"model\": 3}"; }, "tokenizer.json has no model"},
        {"short vocabulary", [](const fs::path& d) { std::ofstream(d / "vocabulary.json") << "[\"a\"]"; }, "the vocabulary has 1 tokens"},
        {"wrong feature size", [](const fs::path& d) { std::ofstream(d / "preprocessor_config.json") << "{\"feature_size\": 128}"; }, "feature_size"},
        {"bad suppress list", [](const fs::path& d) { std::ofstream(d / "config.json") << "{\"suppress_ids_begin\": [99999999]}"; }, "bad token id"},
        {"not a folder", [](const fs::path& d) { fs::remove_all(d); }, "does not exist"},
    };
    for (const Row& r : rows) {
        const auto dir = test_dir("broken");
        // File by file: the Windows runtime's copy of a folder refuses a destination that exists.
        for (const auto& e : fs::directory_iterator(base)) fs::copy_file(e.path(), dir / e.path().filename());
        r.damage(dir);
        const std::string err = load_error(dir);
        EXPECT_NE(err.find(r.expected), std::string::npos) << r.what << ": " << err;
    }
}

TEST(SpeechModelFile, ParsesScalarsAliasesAndTypes) {
    ModelBinWriter w;
    w.add_float("a", {2, 2}, {1.0f, -2.0f, 0.5f, 65504.0f}, DType::Float16);
    w.add_float("b", {3}, {1.5f, 2.5f, -3.5f}, DType::Float32);
    w.add("s", {}, DType::Int16, {0x14, 0x00});
    w.add("bf", {1}, DType::BFloat16, {0x80, 0x3f});
    w.add_alias("c", "b");
    const auto bytes = w.bytes();
    const ModelFile f = parse_model_bin(bytes);
    EXPECT_EQ(f.get("a").to_float(), (std::vector<float>{1.0f, -2.0f, 0.5f, 65504.0f}));
    EXPECT_EQ(f.get("c").to_float(), (std::vector<float>{1.5f, 2.5f, -3.5f}));
    EXPECT_EQ(f.get("s").scalar_int(), 20);
    EXPECT_EQ(f.get("bf").to_float(), std::vector<float>{1.0f});
    EXPECT_EQ(f.find("missing"), nullptr);
    // Every cut of the file is refused, never read past its end.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_THROW(parse_model_bin(std::span(bytes.data(), n)), SpeechError) << n;
    }
    ModelBinWriter bad;
    bad.add("x", {2}, DType::Float32, std::vector<std::uint8_t>(7));
    EXPECT_THROW(parse_model_bin(bad.bytes()), SpeechError);
    ModelBinWriter other;
    EXPECT_THROW(parse_model_bin(other.bytes(6, "TransformerSpec")), SpeechError);
}

TEST(SpeechModelFile, HalfConversionRoundTrips) {
    for (float f : {0.0f, 1.0f, -1.0f, 0.333251953125f, 65504.0f, 6.103515625e-05f, 5.9604645e-08f, -2.5f}) {
        EXPECT_EQ(half_to_float(float_to_half(f)), f) << f;
    }
    EXPECT_EQ(float_to_half(1e6f), 0x7c00);
    EXPECT_EQ(float_to_half(1.0f + 1.0f / 4096), float_to_half(1.0f)) << "ties round to even";
}

TEST(SpeechTranscribe, TinyModelEndToEnd) {
    const auto dir = test_dir("e2e");
    TinySpec spec;
    spec.encoder_layers = 1;
    spec.decoder_layers = 1;
    write_tiny_model(dir, spec);
    SpeechModel m(dir, "cpu", "int8");
    std::vector<float> audio(16000 * 2);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
    TranscribeOptions o;
    o.initial_prompt = "the world";
    o.hotwords = "hello";
    o.language = "en";
    o.vad_filter = true;
    o.temperatures = {0.0, 1.0};
    o.max_length = 40;  // random weights seldom end a window on their own
    TranscriptionInfo info;
    const auto threads = [] { return nim::test::thread_count(); };
    const std::size_t threads_before = threads();
    const auto segs = m.transcribe(audio, o, &info);
    EXPECT_EQ(threads(), threads_before) << "the call leaves no worker thread behind";
    EXPECT_NEAR(info.duration_seconds, 2.0, 1e-9);
    EXPECT_EQ(info.language, "en");
    for (const Segment& s : segs) {
        EXPECT_GE(s.no_speech_prob, 0.0);
        EXPECT_LE(s.no_speech_prob, 1.0);
        EXPECT_LE(s.avg_logprob, 0.0);
        EXPECT_LT(s.start, s.end);
    }
    EXPECT_TRUE(m.transcribe({}, o).empty());
}

}  // namespace
}  // namespace nim::speech
