// The main window as a player sees it appear: the built NimbrelCompanion started fresh on a
// private Xvfb display (bare, and under openbox), its window watched from another X client
// every few milliseconds from the moment the program starts. Counters (milliseconds from the
// start, medians of the runs):
//   ground_ms   the first look at the window at its final size showing its ground colour
//   content_ms  the first look at the page's own drawing (text on the ground)
//   cpu_ms      the processor time the app and its page processes took until then, which
//               on an idle machine bounds the wait (the figures above grow with the load)
// and, from every run together, what a player would see go wrong before that:
//   off_size_looks   looks at the window at another size than its final one
//   off_ground_looks looks at it at its final size that were neither ground nor page
//                    (black or white, before anything was drawn)
// Rerun: build/test/bench_main_window_start (add --benchmark_filter=bare or =openbox);
// NIM_BENCH_COMPANION=path runs another build of the program instead, to compare two.
#include <benchmark/benchmark.h>

#include "companion/app/forked_companion_linux.hpp"
#include "x11_windows.hpp"
#include "xvfb_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr int RUNS = 3;
constexpr double WATCH_SECONDS = 60.0;
constexpr unsigned long GROUND = 0x1e2a5a;  // the windows' ground colour
constexpr double GROUND_SHARE = 0.9;         // of the pixels looked at
constexpr std::size_t PAGE_COLOURS = 12;     // a drawn page has text and edges

using Clock = std::chrono::steady_clock;

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // the window may go between two calls

struct Look {
    double ms;
    int width, height;
    double ground;       // share of the ground colour
    std::size_t colours; // different colours seen
};

// One look at the window: none while it is not on screen.
std::optional<Look> look_at(Display* d, Window w, Clock::time_point start) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return std::nullopt;
    XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    std::size_t ground = 0, seen = 0;
    std::vector<unsigned long> colours;
    for (int y = 0; y < a.height; y += 3)
        for (int x = 0; x < a.width; x += 3) {
            const unsigned long p = XGetPixel(image, x, y) & 0xffffff;
            ++seen;
            if (p == GROUND) ++ground;
            if (colours.size() <= PAGE_COLOURS && std::find(colours.begin(), colours.end(), p) == colours.end())
                colours.push_back(p);
        }
    XDestroyImage(image);
    return Look{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), a.width, a.height,
                seen ? static_cast<double>(ground) / seen : 0.0, colours.size()};
}

// Processor time in milliseconds of a process and every process below it.
double tree_cpu_ms(pid_t root) {
    std::map<long long, std::pair<long long, long long>> all;  // pid: parent, ticks
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        long long parent = 0, ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 4) parent = std::stoll(field);
            if (i == 14 || i == 15) ticks += std::stoll(field);
        }
        all[std::stoll(name)] = {parent, ticks};
    }
    long long ticks = 0;
    for (const auto& [pid, p] : all) {
        for (long long at = pid; at > 1;) {
            if (at == root) {
                ticks += p.second;
                break;
            }
            const auto up = all.find(at);
            if (up == all.end()) break;
            at = up->second.first;
        }
    }
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void start_main_window(benchmark::State& state, bool manager) {
    nim::test::XvfbDisplay display("1920x1080x24");
    if (display.name().empty()) return state.SkipWithError("no Xvfb");
    std::optional<nim::test::WindowManager> wm;
    if (manager) {
        wm.emplace(display.name());
        if (!wm->ok()) return state.SkipWithError("no openbox");
    }
    XSetErrorHandler(ignore_errors);
    Display* d = XOpenDisplay(display.name().c_str());
    if (!d) return state.SkipWithError("display not opened");
    std::vector<double> ground_ms, content_ms, cpu_ms;
    double off_size = 0, off_ground = 0;
    for (auto _ : state) {
        for (int run = 0; run < RUNS; ++run) {
            // a fresh install each time: the privacy screen is the first page
            nim::test::TempDir home;
            nim::test::ForkedCompanion app(home.path(), nim::test::free_tcp_port());
            if (const char* other = std::getenv("NIM_BENCH_COMPANION")) app.use_exe(other);
            const auto start = Clock::now();
            const pid_t pid = app.spawn({}, home / "out.log", {}, {{"DISPLAY", display.name()}, {"NO_AT_BRIDGE", "1"}});
            std::vector<Look> looks;
            Window w = 0;
            while (Clock::now() - start < std::chrono::duration<double>(WATCH_SECONDS)) {
                if (!w) w = nim::bench::window_titled(d, DefaultRootWindow(d), "Nimbrel");
                if (w) {
                    if (const auto l = look_at(d, w, start)) {
                        looks.push_back(*l);
                        if (l->colours > PAGE_COLOURS) break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            cpu_ms.push_back(tree_cpu_ms(pid));
            ::kill(pid, SIGTERM);
            if (nim::test::ForkedCompanion::wait_exit(pid, 30) == -1) ::kill(pid, SIGKILL);
            if (looks.empty() || looks.back().colours <= PAGE_COLOURS) {
                XCloseDisplay(d);
                return state.SkipWithError("the page never drew");
            }
            const Look& last = looks.back();
            content_ms.push_back(last.ms);
            bool grounded = false;
            for (const Look& l : looks) {
                if (l.width != last.width || l.height != last.height) {
                    ++off_size;
                    continue;
                }
                if (l.ground >= GROUND_SHARE && !grounded) {
                    ground_ms.push_back(l.ms);
                    grounded = true;
                }
                if (l.ground < GROUND_SHARE && l.colours <= PAGE_COLOURS) ++off_ground;
            }
            if (!grounded) ground_ms.push_back(last.ms);
        }
    }
    XCloseDisplay(d);
    state.counters["ground_ms"] = median(ground_ms);
    state.counters["content_ms"] = median(content_ms);
    state.counters["cpu_ms"] = median(cpu_ms);
    state.counters["off_size_looks"] = off_size;
    state.counters["off_ground_looks"] = off_ground;
}

void bare(benchmark::State& state) { start_main_window(state, false); }
void openbox(benchmark::State& state) { start_main_window(state, true); }

}  // namespace

BENCHMARK(bare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(openbox)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
