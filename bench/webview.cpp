// The web-view layer on a private Xvfb display: the mean round trip of a page's call to
// its page interface (1,000 pings, one after another) and the time from making a window
// to its small page having loaded.
#include <benchmark/benchmark.h>

#include "test_support.hpp"
#include "win_webview.hpp"
#include "xvfb_display.hpp"

#include <chrono>
#include <cstdlib>

namespace {

class Ping : public nim::PageApi {
public:
    nim::Json call(const std::string&, const nim::Json&) override { return "pong"; }
};

void page_calls_and_load(benchmark::State& state) {
    nim::test::XvfbDisplay display;
    if (display.name().empty()) return state.SkipWithError("no Xvfb");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const auto ui = nim::test::test_data() / "companion" / "win" / "webview" / "ui";
    const std::string url = "file://" + (ui / "page.html").string();
    double ping_us = 0, load_ms = 0;
    for (auto _ : state) {
        auto layer = nim::make_webview(ui);
        layer->allow_file_urls();
        auto api = std::make_shared<Ping>();
        auto first = layer->create_window({.title = "Nimbrel bench", .url = url, .api = api, .width = 400, .height = 720});
        bool ok = true;
        layer->start([&] {
            ok = first->loaded.wait(30);
            const auto answer = first->evaluate_js_result(
                "(async () => { const t0 = performance.now();"
                " for (let i = 0; i < 1000; i++) await nimHost.api.ping();"
                " return (performance.now() - t0) * 1000 / 1000; })()",
                120);
            ok = ok && answer && answer->is_number();
            if (ok) ping_us = answer->get<double>();
            const auto start = std::chrono::steady_clock::now();
            auto second = layer->create_window({.title = "Nimbrel bench 2", .url = url, .api = api, .width = 360, .height = 86});
            ok = ok && second->loaded.wait(30);
            load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            for (auto& w : layer->windows()) w->destroy();
        }, true, false);
        if (!ok) state.SkipWithError("a page did not answer");
    }
    state.counters["ping_us"] = ping_us;
    state.counters["load_ms"] = load_ms;
}
BENCHMARK(page_calls_and_load)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
