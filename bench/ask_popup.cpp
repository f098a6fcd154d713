// The ask pop-up on a private Xvfb display, in the real window shell with its WebKitGTK
// pages: the time from a pairing question to the page's report that it drew the question
// and its code on screen (the moment answers start to count), five questions each, medians.
// Arg 0 runs on an idle machine, arg 1 beside one busy loop per core of its own. Counters:
// prepared_ms with the window prepared at the start, made_ms with a window made for the
// question as a fallback does.
#include <benchmark/benchmark.h>

#include "companion_core.hpp"
#include "companion_settings.hpp"
#include "loopback_server.hpp"
#include "nim_decisions.hpp"
#include "nim_paths.hpp"
#include "pc_ui.hpp"
#include "test_support.hpp"
#include "xvfb_display.hpp"

// The tests' fed microphone and scripted speech.
#include "../tests/voice/voice_harness.cpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace nim;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One busy loop per core, at this process's own priority, until it goes.
class BusyCores {
public:
    explicit BusyCores(bool on) {
        if (!on) return;
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            loops_.emplace_back([this] {
                unsigned long spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spin);
            });
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& t : loops_) t.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

// Milliseconds from the question to its drawn code, or a negative number when it never drew.
double question_to_code(UiApp& app) {
    const auto start = std::chrono::steady_clock::now();
    std::thread asker([&] { (void)app.ask_allow("Bench Deck (127.0.0.1)", "482 913"); });
    const bool drawn = test::eventually(
        [&] {
            const Json s = app.pair_state();
            return s.is_object() && s["drawn"] == true;
        },
        60.0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    (void)test::eventually([&] { return !app.pair_state().is_null(); }, 60.0);
    app.pair_answer(false);
    asker.join();
    (void)test::eventually([&] { return app.pair_state().is_null(); }, 60.0);
    return drawn ? ms : -1.0;
}

void BM_AskPopupQuestionToCode(benchmark::State& state) {
    // one display for the process: GTK opens it once
    static test::XvfbDisplay display("1920x1080x24");
    if (display.name().empty()) return state.SkipWithError("no Xvfb");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    test::TempDir dir;
    test::ScopedEnv home("NIMBREL_MODELS_HOME", (dir / "home").string());
    set_config_folders(ConfigFolders{dir.path(), dir.path()});
    decisions::set_path(dir / "reports" / "decisions.jsonl");
    std::ofstream(dir / "companion.json") << Json{{"setup_step", "done"}, {"deck_link", false}}.dump();

    Settings settings(dir.path());
    WindowsDesktop desktop;
    CompanionServer server(settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(); },
                           [] {}, [] {}, test::loopback_server_options());
    PCVoiceOptions v;
    v.microphones = std::make_shared<Microphones>(std::make_shared<test::FakeMic>(),
                                                  [] { return std::vector<CaptureEndpoint>{}; });
    v.speech_library = std::make_shared<test::ScriptedLibrary>(std::make_shared<test::ScriptedModel>());
    v.watch = false;
    PCVoice voice(settings, server, [](const std::string&, const std::string&) {}, v);
    EventQueue events;
    UiApp app(settings, server, voice, events, true, false, nullptr, std::nullopt,
              UiAppOptions{.tray_starts = false, .bios = BiosFields{}, .detect_pc = [] { return PcInfo{}; }});

    std::vector<double> prepared, made;
    bool ok = true;
    for (auto _ : state) {
        std::thread driver([&] {
            if (!test::eventually([&] { return app.started && app._ask_parked.is_set(); }, 120.0)) {
                ok = false;
            } else {
                BusyCores load(state.range(0) != 0);
                for (int i = 0; i < 5 && ok; ++i) {
                    const double ms = question_to_code(app);
                    if (ms < 0) ok = false;
                    prepared.push_back(ms);
                }
                // the fallback: a window made and its page loaded for the question
                const auto kept = app.ask_window;
                app.ask_window = nullptr;
                for (int i = 0; i < 5 && ok; ++i) {
                    const double ms = question_to_code(app);
                    if (ms < 0) ok = false;
                    made.push_back(ms);
                }
                app.ask_window = kept;
            }
            app.events.put("quit");
        });
        app.run();
        driver.join();
    }
    server.stop();
    decisions::set_path(std::nullopt);
    set_config_folders(std::nullopt);
    if (!ok) return state.SkipWithError("a question's code was never drawn");
    state.counters["prepared_ms"] = median(prepared);
    state.counters["made_ms"] = median(made);
}
BENCHMARK(BM_AskPopupQuestionToCode)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
