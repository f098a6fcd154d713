// Model loading and the transcription call, against a speech library double.
#include <gtest/gtest.h>

#include <thread>

#include "local_host.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "test_support.hpp"

namespace {

using nim::Json;
using nim::SpeechSegment;
using nim::test::LocalHost;

std::vector<std::int16_t> tone(std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
    return out;
}

TEST(LocalModelLoad, LoadsOnceAndAnswersAtOnceAfterwards) {
    LocalHost host;
    nim::LogCapture log;
    EXPECT_TRUE(host._load_model());
    EXPECT_TRUE(host._load_model());
    auto builds = host.library->builds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].location, "base.en");  // no Deck folder here: the id itself
    EXPECT_EQ(builds[0].device, "cpu");
    EXPECT_EQ(builds[0].compute_type, "int8");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Loading Whisper model: base.en...", "Model loaded!"}));
    EXPECT_FALSE(host.model_loading);
    EXPECT_EQ(host.model_load_error.get(), std::nullopt);
}

TEST(LocalModelLoad, FailureIsKeptReportedAndTriedAgain) {
    LocalHost host;
    host.model_size.set("broken.en");
    nim::LogCapture log;
    EXPECT_FALSE(host._load_model());
    EXPECT_EQ(host.model.get(), nullptr);
    EXPECT_EQ(host.model_load_error.get(), "no model at broken.en");
    EXPECT_TRUE(log.has_line("Failed to load model: no model at broken.en"));
    ASSERT_EQ(host.diagnostics().size(), 1u);
    EXPECT_EQ(host.diagnostics()[0].name, "model.load_failed");
    EXPECT_EQ(host.diagnostics()[0].error, "no model at broken.en");
    EXPECT_FALSE(host.model_loading);

    EXPECT_EQ(host.transcribe_audio(std::span<const std::int16_t>(tone(1600))), "");
    EXPECT_TRUE(log.has_line("Model not ready, cannot transcribe"));
    EXPECT_EQ(host.library->builds().size(), 2u);
    EXPECT_EQ(host._last_local_timing, (Json{{"model_was_loaded", false},
                                             {"model_load_s", host._last_local_timing["model_load_s"]}}));

    EXPECT_TRUE(host.set_model_size("small.en"));  // a new choice clears the error
    EXPECT_EQ(host.model_load_error.get(), std::nullopt);
}

TEST(LocalModelLoad, NoLibraryIsALoadFailureNotACrash) {
    LocalHost host;
    host.speech_library = nullptr;
    EXPECT_FALSE(host._load_model());
    EXPECT_TRUE(host.model_load_error.get().has_value());
}

TEST(LocalModelLoad, TwoCallersAtOnceBuildOnce) {
    LocalHost host;
    host.library->close();
    bool first = false, second = false;
    std::thread a([&] { first = host._load_model(); });
    host.library->wait_in_flight(1);
    EXPECT_TRUE(host.model_loading);
    std::thread b([&] { second = host._load_model(); });
    // b waits on the model lock; let a finish.
    host.library->open();
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(host.library->builds().size(), 1u);
    EXPECT_FALSE(host.model_loading);
}

TEST(LocalModelLoad, BackgroundLoadRunsOnItsOwnThreadOnce) {
    LocalHost host;
    host.library->close();
    host.preload_model_in_background();
    host.library->wait_in_flight(1);
    host.preload_model_in_background();  // a load runs: nothing more
    host.library->open();
    host.join_background_load();
    auto builds = host.library->builds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].thread, "NimLocalModelLoad");
    EXPECT_NE(host.model.get(), nullptr);
    host.preload_model_in_background();  // loaded: nothing
    host.join_background_load();
    EXPECT_EQ(host.library->builds().size(), 1u);
}

class AvailableLive : public nim::LiveTranscriber {
public:
    bool available() const override { return true; }
};

TEST(LocalModelLoad, LiveTranscriptionSkipsThePreloadUnlessTestModeIsOn) {
    LocalHost host;
    host.live_transcriber = std::make_shared<AvailableLive>();
    nim::LogCapture log;
    EXPECT_TRUE(host.is_model_ready());
    EXPECT_TRUE(host.preload_model());
    EXPECT_TRUE(log.has_line("Live transcription is on: base.en will load only if live transcription fails"));
    EXPECT_TRUE(host.library->builds().empty());
    host.test_mode = true;
    EXPECT_FALSE(host.is_model_ready());
    EXPECT_TRUE(host.preload_model());
    EXPECT_EQ(host.library->builds().size(), 1u);
}

