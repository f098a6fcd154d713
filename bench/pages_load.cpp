// The main page's load in WebKitGTK on a private Xvfb display: the time from making its
// window to the first complete drawing of the first ui_state document it was answered,
// against the same for a blank page in the same run (five of each, medians). The counter
// load_ratio is main over blank.
#include <benchmark/benchmark.h>

#include "nim_json.hpp"
#include "nim_json_bounded.hpp"
#include "test_support.hpp"
#include "win_webview.hpp"
#include "xvfb_display.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Answers the page's poll with a document recorded from the app's builder.
class Recorded : public nim::PageApi {
public:
    explicit Recorded(nim::Json doc) : doc_(std::move(doc)) {}
    nim::Json call(const std::string& method, const nim::Json&) override {
        if (method == "state") return doc_;
        return nullptr;
    }

private:
    nim::Json doc_;
};

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void main_page_load(benchmark::State& state) {
    nim::test::XvfbDisplay display;
    if (display.name().empty()) return state.SkipWithError("no Xvfb");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // the built pages with a blank page beside them that marks its first drawing the same way
    nim::test::TempDir dir;
    const fs::path ui = dir.path() / "ui";
    fs::copy(nim::test::build_dir() / "ui", ui, fs::copy_options::recursive);
    std::ofstream(ui / "blank.html") << "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"blank.js\"></script>"
                                        "</head><body></body></html>\n";
    std::ofstream(ui / "blank.js") << "requestAnimationFrame(() => performance.mark('first-state-drawn'));\n";
    std::ifstream fixture(nim::test::test_data() / "pages" / "fixtures" / "models_downloading.json");
    const auto doc = nim::parse_json_bounded(std::string(std::istreambuf_iterator<char>(fixture), {}));
    if (!doc) return state.SkipWithError("no recorded document");
    const auto api = std::make_shared<Recorded>(*doc);
    const auto url = [&](const char* file) { return "file://" + (ui / file).string(); };
    const std::string drawn =
        "new Promise((done) => { const look = () => { const m = performance.getEntriesByName('first-state-drawn')[0];"
        " if (m) done(performance.timeOrigin + m.startTime); else setTimeout(look, 2); }; look(); })";
    std::vector<double> blank_ms, main_ms;
    bool ok = true;
    for (auto _ : state) {
        auto layer = nim::make_webview(ui);
        layer->allow_file_urls();
        auto keeper = layer->create_window({.title = "Nimbrel bench", .url = url("blank.html"), .api = api, .hidden = true});
        layer->start([&] {
            const auto once = [&](const char* file, std::vector<double>& into) {
                const double start = epoch_ms();
                auto w = layer->create_window({.title = "Nimbrel load", .url = url(file), .api = api, .width = 400, .height = 720,
                                               .background = "#1e2a5a"});
                const bool loaded = w->loaded.wait(30);
                const auto at = loaded ? w->evaluate_js_result(drawn, 30) : std::nullopt;
                if (at && at->is_number()) into.push_back(at->get<double>() - start);
                else ok = false;
                w->destroy();
            };
            for (int i = 0; i < 5 && ok; ++i) {
                once("blank.html", blank_ms);
                once("index.html", main_ms);
            }
            for (auto& w : layer->windows()) w->destroy();
        }, true, false);
    }
    if (!ok) return state.SkipWithError("a page never drew");
    const double blank = median(blank_ms), main = median(main_ms);
    state.counters["blank_ms"] = blank;
    state.counters["main_ms"] = main;
    state.counters["load_ratio"] = blank > 0 ? main / blank : 0.0;
}
BENCHMARK(main_page_load)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
