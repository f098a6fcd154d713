// One build of the ui_state document with everything present: the PC engine, a download
// running (held at its first file), the model folders, both graphics card pack places, a
// chat log, and the Deck's real link client connected to the link server on 127.0.0.1.
// Reports build_us, the microseconds per build, against the pages' poll interval.
#include <benchmark/benchmark.h>

#include "companion_core.hpp"
#include "companion_settings.hpp"
#include "loopback_server.hpp"
#include "nim_companion.hpp"
#include "nim_decisions.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "pc_ui.hpp"
#include "deck/deck_support.hpp"
#include "test_support.hpp"

// The tests' fed microphone and scripted speech.
#include "../tests/voice/voice_harness.cpp"

#include <chrono>
#include <fstream>

namespace {

using namespace nim;

// Makes the parent folders first, since the callers name files in model and pack folders that do
// not exist yet. An existing file is cut back to the single byte, and the stream closes before the
// call returns.
void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

void BM_UiStateBuild(benchmark::State& state) {
    test::TempDir dir;
    test::ScopedEnv home("NIMBREL_MODELS_HOME", (dir / "home").string());
    test::ScopedEnv no_display("DISPLAY", nullptr);
    set_config_folders(ConfigFolders{dir.path(), dir.path()});
    decisions::set_path(dir / "reports" / "decisions.jsonl");
    (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER, privacy::privacy_file(), std::nullopt, true);
    for (const char* id : {"base.en", "small.en"})
        for (const char* name : {"model.bin", "config.json", ".complete"}) touch(model_folder(id) / name);
    for (const std::string& place : GPU_FOLDER_NAMES)
        for (const char* name : {".complete", "cublas64_12.dll", "cudnn64_9.dll"}) touch(models_home() / place / name);
    const fs::path log = dir / "WoWChatLog.txt";
    touch(log);
    // The temporary stream closes at the end of this statement, so the whole document is on disk
    // before Settings is built on the same folder.
    std::ofstream(dir / "companion.json") << Json{{"setup_step", "done"}, {"deck_link", true}, {"voice_enabled", true},
                                                  {"log_path", log.string()}}
                                                 .dump();

    Settings settings(dir.path());
    WindowsDesktop desktop;
    CompanionServerOptions o = test::loopback_server_options();
    CompanionServer server(settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(true); },
                           [] {}, [] {}, o);
    server.start();

    // Declared before the voice owner because the fetch lambda holds it by reference. Locals are
    // destroyed in reverse order, so it outlives the voice that runs the lambda.
    StopEvent release;
    PCVoiceOptions v;
    v.microphones = std::make_shared<Microphones>(std::make_shared<test::FakeMic>(),
                                                  [] { return std::vector<CaptureEndpoint>{}; });
    v.speech_library = std::make_shared<test::ScriptedLibrary>(std::make_shared<test::ScriptedModel>());
    v.watch = false;
    v.model_download.list_files = [](const std::string&) { return std::vector<RepoFile>{{"model.bin", 3'100'000'000}}; };
    v.model_download.fetch = [&release](const std::string&, const fs::path&, long long done, long long,
                                        const Progress& progress, const StopEvent& cancel) -> long long {
        // Progress is reported once, 1.2 GB past what was already done. A fresh start therefore
        // stands at 1.2 of 3.1 GB, about 39 percent, through all the measured builds.
        progress(done + 1'200'000'000, 3'100'000'000);
        // Waits in 10 ms steps so that either the download's own cancel or the benchmark's release
        // ends the hold.
        while (!cancel.wait(0.01) && !release.is_set()) {
        }
        throw Cancelled();
    };
    v.tune_engine = [](PCVoiceChatOptions& e) { e.use_gpu = [] { return false; }; };
    PCVoice voice(settings, server, [](const std::string&, const std::string&) {}, v);
    voice.start();
    EventQueue events;
    UiApp app(settings, server, voice, events, false, false, nullptr, std::nullopt,
              UiAppOptions{.bios = BiosFields{}, .detect_pc = [] { return PcInfo{}; }});
    app.started = true;
    app._pc.set(PcInfo{"NVIDIA GeForce RTX 4070", 12.0, 8, 32.0});

    CompanionClientOptions c = test::loopback_deck(server.udp_port(), "Bench Deck");
    test::TempDir deck_dir;
    CompanionClient deck(deck_dir.path(), std::move(c));
    deck.request_pairing();
    (void)voice.download_model("large-v3");
    // Polls for up to 30 s until the link, the loaded model and a download with a known total are
    // all there, because a build timed earlier would leave part of the document out.
    const bool ready = test::eventually(
        [&] {
            // Takes the download state once per poll, so the null test and the read of the total
            // look at the same value.
            const auto run = voice.download();
            return server.connection() && voice.engine() && voice.engine()->model.get() && run && run->total > 0;
        },
        30.0);
    // Failure takes a branch instead of returning, so the teardown below runs either way.
    if (!ready) {
        state.SkipWithError("the Deck, the engine or the download did not come up");
    } else {
        long long builds = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            benchmark::DoNotOptimize(app.state());
            ++builds;
        }
        // Wall time of the whole loop divided by the builds counted: 40,000 builds in 2 s would
        // give 50 µs.
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / builds;
        state.counters["build_us"] = us;
    }
    // Frees the held fetch before the server stops and the temporary folders go out of scope.
    release.set();
    voice.cancel_download();
    server.stop();
    // These paths belong to the process, not to this function, so they must stop pointing into the
    // temporary folder before it is removed.
    decisions::set_path(std::nullopt);
    set_config_folders(std::nullopt);
}
// With a minimum time and no fixed count, the library may call the function several times with
// growing iteration counts, and the full setup is repeated on each call.
BENCHMARK(BM_UiStateBuild)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