TEST(LocalModelSize, SameChoiceNewChoiceAndReload) {
    LocalHost host;
    EXPECT_TRUE(host.set_model_size("base"));  // "base" is base.en, the choice already
    EXPECT_TRUE(host.library->builds().empty());
    EXPECT_TRUE(host.set_model_size("small.en"));  // nothing loaded: the next use loads it
    EXPECT_EQ(host.model_size.get(), "small.en");
    EXPECT_TRUE(host.library->builds().empty());
    EXPECT_TRUE(host.preload_model());
    EXPECT_EQ(host.loaded().location, "small.en");
    EXPECT_TRUE(host.set_model_size("large-v3"));  // loaded: dropped and the new one loaded now
    EXPECT_EQ(host.loaded().location, "large-v3");
    EXPECT_FALSE(host.set_model_size("broken-v9"));
    EXPECT_EQ(host.model.get(), nullptr);
    EXPECT_EQ(host.model_load_error.get(), "no model at broken-v9");
}

TEST(LocalModelSource, DeckFolderWhenComplete) {
    nim::test::TempDir dir;
    nim::test::ScopedEnv env("DECKY_PLUGIN_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(nim::LOCAL_MODEL_DIR(), dir.path() / "models");
    auto folder = dir.path() / "models" / "faster-whisper-base.en";
    std::filesystem::create_directories(folder);
    nim::write_file_atomic(folder / "model.bin", "x");
    EXPECT_EQ(nim::_model_source("base.en"), "base.en");  // no config.json yet
    std::filesystem::create_directories(folder / "config.json");
    EXPECT_EQ(nim::_model_source("base.en"), "base.en");  // a folder is not a file
    std::filesystem::remove(folder / "config.json");
    nim::write_file_atomic(folder / "config.json", "{}");
    EXPECT_EQ(nim::_model_source("base.en"), folder.string());
    EXPECT_EQ(nim::_model_source("small.en"), "small.en");
    nim::test::ScopedEnv unset("DECKY_PLUGIN_RUNTIME_DIR", nullptr);
    EXPECT_EQ(nim::LOCAL_MODEL_DIR(), std::filesystem::path("/home/deck/homebrew/data/nimbrel/models"));
}

// ---- transcribe_audio ----

TEST(LocalTranscribe, OneTurnWithItsOptionsTimingAndLog) {
    nim::test::TempDir dir;
    LocalHost host;
    host.context_file = dir / "wow_context.json";
    nim::write_file_atomic(host.context_file, R"({"zone": "Tanaris", "target": "Hogger"})");
    host.sample_rate = 44100;
    host.transcription_language = "en";
    host.library->segments = {{" Invite Thrall", 0.1, -0.2}, {" to the party. ", 0.2, -0.4}};
    nim::LogCapture log;
    auto pcm = tone(44100);
    EXPECT_EQ(host.transcribe_audio(std::span<const std::int16_t>(pcm)), "Invite Thrall to the party.");

    auto& model = host.loaded();
    ASSERT_EQ(model.calls.size(), 1u);
    const auto& call = model.calls[0];
    const std::string prompt = nim::LOCAL_WOW_PROMPT + " Currently in Tanaris.";
    EXPECT_EQ(call.beam_size, 5u);
    EXPECT_EQ(call.initial_prompt, prompt);
    EXPECT_EQ(call.hotwords, "Tanaris, Hogger");
    EXPECT_EQ(call.language, "en");
    EXPECT_EQ(call.task, "transcribe");
    EXPECT_TRUE(call.vad_filter);
    EXPECT_FALSE(call.condition_on_previous_text);
    EXPECT_EQ(model.audio[0].size(), 16000u);

    const Json& t = host._last_local_timing;
    std::vector<std::string> keys;
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model_was_loaded", "model_load_s", "model", "prompt_chars", "prompt",
                                              "hotwords", "beam_size", "audio_s", "decode_s"}));
    EXPECT_EQ(t["model_was_loaded"], false);
    EXPECT_EQ(t["model"], "base.en");
    EXPECT_EQ(t["prompt_chars"], prompt.size());
    EXPECT_EQ(t["prompt"], prompt);
    EXPECT_EQ(t["hotwords"], "Tanaris, Hogger");
    EXPECT_EQ(t["beam_size"], 5);
    EXPECT_EQ(t["audio_s"], 1.0);
    EXPECT_GE(t["decode_s"].get<double>(), 0.0);

    EXPECT_TRUE(log.has_line("Context: " + prompt));
    EXPECT_TRUE(log.has_line("Hotwords: Tanaris, Hogger"));
    EXPECT_TRUE(log.contains("Prepared audio: duration=1.000s, peak="));
    EXPECT_TRUE(log.contains(", dtype=float32"));

    // The second turn finds the model loaded.
    EXPECT_EQ(host.transcribe_audio(std::span<const std::int16_t>(pcm)), "Invite Thrall to the party.");
    EXPECT_EQ(host._last_local_timing["model_was_loaded"], true);
    EXPECT_EQ(host.library->builds().size(), 1u);
}

