// The engine's features, encoder, decoder and greedy decoding against the numpy reference, on tiny
// models written in the real file format.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

#include "speech_engine.hpp"
#include "speech_features.hpp"
#include "speech_test_support.hpp"

namespace nim::speech {
namespace {

using namespace testing;

std::vector<float> test_audio(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + noise(rng);
    return s;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return INFINITY;
    double m = 0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

TEST(SpeechFeatures, MatchReferenceForManyLengths) {
#ifdef _WIN32
    GTEST_SKIP() << "the numpy reference runs with the Linux build";
#endif
    ASSERT_TRUE(reference_available()) << "python3-numpy is missing";
    const auto dir = test_dir("features");
    for (std::size_t n : {1u, 400u, 16160u, 50001u}) {
        for (int mels : {80, 128}) {
            if (mels == 128 && n != 16160u) continue;
            const auto audio = test_audio(n, static_cast<std::uint32_t>(n));
            const Features f = log_mel(audio.data(), audio.size(), mels);
            ASSERT_EQ(f.frames, n / 160 + 1);
            write_floats(dir / "s.f32", audio);
            ASSERT_TRUE(run_reference({"features", "-", (dir / "s.f32").string(), std::to_string(mels),
                                       (dir / "out.f64").string()}));
            EXPECT_LT(max_abs_diff(f.data, read_doubles(dir / "out.f64")), 2e-3) << n << " samples, " << mels;
        }
    }
}

TEST(SpeechFeatures, WindowIsPaddedWithZeros) {
    const auto audio = test_audio(8000, 3);
    const Features f = log_mel(audio.data(), audio.size(), 80);
    const auto w = f.window(0, 50);
    ASSERT_EQ(w.size(), 80u * WINDOW_FRAMES);
    EXPECT_EQ(w[49], f.data[49]);
    EXPECT_EQ(w[50], 0.0f);
    EXPECT_EQ(w[WINDOW_FRAMES + 10], f.data[f.frames + 10]);
}

struct NetCase {
    const char* name;
    bool int8_file;
    const char* compute;
    VocabularyKind vocabulary;
    std::size_t n_mels;
    double tolerance;
    double logit_tolerance;
};

// Each variant over each body of the products (ours with the processor's best kernels).
class SpeechNetwork : public ::testing::TestWithParam<std::tuple<NetCase, MatmulCase>> {};

TEST_P(SpeechNetwork, EncoderLogitsAndGreedyTokensMatchReference) {
#ifdef _WIN32
    GTEST_SKIP() << "the numpy reference runs with the Linux build";
#endif
    ASSERT_TRUE(reference_available()) << "python3-numpy is missing";
    const NetCase& c = std::get<0>(GetParam());
    const ScopedMatmul body(std::get<1>(GetParam()));
    const auto dir = test_dir(std::string("net-") + c.name + "-" + std::get<1>(GetParam()).name);
    TinySpec spec;
    spec.int8 = c.int8_file;
    spec.vocabulary = c.vocabulary;
    spec.n_mels = c.n_mels;
    spec.encoder_layers = 1;
    write_tiny_model(dir / "model", spec);
    SpeechModel model(dir / "model", "cpu", c.compute);
    const WhisperModel& w = model.whisper();
    ASSERT_EQ(w.shape().n_mels, c.n_mels);

    const auto audio = test_audio(48000, 11);
    const Features f = log_mel(audio.data(), audio.size(), static_cast<int>(c.n_mels));
    const auto mel = f.window(0, f.frames - 1);
    write_floats(dir / "mel.f32", mel);
    const std::string mode = std::string(c.compute) == "float32" ? "float32" : "int8";

    const auto encoded = w.encode(mel.data());
    const SpecialTokens& sp = w.special();
    std::vector<int> tokens{sp.sot_prev, 300, 5, sp.sot};
    if (sp.multilingual) {
        tokens.push_back(*w.vocabulary_id("<|en|>"));
        tokens.push_back(sp.transcribe);
    }
    tokens.insert(tokens.end(), {sp.timestamp_begin, 70, 71, 262});
    WhisperSession session(w, encoded);
    // Prefill a part, then step the rest, so the cache path is what is checked.
    const std::size_t split = 5;
    std::vector<int> head(tokens.begin(), tokens.begin() + split);
    std::vector<std::size_t> all(split);
    for (std::size_t i = 0; i < split; ++i) all[i] = i;
    auto first = session.prefill(head, all);
    std::vector<float> logits;
    for (auto& row : first) logits.insert(logits.end(), row.begin(), row.end());
    for (std::size_t i = split; i < tokens.size(); ++i) {
        auto row = session.step({0}, {tokens[i]});
        logits.insert(logits.end(), row.begin(), row.end());
    }

    // Greedy decoding under the token rules.
    const DecodingVocabulary& vocab = model.decoding_vocabulary();
    TokenRules rules;
    rules.suppress = non_speech_tokens(w.tokenizer());
    for (int id : {sp.transcribe, sp.translate, sp.sot, sp.sot_prev, sp.sot_lm, sp.no_speech}) rules.suppress.push_back(id);
    rules.suppress_begin = vocab.suppress_begin;
    rules.eot = sp.eot;
    rules.no_timestamps = sp.no_timestamps;
    rules.timestamp_begin = sp.timestamp_begin;
    std::vector<int> prompt{sp.sot};
    if (sp.multilingual) prompt = {sp.sot, *w.vocabulary_id("<|en|>"), sp.transcribe};
    SearchOptions so;
    so.beam_size = 1;
    so.max_length = prompt.size() + 12;
    const SearchResult r = generate(session, prompt, 0, sp.no_speech, rules, so);
    auto join = [](const std::vector<int>& v) {
        std::ostringstream o;
        for (std::size_t i = 0; i < v.size(); ++i) o << (i ? "," : "") << v[i];
        return o.str();
    };
    {
        std::ofstream rf(dir / "rules.txt");
        rf << join(rules.suppress) << "\n" << join(rules.suppress_begin) << "\n"
           << join({rules.eot, rules.no_timestamps, rules.timestamp_begin, 50, static_cast<int>(so.max_length)}) << "\n";
    }
    ASSERT_TRUE(run_reference({"all", (dir / "model").string(), (dir / "mel.f32").string(), mode, join(tokens),
                               join(prompt), (dir / "rules.txt").string(), dir.string()}));
    EXPECT_LT(max_abs_diff(encoded, read_doubles(dir / "enc.f64")), c.tolerance);
    EXPECT_LT(max_abs_diff(logits, read_doubles(dir / "logits.f64")), c.logit_tolerance);
    std::ifstream gin(dir / "greedy.txt");
    std::string expected((std::istreambuf_iterator<char>(gin)), std::istreambuf_iterator<char>());
    EXPECT_EQ(join(r.tokens), expected);
    EXPECT_FALSE(r.tokens.empty());
    EXPECT_GE(r.tokens.front(), sp.timestamp_begin);
    EXPECT_GT(r.no_speech_prob, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SpeechNetwork,
    ::testing::Combine(
        ::testing::Values(NetCase{"f16_float32", false, "float32", VocabularyKind::English, 80, 2e-4, 1e-3},
                          NetCase{"int8_float32", true, "float32", VocabularyKind::English, 80, 2e-4, 1e-3},
                          NetCase{"int8_int8", true, "int8", VocabularyKind::English, 80, 5e-2, 0.5},
                          NetCase{"f16_int8", false, "int8", VocabularyKind::Multilingual, 80, 5e-2, 0.5},
                          NetCase{"v3_float32", false, "float32", VocabularyKind::LargeV3, 128, 2e-4, 1e-3}),
        ::testing::ValuesIn(matmul_cases(false))),
    [](const auto& param_info) {
        return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param).name;
    });

// A processor without AVX2 or AVX-512 (forced through NIM_SPEECH_ISA): the plain kernels run the
// whole model to the same tokens as the widest ones, and in float32 to the same encoder output and
// logits. The plain float kernel rounds each product apart where the vector ones fuse it, so in
// int8 an activation can land on the next quantum and the outputs drift by the usual int8 error;
// the integer sums themselves are held exact for every set of kernels by the layer tests. No
// reference program needed, so this also runs on Windows.
struct IsaRun {
    std::vector<float> encoded, logits;
    std::vector<int> tokens;
};

IsaRun run_tiny_model(const std::filesystem::path& folder, const char* compute, const MatmulCase& kernels) {
    const ScopedMatmul body(kernels);
    SpeechModel model(folder, "cpu", compute);  // weights are packed for the kernels in use
    const WhisperModel& w = model.whisper();
    const auto audio = test_audio(48000, 17);
    const Features f = log_mel(audio.data(), audio.size(), 80);
    const auto mel = f.window(0, f.frames - 1);
    IsaRun run;
    run.encoded = w.encode(mel.data());
    const SpecialTokens& sp = w.special();
    WhisperSession session(w, run.encoded);
    for (auto& row : session.prefill({sp.sot_prev, 300, 5, sp.sot}, {0, 1, 2, 3}))
        run.logits.insert(run.logits.end(), row.begin(), row.end());
    TokenRules rules;
    rules.suppress = non_speech_tokens(w.tokenizer());
    for (int id : {sp.transcribe, sp.translate, sp.sot, sp.sot_prev, sp.sot_lm, sp.no_speech}) rules.suppress.push_back(id);
    rules.suppress_begin = model.decoding_vocabulary().suppress_begin;
    rules.eot = sp.eot;
    rules.no_timestamps = sp.no_timestamps;
    rules.timestamp_begin = sp.timestamp_begin;
    SearchOptions so;
    so.beam_size = 1;
    so.max_length = 13;
    WhisperSession fresh(w, run.encoded);
    run.tokens = generate(fresh, {sp.sot}, 0, sp.no_speech, rules, so).tokens;
    return run;
}

TEST(SpeechKernelChoice, PlainKernelsGiveTheSameResultsAsTheWidest) {
    std::vector<MatmulCase> own;
    for (const MatmulCase& c : matmul_cases(true))
        if (c.body == MatmulBody::Own) own.push_back(c);
    if (own.size() < 2 || own.back().isa != MatmulIsa::Plain) GTEST_SKIP() << "this processor has only the plain kernels";
    for (bool int8_file : {false, true}) {
        const auto dir = test_dir(std::string("isa-") + (int8_file ? "int8" : "f16"));
        TinySpec spec;
        spec.int8 = int8_file;
        write_tiny_model(dir / "model", spec);
        for (const char* compute : {"float32", "int8"}) {
            SCOPED_TRACE(std::string(int8_file ? "int8 file, " : "float16 file, ") + compute + ", plain against " +
                         own.front().name);
            const IsaRun widest = run_tiny_model(dir / "model", compute, own.front());
            const IsaRun other = run_tiny_model(dir / "model", compute, own.back());
            ASSERT_EQ(other.encoded.size(), widest.encoded.size());
            ASSERT_EQ(other.logits.size(), widest.logits.size());
            double enc = 0, logit = 0;
            for (std::size_t i = 0; i < widest.encoded.size(); ++i)
                enc = std::max(enc, static_cast<double>(std::fabs(other.encoded[i] - widest.encoded[i])));
            for (std::size_t i = 0; i < widest.logits.size(); ++i)
                logit = std::max(logit, static_cast<double>(std::fabs(other.logits[i] - widest.logits[i])));
            if (std::string(compute) == "float32") {
                EXPECT_LT(enc, 2e-4);
                EXPECT_LT(logit, 1e-3);
            }
            EXPECT_EQ(other.tokens, widest.tokens);
            EXPECT_FALSE(other.tokens.empty());
        }
    }
}

}  // namespace
}  // namespace nim::speech
