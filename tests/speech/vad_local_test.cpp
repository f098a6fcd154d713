// The transcription step on tiny model folders through this engine, with the voice-activity
// filter in front.
#include <gtest/gtest.h>

#include "nim_log.hpp"
#include "nim_local.hpp"
#include "nim_text.hpp"
#include "speech_engine.hpp"
#include "vad_speech.hpp"
#include "vad_whisper_library.hpp"
#include "speech_test_support.hpp"
#include "test_support.hpp"

namespace nim::speech {
namespace {

using namespace nim::speech::testing;

const std::filesystem::path RECORDING = nim::test::test_data() / "speech" / "vad" / "fixtures" / "speech_silences.wav";

// Random weights seldom end a window on their own: a short length limit and two temperatures keep
// the decode small.
TranscribeOptions short_decode() {
    TranscribeOptions o;
    o.temperatures = {0.0, 1.0};
    o.max_length = 40;
    return o;
}

// Stands in for the application around the transcription step: it points the mixin at a model
// folder on disk and records diagnostic names so tests can check them.
class FolderHost : public nim::LocalWhisperMixin {
public:
    explicit FolderHost(std::filesystem::path folder, std::filesystem::path weights = WhisperLibrary::default_vad_weights_path())
        : folder_(std::move(folder)) {
        speech_library = std::make_shared<WhisperLibrary>(std::move(weights), short_decode());
        preset = Json{{"name", "World of Warcraft"}, {"context_file", "wow_context.json"}};
        context_file = folder_ / "no-context.json";
        transcription_language = "en";
    }
    // The join has to happen here, while folder_ and the overrides still exist; a load running in
    // the background could otherwise call into a partly destroyed object.
    ~FolderHost() override { join_background_load(); }
    std::string _model_location(const std::string&) override { return folder_.string(); }
    void _report_diagnostic(std::string_view name, const std::optional<std::string>&) override {
        diagnostics.emplace_back(name);
    }
    std::vector<std::string> diagnostics;

private:
    std::filesystem::path folder_;
};

// Writes an int8 model with one encoder and one decoder layer and returns its folder. The name
// selects the test folder, so each test passes its own.
std::filesystem::path tiny_model(const std::string& name) {
    const auto dir = test_dir(name);
    TinySpec spec;
    spec.encoder_layers = 1;
    spec.decoder_layers = 1;
    spec.int8 = true;
    write_tiny_model(dir / "model", spec);
    return dir / "model";
}

TEST(LocalEngine, TranscribeAudioDecodesOnlyTheSpeechChunks) {
    const auto folder = tiny_model("local-e2e");
    FolderHost host(folder);
    host._local_whisper_test = Json{{"prompt", false}};  // the WoW prompt alone would fill 40 positions
    nim::LogCapture log;
    const std::string text = host.transcribe_audio(RECORDING);
    // A failed load also gives an empty text, so this is checked first to report the real cause.
    ASSERT_EQ(host.model_load_error.get(), std::nullopt);

    // The same model called directly on the chunks the filter keeps.
    const auto audio = nim::_load_wav(RECORDING);
    const auto vad = SileroVad::load(default_vad_weights());
    const auto chunks = speech_chunks(*vad, audio);
    ASSERT_EQ(chunks.size(), 2u);
    const auto speech = join_chunks(audio, chunks);
    SpeechModel direct(folder, "cpu", "int8");
    // Both decodes have to run with the same options and language, or the texts could differ for
    // reasons unrelated to the filter.
    TranscribeOptions o = short_decode();
    o.language = "en";
    std::string expected;
    for (const auto& s : direct.transcribe(speech, o)) {
        // A segment is dropped only when both signs agree: 0.7 with -1.2 goes, while 0.7 with -0.5
        // stays. The host's text has to reflect the same rule.
        if (!(s.no_speech_prob > 0.6 && s.avg_logprob < -1.0)) expected += s.text;
    }
    // The segments are joined first and stripped once, so blanks between them survive.
    EXPECT_EQ(text, nim::py_strip(expected));
    EXPECT_EQ(host._last_local_timing["model"], "base.en");
    EXPECT_EQ(host._last_local_timing["audio_s"], 13.222);
    EXPECT_TRUE(host._last_local_timing.contains("decode_s"));
}

TEST(LocalEngine, SilenceGivesNoSegment) {
    FolderHost host(tiny_model("local-silence"));
    // Three seconds of zeros at 16 kHz, 48000 samples, passed as samples instead of a file.
    std::vector<std::int16_t> quiet(16000 * 3, 0);
    host.sample_rate = 16000;
    EXPECT_EQ(host.transcribe_audio(std::span<const std::int16_t>(quiet)), "");
    // Timing is recorded even when there is no text, which tells this empty result from a failed
    // load.
    EXPECT_TRUE(host._last_local_timing.contains("decode_s"));
}

TEST(LocalEngine, MissingFolderOrFilterWeightsIsALoadFailure) {
    const auto dir = test_dir("local-missing");
    {
        FolderHost host(dir / "nothing-here");
        nim::LogCapture log;
        EXPECT_EQ(host.transcribe_audio(RECORDING), "");
        EXPECT_TRUE(log.has_line("Model not ready, cannot transcribe"));
        EXPECT_TRUE(host.model_load_error.get().has_value());
        // Comparing the whole list also checks that the failure is reported once, not repeatedly.
        EXPECT_EQ(host.diagnostics, std::vector<std::string>{"model.load_failed"});
    }
    {
        // The model folder is valid here, so the error can only come from the filter's weights, as
        // the message check below confirms.
        FolderHost host(tiny_model("local-no-weights"), dir / "absent.onnx");
        EXPECT_EQ(host.transcribe_audio(RECORDING), "");
        auto error = host.model_load_error.get();
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find("absent.onnx is missing"), std::string::npos) << *error;
    }
}

}  // namespace
}  // namespace nim::speech