TEST(LocalTranscribe, PreparedAudioLogLine) {
    LocalHost host;
    nim::LogCapture log;
    std::vector<float> samples{0.5f, -0.25f, 0.0f, 0.25f};
    host.transcribe_audio(std::span<const float>(samples));
    EXPECT_TRUE(log.has_line("Prepared audio: duration=0.000s, peak=0.5000, rms=0.3062, dtype=float32"));
    EXPECT_EQ(host._last_local_timing["audio_s"], 0.0);
}

TEST(LocalTranscribe, EmptyAudioAnswersNothing) {
    LocalHost host;
    nim::LogCapture log;
    EXPECT_EQ(host.transcribe_audio(std::span<const std::int16_t>()), "");
    EXPECT_TRUE(log.has_line("No audio samples to transcribe"));
    EXPECT_TRUE(host.loaded().calls.empty());
    EXPECT_FALSE(host._last_local_timing.contains("audio_s"));
    EXPECT_TRUE(host._last_local_timing.contains("prompt"));
    // Too short to give one sample at 16 kHz after resampling.
    host.sample_rate = 48000;
    std::vector<std::int16_t> two{5, 6};
    EXPECT_EQ(host.transcribe_audio(std::span<const std::int16_t>(two)), "");
}

TEST(LocalTranscribe, NoisySegmentsAreDroppedOnlyWhenBothValuesSaySo) {
    LocalHost host;
    host.library->segments = {
        SpeechSegment{" Thanks for watching and see you next time", 0.61, -1.2},  // dropped
        SpeechSegment{" one", 0.61, -1.0},
        SpeechSegment{" two", 0.6, -1.5},
        SpeechSegment{" three", std::nullopt, -3.0},
        SpeechSegment{" four", 0.99, std::nullopt},
        SpeechSegment{" it's gone", 0.9, -2.0},  // dropped
    };
    nim::LogCapture log;
    auto pcm = tone(3200);
    EXPECT_EQ(host.transcribe_audio(std::span<const std::int16_t>(pcm)), "one two three four");
    EXPECT_TRUE(log.has_line("Local model: dropped a segment heard in noise: ' Thanks for watching'"));
    EXPECT_TRUE(log.has_line("Local model: dropped a segment heard in noise: \" it's gone\""));
}

