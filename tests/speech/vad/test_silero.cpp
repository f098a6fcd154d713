/*
 * Checks the voice-activity filter at three levels: the probability for each window, the rules
 * that turn probabilities into speech chunks, and the reader that takes weights out of an ONNX
 * file. Recorded fixtures go through the real weights and are compared with reference numbers,
 * while the rule table feeds hand-made probabilities straight to speech_chunks, so a failure there
 * does not involve the model. The reader tests assemble small protobuf messages from the varint
 * and field helpers, and the weights tests damage or replace the real file and expect VadError.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nim_files.hpp"
#include "silero_onnx.hpp"
#include "vad_speech.hpp"
#include "test_support.hpp"
#include "vad_fixture.hpp"

namespace {

using nim::speech::SileroVad;
using nim::speech::SpeechChunk;
using nim::speech::VadError;

// Probabilities are compared within a margin because another runtime's float arithmetic need not
// agree to the last bit; the chunks derived from them must match exactly.
constexpr float PROBABILITY_TOLERANCE = 1e-4f;

struct Case {
    const char* reference;
    std::size_t keep;  // samples of the recording the reference was made from (0: all)
};

class AgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstReference, ProbabilitiesAndChunksMatch) {
    auto audio = nim::test::read_fixture_wav(nim::test::vad_fixture("speech_silences.wav"));
    // Zero leaves the recording whole. 80000 samples make 156 full windows of 512 and 128 samples
    // over, so the cut case exercises the partial last window.
    if (GetParam().keep) audio.resize(GetParam().keep);
    auto ref = nim::test::read_vad_reference(nim::test::vad_fixture(GetParam().reference));
    ASSERT_EQ(audio.size(), ref.samples);

    auto probs = nim::test::test_vad().probabilities(audio);
    // This has to stop the test on a mismatch, since the loop below indexes both vectors by the
    // same i.
    ASSERT_EQ(probs.size(), ref.probabilities.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        EXPECT_NEAR(probs[i], ref.probabilities[i], PROBABILITY_TOLERANCE) << "window " << i;
        worst = std::max(worst, std::fabs(probs[i] - ref.probabilities[i]));
    }
    RecordProperty("worst_difference", std::to_string(worst));

    EXPECT_EQ(nim::speech::speech_chunks(probs, audio.size()), ref.speech);
    // The overload that runs the filter itself must give the same chunks as the two separate steps
    // above.
    EXPECT_EQ(nim::speech::speech_chunks(nim::test::test_vad(), audio), ref.speech);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AgainstReference,
                         ::testing::Values(Case{"speech_silences.json", 0},
                                           // ends inside speech, in a partial window
                                           Case{"speech_cut.json", 80000}));

TEST(SileroVad, StateRunsOnFromWindowToWindow) {
    // The same window after speech and after silence gives different answers: the LSTM state and
    // the context carry over.
    auto audio = nim::test::read_fixture_wav(nim::test::vad_fixture("speech_silences.wav"));
    const auto& vad = nim::test::test_vad();
    std::vector<float> quiet(nim::speech::VAD_WINDOW_SAMPLES, 0.0f);
    SileroVad::State fresh;
    // The baseline: silence judged from a fresh state, with nothing heard before it.
    float alone = vad.window_probability(fresh, quiet.data());
    SileroVad::State after_speech;
    // Feeds windows 11 to 40, samples 5632 up to 20992, through one state in order. The returned
    // probabilities are dropped because only the state they leave behind matters here.
    for (std::size_t w = 0; w < 30; ++w) vad.window_probability(after_speech, audio.data() + (11 + w) * 512);
    float following = vad.window_probability(after_speech, quiet.data());
    EXPECT_GT(std::fabs(following - alone), 1e-3f);
    // The context is replaced by each window, so after a window of zeros it equals a fresh one.
    // The difference measured above therefore has to persist through the quiet window by way of
    // the LSTM state too.
    EXPECT_TRUE(after_speech.context == SileroVad::State{}.context);  // the quiet window's own tail
}

TEST(SileroVad, EmptyAudioHasNoWindowsAndNoChunks) {
    std::vector<float> none;
    EXPECT_TRUE(nim::test::test_vad().probabilities(none).empty());
    EXPECT_TRUE(nim::speech::speech_chunks(nim::test::test_vad(), none).empty());
}

// Hand-made probabilities: 512-sample windows, so window i starts at sample 512 * i.
struct RuleCase {
    // Serves as the failure message and, with other characters replaced, as the test's name, so it
    // must be unique within the table.
    const char* what;
    std::vector<float> probs;
    std::size_t samples;
    nim::speech::VadOptions options;
    std::vector<SpeechChunk> expected;
};

// Expands (probability, window count) pairs into one value per window: {{0.1f, 2}, {0.9f, 1}}
// becomes 0.1, 0.1, 0.9. The counts add up to the number of windows, which is what the sample
// totals in the table are built from.
std::vector<float> run(std::initializer_list<std::pair<float, std::size_t>> parts) {
    std::vector<float> out;
    for (auto [p, n] : parts) out.insert(out.end(), n, p);
    return out;
}

class Rules : public ::testing::TestWithParam<RuleCase> {};

// Traced for speech in windows 20 to 29: it starts at 20 * 512 = 10240 and the 6400 pad moves that
// to 3840. Quiet begins at 30 * 512 = 15360. The 63rd quiet window starts 62 * 512 = 31744 samples
// later, short of 32000, and the 64th starts 32256 later, which ends the chunk at 15360 + 6400 =
// 21760.
TEST_P(Rules, Chunks) {
    const auto& c = GetParam();
    EXPECT_EQ(nim::speech::speech_chunks(c.probs, c.samples, c.options), c.expected) << c.what;
}

// 2000 ms of silence is 32000 samples = 62.5 windows; a pad is 6400 samples.
INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RuleCase{"silence only", run({{0.1f, 100}}), 51200, {}, {}},
        RuleCase{"speech from the first window runs to the end", run({{0.9f, 10}}), 5000, {}, {{0, 5000}}},
        RuleCase{"pad is cut at both ends of the audio", run({{0.1f, 5}, {0.9f, 10}, {0.1f, 5}}), 10240, {},
                 {{0, 10240}}},
        // speech 20..30, then quiet: 63 windows (32256 samples after the first quiet one is not
        // reached) stay inside the chunk, 64 end it
        RuleCase{"a quiet stretch just short of the minimum stays inside",
                 run({{0.1f, 20}, {0.9f, 10}, {0.1f, 63}, {0.9f, 10}, {0.1f, 100}}), 203 * 512, {},
                 {{3840, 103 * 512 + 6400}}},
        RuleCase{"a quiet stretch of the minimum ends the chunk",
                 run({{0.1f, 20}, {0.9f, 10}, {0.1f, 64}, {0.9f, 10}, {0.1f, 100}}), 204 * 512, {},
                 {{3840, 30 * 512 + 6400}, {94 * 512 - 6400, 104 * 512 + 6400}}},
        // probabilities between the two thresholds neither start nor end speech
        RuleCase{"between the thresholds is neither",
                 run({{0.4f, 20}, {0.9f, 5}, {0.4f, 200}}), 225 * 512, {}, {{20 * 512 - 6400, 225 * 512}}},
        RuleCase{"the end is where the quiet began", run({{0.9f, 10}, {0.2f, 100}}), 110 * 512, {},
                 {{0, 10 * 512 + 6400}}},
        RuleCase{"a 0.5 window starts speech, 0.35 does not end it",
                 run({{0.5f, 4}, {0.35f, 100}}), 104 * 512, {}, {{0, 104 * 512}}},
        // two chunks 70 windows apart: gap 35840 samples >= 2 pads, each padded by 6400
        RuleCase{"far chunks get a full pad each",
                 run({{0.1f, 50}, {0.9f, 10}, {0.1f, 70}, {0.9f, 10}, {0.1f, 80}}), 220 * 512, {},
                 {{50 * 512 - 6400, 60 * 512 + 6400}, {130 * 512 - 6400, 140 * 512 + 6400}}},
        // with 100 ms of minimum silence the pads of close chunks share the gap
        RuleCase{"close chunks share the gap half and half",
                 run({{0.9f, 10}, {0.1f, 10}, {0.9f, 10}, {0.1f, 20}}), 50 * 512,
                 {.min_silence_duration_ms = 100}, {{0, 10 * 512 + 2560}, {20 * 512 - 2560, 30 * 512 + 6400}}},
        RuleCase{"a minimum speech length drops short chunks",
                 run({{0.9f, 3}, {0.1f, 100}, {0.9f, 40}, {0.1f, 100}}), 243 * 512,
                 {.min_speech_duration_ms = 250},
                 {{103 * 512 - 6400, 143 * 512 + 6400}}},
        RuleCase{"a lower threshold", run({{0.3f, 10}, {0.05f, 100}}), 110 * 512,
                 {.threshold = 0.25f}, {{0, 10 * 512 + 6400}}},
        RuleCase{"speech starting in the zero-padded tail is past the audio",
                 run({{0.1f, 9}, {0.9f, 1}}), 9 * 512, {}, {}}),
    [](const auto& test) {
        // Test names may hold only letters, digits and underscores, so "silence only" becomes
        // silence_only. The cast matters because isalnum is undefined for negative char values.
        std::string name;
        for (const char* p = test.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(JoinChunks, KeepsOnlyTheChunksInOrder) {
    std::vector<float> audio(100);
    // Each sample equals its own index, so the joined values show directly which positions were
    // copied.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
    // Ends are exclusive, so {10, 13} gives 10, 11 and 12. The last chunk runs past the 100
    // samples and is cut to 98 and 99.
    auto joined = nim::speech::join_chunks(audio, {{10, 13}, {50, 52}, {98, 120}});
    EXPECT_EQ(joined, (std::vector<float>{10, 11, 12, 50, 51, 98, 99}));
    EXPECT_TRUE(nim::speech::join_chunks(audio, {}).empty());
}

// Weights files that are not right: always a VadError with a reason, never a crash.
std::string real_weights() {
    auto data = nim::read_file(nim::speech::default_vad_weights());
    // Missing weights raise a plain runtime_error, not VadError, so a setup problem cannot pass
    // for the refusal a test expects.
    if (!data) throw std::runtime_error("the filter's weights are missing: run scripts/setup");
    return *data;
}

TEST(VadWeights, MissingFileSaysSo) {
    nim::test::TempDir dir;
    try {
        SileroVad::load(dir / "none.onnx");
        // Reaching this line means load did not throw; without the FAIL the test would pass
        // silently.
        FAIL() << "loaded a missing file";
    } catch (const VadError& e) {
        EXPECT_NE(std::string(e.what()).find("none.onnx is missing"), std::string::npos) << e.what();
    }
}

TEST(VadWeights, FolderInsteadOfFileIsAnError) {
    nim::test::TempDir dir;
    EXPECT_THROW(SileroVad::load(dir.path()), VadError);
}

TEST(VadWeights, TruncatedFilesAreRefused) {
    const std::string bytes = real_weights();
    // The cuts fall at nothing at all, within the first bytes, further in, halfway and just before
    // the end, so parsing has to stop at different depths. Losing only the last five bytes must
    // still be noticed.
    for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{11}, std::size_t{19}, std::size_t{4096},
                             bytes.size() / 2, bytes.size() - 5}) {
        EXPECT_THROW(SileroVad::from_bytes(std::string_view(bytes).substr(0, keep)), VadError) << keep;
    }
}

TEST(VadWeights, FlippedBytesNeverCrash) {
    const std::string bytes = real_weights();
    std::size_t refused = 0;
    // Damages one byte at a time at 286 offsets, 0 to 1995, in the front part of the file.
    for (std::size_t at = 0; at < 2000; at += 7) {
        std::string damaged = bytes;
        // XOR with a nonzero value changes the byte whatever it held, so no round tests an intact
        // file.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        try {
            SileroVad::from_bytes(damaged);
        } catch (const VadError&) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0u);
}

TEST(VadWeights, TextFileIsRefusedWithAReason) {
    nim::test::TempDir dir;
    nim::write_file_atomic(dir / "w.onnx", "this is not a model\n");
    try {
        SileroVad::load(dir / "w.onnx");
        FAIL();
    } catch (const VadError& e) {
        // The message has to name the file, so a user can tell which one to replace.
        EXPECT_NE(std::string(e.what()).find("w.onnx"), std::string::npos) << e.what();
    }
}

// Small models written by hand.
std::string varint(std::uint64_t v) {
    std::string out;
    // Seven bits go out per byte, lowest first, with the high bit set while more follow: 300
    // becomes 0xAC 0x02. The body runs before the test so that zero still yields one byte.
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        out += static_cast<char>(v ? b | 0x80 : b);
    } while (v);
    return out;
}
// A length-delimited field: the key is the number shifted left by three with wire type 2 in the
// low bits, so field 7 has key 58. Nested messages, strings and packed lists are all written this
// way.
std::string field(std::uint32_t number, const std::string& payload) { return varint(number << 3 | 2) + varint(payload.size()) + payload; }
// Wire type 0 leaves the low key bits clear, so field_varint(1, 8) is the two bytes 8, 8.
std::string field_varint(std::uint32_t number, std::uint64_t v) { return varint(number << 3) + varint(v); }
// Copies the floats in the machine's own byte order, which matches the format's little-endian data
// only on a little-endian machine.
std::string floats(std::initializer_list<float> values) {
    std::string out;
    for (float v : values) out.append(reinterpret_cast<const char*>(&v), 4);
    return out;
}
// Wraps one tensor as a graph initializer: the tensor is field 5 of the graph, and the graph is
// field 7 of the model.
std::string model_with(const std::string& tensor) { return field_varint(1, 8) + field(7, field(5, tensor)); }

TEST(OnnxReader, ReadsRawAndListedFloatsWithPackedOrPlainDims) {
    // Dimensions are packed into one field here and repeated as separate fields in the next
    // tensor; both forms are valid protobuf.
    std::string raw = field(1, varint(2) + varint(3)) + field_varint(2, 1) + field(8, "a") +
                      field(9, floats({1, 2, 3, 4, 5, 6}));
    std::string listed = field_varint(1, 2) + field_varint(1, 1) + field_varint(2, 1) + field(8, "b") +
                         field(4, floats({7, 8}));
    // A tensor of another element type. It is left out of the result without an error, which is
    // why two entries are expected from three tensors.
    std::string ints = field_varint(1, 1) + field_varint(2, 7) + field(8, "c") + field(9, std::string(8, '\0'));
    auto all = nim::speech::read_onnx_initializers(field_varint(1, 8) + field(7, field(5, raw) + field(5, listed) + field(5, ints)));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["a"].dims, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(all["a"].values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(all["b"].dims, (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(all["b"].values, (std::vector<float>{7, 8}));
}

TEST(OnnxReader, MalformedModelsAreRefused) {
    // A well-formed tensor of two floats. It is accepted at the end of the test, which shows that
    // the helpers build valid models and the refusals come from the defects.
    const std::string good = field(1, varint(2)) + field_varint(2, 1) + field(8, "a") + field(9, floats({1, 2}));
    struct Bad {
        const char* what;
        std::string bytes;
    };
    // Most rows break one thing. Three is declared but two floats follow; 2^62 times 2^62
    // overflows a 64-bit element count; a length of 1000 has two bytes behind it; and twelve bytes
    // with the continuation bit set exceed the ten a 64-bit varint can take.
    const std::vector<Bad> bad{
        {"no graph", field_varint(1, 8)},
        {"too few values", model_with(field(1, varint(3)) + field_varint(2, 1) + field(8, "a") + field(9, floats({1, 2})))},
        {"data not whole floats", model_with(field(1, varint(1)) + field_varint(2, 1) + field(8, "a") + field(9, "abc"))},
        {"negative dimension", model_with(field_varint(1, static_cast<std::uint64_t>(-2)) + field_varint(2, 1) + field(8, "a"))},
        {"huge dimensions", model_with(field(1, varint(1ull << 62) + varint(1ull << 62)) + field_varint(2, 1) + field(8, "a"))},
        {"stored outside the file", model_with(good + field_varint(14, 1))},
        {"length past the end", field_varint(1, 8) + varint(7 << 3 | 2) + varint(1000) + "xy"},
        {"group encoding", field_varint(1, 8) + varint(7 << 3 | 3)},
        {"endless number", field_varint(1, 8) + std::string(12, '\xff')},
        {"field number zero", std::string(1, '\x02') + varint(0)},
    };
    for (const auto& b : bad) EXPECT_THROW(nim::speech::read_onnx_initializers(b.bytes), VadError) << b.what;
    EXPECT_NO_THROW(nim::speech::read_onnx_initializers(model_with(good)));
}

TEST(VadWeights, AnotherModelIsNotTheFilter) {
    // The model parses correctly, so the refusal has to come from the lookup of the filter's own
    // tensors, and the message must name one that is absent.
    std::string other = model_with(field(1, varint(2)) + field_varint(2, 1) + field(8, "dense.weight") + field(9, floats({1, 2})));
    try {
        SileroVad::from_bytes(other);
        FAIL();
    } catch (const VadError& e) {
        EXPECT_NE(std::string(e.what()).find("model.stft.forward_basis_buffer"), std::string::npos) << e.what();
    }
}

}  // namespace
