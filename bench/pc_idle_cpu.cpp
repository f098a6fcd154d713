// The app at rest: the built NimbrelCompanion on a private Xvfb display, first-run setup
// done and nothing happening, its CPU time and that of its page processes sampled over 30 s,
// first with the main window on screen, then with it unmapped. Counters: app_percent,
// pages_percent and total_percent, each in percent of one core; then one per child process
// ("proc_" + its name + "_" + its rank among those of its name, by process id) and one per busy thread of the app
// ("thread_" + its name), to show where the time goes.
#include <benchmark/benchmark.h>

#include "companion/app/forked_companion_linux.hpp"
#include "nim_files.hpp"
#include "x11_windows.hpp"
#include "xvfb_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr double SAMPLE_SECONDS = 30.0;

// utime + stime in clock ticks, and the parent, of one process; none once it is gone.
struct Times {
    long long ticks = 0;
    long long parent = 0;
};
std::optional<Times> times_of(long long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');  // the name may hold blanks and brackets
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    Times t;
    for (int i = 3; rest >> field; ++i) {
        if (i == 4) t.parent = std::stoll(field);
        if (i == 14 || i == 15) t.ticks += std::stoll(field);
        if (i == 15) return t;
    }
    return std::nullopt;
}

// The name a process or thread gives itself (its comm), blanks made '_'.
std::string comm_of(const std::string& dir) {
    std::ifstream in(dir + "/comm");
    std::string name;
    std::getline(in, name);
    for (char& c : name) if (c == ' ') c = '_';
    return name.empty() ? "?" : name;
}

// CPU ticks of each thread of one process, by thread name (threads of one name summed).
std::map<std::string, long long> thread_ticks(long long pid) {
    std::map<std::string, long long> out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(task, ec)) {
        const std::string tid = entry.path().filename().string();
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long long ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stoll(field);
        out[comm_of(entry.path().string())] += ticks;
    }
    return out;
}

// The app and every process below it, by pid.
std::map<long long, long long> tree_ticks(long long root) {
    std::map<long long, Times> all;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (const auto t = times_of(std::stoll(name))) all[std::stoll(name)] = *t;
    }
    std::map<long long, long long> out;
    for (const auto& [pid, t] : all) {
        for (long long at = pid; at > 1;) {
            if (at == root) {
                out[pid] = t.ticks;
                break;
            }
            const auto up = all.find(at);
            if (up == all.end()) break;
            at = up->second.parent;
        }
    }
    return out;
}

void sample(benchmark::State& state, pid_t app) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (auto _ : state) {
        const auto before = tree_ticks(app);
        const auto threads_before = thread_ticks(app);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(SAMPLE_SECONDS));
        const auto after = tree_ticks(app);
        const auto threads_after = thread_ticks(app);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long long own = 0, pages = 0;
        std::map<std::string, long long> by_name;
        std::map<std::string, int> started;
        for (const auto& [pid, ticks] : after) {
            const auto was = before.find(pid);
            const long long used = ticks - (was == before.end() ? 0 : was->second);
            (pid == app ? own : pages) += used;
            if (pid == app) continue;
            // the page processes one by one, in the order they started (main window first)
            const std::string name = "proc_" + comm_of("/proc/" + std::to_string(pid));
            by_name[name + "_" + std::to_string(++started[name])] = used;
        }
        for (const auto& [name, ticks] : threads_after) {
            const auto was = threads_before.find(name);
            by_name["thread_" + name] += ticks - (was == threads_before.end() ? 0 : was->second);
        }
        for (const auto& [name, used] : by_name)
            if (used > 0 || name.starts_with("proc_")) state.counters[name] = used / tick / seconds * 100.0;
        state.counters["app_percent"] = own / tick / seconds * 100.0;
        state.counters["pages_percent"] = pages / tick / seconds * 100.0;
        state.counters["total_percent"] = (own + pages) / tick / seconds * 100.0;
    }
}

void idle_app(benchmark::State& state, bool hidden) {
    nim::test::XvfbDisplay display;
    if (display.name().empty()) return state.SkipWithError("no Xvfb");
    nim::test::TempDir home;
    fs::create_directories(home / "Nimbrel");
    nim::write_file_atomic(home / "Nimbrel" / "companion.json",
                           R"({"setup_step": "done", "deck_link": false, "voice_enabled": false})");
    nim::write_file_atomic(home / "Nimbrel" / "privacy.json",
                           R"({"notice_version": "1.4", "read": true, "age": "16_or_older", "answered_at": "2026-12-01",)"
                           R"( "licence_version": "1.0", "chat_log": false, "chat_log_changed_at": 0.0, "chat_log_announced": false})");
    nim::test::ForkedCompanion run(home.path(), nim::test::free_tcp_port());
    const pid_t app = run.spawn({}, home / "out.log", {}, {{"DISPLAY", display.name()}, {"NO_AT_BRIDGE", "1"}});
    Display* d = XOpenDisplay(display.name().c_str());
    // a window that goes while the tree is walked is no reason to end the run
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window main = 0;
    for (int i = 0; i < 600 && !main; ++i) {
        main = nim::bench::window_titled(d, DefaultRootWindow(d), "Nimbrel");
        if (!main) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!main) {
        ::kill(app, SIGKILL);
        XCloseDisplay(d);
        return state.SkipWithError("the main window never came");
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));  // the pages loaded, the start's work done
    if (hidden) {
        XUnmapWindow(d, main);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    sample(state, app);
    ::kill(app, SIGTERM);
    if (nim::test::ForkedCompanion::wait_exit(app, 30) == -1) ::kill(app, SIGKILL);
    XCloseDisplay(d);
}

void main_window_open(benchmark::State& state) { idle_app(state, false); }
void main_window_hidden(benchmark::State& state) { idle_app(state, true); }

}  // namespace

BENCHMARK(main_window_open)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(main_window_hidden)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
