// Release to typed on the PC for a 3 s line on the tiny-model path: the spoken fixture padded
// with silence to 3 s, a tiny model installed as Fast, the real voice-activity weights, the
// PC voice owner with its engine, the link server on 127.0.0.1 and the Desktop stand-in.
// Timed from the release step of the watch to the last input the stand-in records.
#include <benchmark/benchmark.h>

#include "companion_core.hpp"
#include "companion_settings.hpp"
#include "loopback_server.hpp"
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "pc_voice.hpp"
#include "test_support.hpp"
#include "vad_whisper_library.hpp"

// The tests' microphone feed, fixture reader and model folder writer.
#include "../tests/speech/speech_test_support.cpp"
#include "../tests/voice/voice_harness.cpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace nim;
using steady = std::chrono::steady_clock;

// A seed whose random weights decode the fixture to a non-empty line.
// The tiny model's seed. Random weights mostly pick ids outside the tiny tokenizer's
// vocabulary, which decode blank, so `typed` says whether the line reached the stand-in;
// without a line the time runs to the end of the turn.
const std::uint32_t MODEL_SEED =
    std::getenv("NIM_BENCH_SEED") ? static_cast<std::uint32_t>(std::atoi(std::getenv("NIM_BENCH_SEED"))) : 3;
constexpr std::size_t LINE_SAMPLES = 3 * 16000;

// The recorder body, noting when each input arrived.
class TimedDesktop : public WindowsDesktop {
public:
    input_result type_text(const std::string& text) override {
        note();
        return WindowsDesktop::type_text(text);
    }
    input_result press_key(const named_key& name) override {
        note();
        return WindowsDesktop::press_key(name);
    }
    steady::time_point last() {
        std::lock_guard lock(m_);
        return last_;
    }

private:
    void note() {
        std::lock_guard lock(m_);
        last_ = steady::now();
    }
    std::mutex m_;
    steady::time_point last_{};
};

double seconds_in(const std::string& line, const std::string& head) {
    return line.rfind(head, 0) == 0 ? std::stod(line.substr(head.size())) : -1.0;
}

void BM_ReleaseToTyped(benchmark::State& state) {
    test::TempDir dir;
    test::ScopedEnv home("NIMBREL_MODELS_HOME", (dir / "home").string());
    set_config_folders(ConfigFolders{dir.path(), dir.path()});
    decisions::set_path(dir / "reports" / "decisions.jsonl");
    (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER);

    speech::testing::TinySpec spec;
    spec.encoder_layers = 1;
    spec.decoder_layers = 1;
    spec.int8 = true;
    spec.seed = MODEL_SEED;
    speech::testing::write_tiny_model(model_folder(FAST_MODEL), spec);
    std::ofstream(model_folder(FAST_MODEL) / ".complete") << FAST_MODEL;

    AudioChunk line = test::read_wav(test::fixture("party_hello_there.wav"));
    line.resize(std::max(line.size(), LINE_SAMPLES), 0);

    Settings settings(dir / "pc");
    settings.set("voice_enabled", true);
    settings.set("preroll", false);
    settings.set("ptt_keys", Combo(KeySet{17, 70}).to_json());
    TimedDesktop desktop;
    const pc_wow_record wow{4242, "1335", "Wow.exe", "_retail_", "C:/WoW/_retail_/Logs/WoWChatLog.txt", false};
    desktop.pretend_wow(wow);
    desktop.pretend_in_front(true);
    CompanionServerOptions so = test::loopback_server_options();
    so.wow_poll_seconds = 0.02;
    CompanionServer server(settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(); },
                           [] {}, [] {}, so);
    server.start();

    Guarded<KeySet> held;
    auto mic = std::make_shared<test::FakeMic>();
    PCVoiceOptions vo;
    vo.microphones = std::make_shared<Microphones>(mic, [] { return std::vector<CaptureEndpoint>{}; });
    speech::TranscribeOptions decode;
    decode.temperatures = {0.0};
    decode.max_length = 256;  // room for the WoW prompt and a few tokens
    decode.no_speech_threshold = 1.0;  // random weights look like silence to the no-speech test
    vo.speech_library =
        std::make_shared<speech::WhisperLibrary>(speech::WhisperLibrary::default_vad_weights_path(), decode);
    vo.platform.held_keys = [&](const std::vector<KeyCode>& codes) {
        const KeySet now = held.get();
        KeySet out;
        for (const KeyCode c : codes)
            if (now.count(c)) out.insert(c);
        return out;
    };
    vo.watch = false;  // the benchmark steps the watch itself
    vo.tune_engine = [](PCVoiceChatOptions& e) { e.use_gpu = [] { return false; }; };
    PCVoice voice(settings, server, [](const std::string&, const std::string&) {}, vo);
    voice.start();
    const auto ready = test::eventually(
        [&] {
            const auto e = voice.engine();
            return e && e->model.get() && server.wow();
        },
        60.0);
    if (!ready) {
        state.SkipWithError("the engine or WoW did not come up");
        return;
    }

    LogCapture log;
    double road_total = 0, transcribe_total = 0;
    int typed = 0, turns = 0;
    const auto mono = [] { return system_clock().monotonic(); };
    for (auto _ : state) {
        state.PauseTiming();
        desktop.clear_inputs();
        log.clear();
        held.set({17, 70});
        voice.tick(mono());
        mic->feed(line);
        std::this_thread::sleep_for(std::chrono::seconds(3));  // the line's own length, held
        held.set({});
        state.ResumeTiming();
        const auto released = steady::now();
        voice.tick(mono());  // the whole turn runs inside this step
        const auto turn_done = steady::now();
        state.PauseTiming();
        const auto inputs = desktop.inputs();
        const bool sent = std::any_of(inputs.begin(), inputs.end(), [](const auto& i) { return i.kind == "type"; });
        const double release_to_typed =
            std::chrono::duration<double, std::milli>((inputs.empty() ? turn_done : desktop.last()) - released).count();
        double transcribe = 0;
        for (const auto& l : log.lines())
            if (const double s = seconds_in(l, "Local transcription time: "); s >= 0) transcribe = s * 1000;
        if (std::getenv("NIM_BENCH_LOG"))
            for (const auto& l : log.lines()) std::fprintf(stderr, "%s\n", l.c_str());
        road_total += release_to_typed;
        transcribe_total += transcribe;
        typed += sent ? 1 : 0;
        ++turns;
        state.ResumeTiming();
    }
    if (turns > 0) {
        state.counters["release_to_typed_ms"] = road_total / turns;
        state.counters["transcribe_ms"] = transcribe_total / turns;
        state.counters["road_ms"] = (road_total - transcribe_total) / turns;
        state.counters["typed"] = typed == turns ? 1 : 0;
    }
    voice.stop();
    server.stop();
    decisions::set_path(std::nullopt);
    set_config_folders(std::nullopt);
}
BENCHMARK(BM_ReleaseToTyped)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