TEST(LocalTranscribe, TestOptionsBeamPromptAndModel) {
    LocalHost host;
    host._local_whisper_test = Json{{"beam_size", 0}, {"prompt", false}, {"model", "  small.en "}};
    auto pcm = tone(1600);
    nim::LogCapture log;
    EXPECT_EQ(host.transcribe_audio(std::span<const std::int16_t>(pcm)), "Hello there.");
    EXPECT_EQ(host.model_size.get(), "base.en");
    EXPECT_EQ(host.loaded().location, "base.en");  // the chosen model stays loaded
    ASSERT_TRUE(host._test_model);
    auto& test_model = static_cast<nim::test::FakeModel&>(*host._test_model->second);
    EXPECT_EQ(test_model.location, "small.en");
    ASSERT_EQ(test_model.calls.size(), 1u);
    EXPECT_EQ(test_model.calls[0].beam_size, 1u);
    EXPECT_EQ(test_model.calls[0].initial_prompt, std::nullopt);  // even for the WoW preset
    EXPECT_EQ(test_model.calls[0].hotwords, std::nullopt);
    EXPECT_TRUE(log.has_line("Local whisper test: loading model small.en..."));
    EXPECT_TRUE(log.has_line("Context: None"));
    EXPECT_EQ(host._last_local_timing["model"], "small.en");
    EXPECT_EQ(host._last_local_timing["model_was_loaded"], false);
    EXPECT_EQ(host._last_local_timing["prompt_chars"], 0);
    EXPECT_EQ(host._last_local_timing["prompt"], nullptr);
    EXPECT_EQ(host._last_local_timing["beam_size"], 1);

    // The cached test model serves the next turn.
    host._local_whisper_test = Json{{"model", "small.en"}, {"beam_size", 3}};
    host.transcribe_audio(std::span<const std::int16_t>(pcm));
    EXPECT_EQ(host._last_local_timing["model_was_loaded"], true);
    EXPECT_EQ(test_model.calls.size(), 2u);
    EXPECT_EQ(test_model.calls[1].beam_size, 3u);
    EXPECT_EQ(host.library->builds().size(), 2u);

    // The chosen model's own id uses the chosen model; non-integers are ignored.
    host._local_whisper_test = Json{{"model", "base.en"}, {"beam_size", "7"}, {"prompt", "no"}};
    host.transcribe_audio(std::span<const std::int16_t>(pcm));
    ASSERT_EQ(host.loaded().calls.size(), 1u);
    EXPECT_EQ(host.loaded().calls[0].beam_size, 5u);
    EXPECT_TRUE(host.loaded().calls[0].initial_prompt.has_value());
}

TEST(LocalTranscribe, TestModelThatDoesNotLoadAnswersNothingWithoutADiagnostic) {
    LocalHost host;
    host._local_whisper_test = Json{{"model", "broken.en"}};
    nim::LogCapture log;
    auto pcm = tone(1600);
    EXPECT_EQ(host.transcribe_audio(std::span<const std::int16_t>(pcm)), "");
    EXPECT_TRUE(log.has_line("Local whisper test: failed to load broken.en: no model at broken.en"));
    EXPECT_TRUE(host.diagnostics().empty());
    EXPECT_FALSE(host._test_model.has_value());
    EXPECT_FALSE(host._last_local_timing.contains("model"));
}

TEST(LocalTranscribe, DecodingFailureIsReportedAndRaised) {
    LocalHost host;
    ASSERT_TRUE(host.preload_model());
    host.loaded().on_transcribe = [] { throw std::runtime_error("decoder exploded"); };
    auto pcm = tone(1600);
    EXPECT_THROW(host.transcribe_audio(std::span<const std::int16_t>(pcm)), std::runtime_error);
    ASSERT_EQ(host.diagnostics().size(), 1u);
    EXPECT_EQ(host.diagnostics()[0].name, "transcription.failed");
    EXPECT_EQ(host.diagnostics()[0].error, "decoder exploded");
    EXPECT_FALSE(host._last_local_timing.contains("decode_s"));
}

TEST(LocalTranscribe, WavFileInput) {
    nim::test::TempDir dir;
    LocalHost host;
    host.sample_rate = 44100;  // a file brings its own rate
    std::string data;
    for (int i = 0; i < 8000; ++i) data += std::string{static_cast<char>(i & 0xff), 0};
    auto le = [](unsigned v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
        return s;
    };
    std::string fmt = le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2);
    std::string body = "WAVEfmt " + le(16, 4) + fmt + "data" + le(static_cast<unsigned>(data.size()), 4) + data;
    nim::write_file_atomic(dir / "a.wav", "RIFF" + le(static_cast<unsigned>(body.size()), 4) + body);
    EXPECT_EQ(host.transcribe_audio(dir / "a.wav"), "Hello there.");
    EXPECT_EQ(host.loaded().audio[0].size(), 16000u);

    nim::write_file_atomic(dir / "b.wav", "RIFF" + le(static_cast<unsigned>(body.size()), 4) +
                                              "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
                                              le(8000, 4) + le(1, 2) + le(8, 2) + "data" + le(2, 4) + "ab");
    try {
        host.transcribe_audio(dir / "b.wav");
        FAIL();
    } catch (const nim::LocalWhisperError& e) {
        EXPECT_STREQ(e.what(), "Only 16-bit PCM WAV files are supported");
    }
}

}  // namespace
