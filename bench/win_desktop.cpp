// Desktop input on this machine: a 255-byte line typed through XTest into an Xvfb window
// (from the call to the last event flushed), the push-to-talk watch's poll step, and one
// Deck report decoded. Xvfb is started here, on a display of its own.
#include <benchmark/benchmark.h>

#include "nim_process.hpp"
#include "test_support.hpp"
#include "win_desktop.hpp"
#include "win_input.hpp"
#include "win_steam_pads.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace {

struct Xvfb {
    std::unique_ptr<nim::ChildProcess> server;
    std::unique_ptr<nim::test::ScopedEnv> env;
    std::string display;

    Xvfb() {
        if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
        nim::ProcessOptions o;
        o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"};
        server = std::make_unique<nim::ChildProcess>(o);
        const auto line = server->read_line(20.0);
        if (!line || line->empty()) return;
        display = ":" + *line;
        env = std::make_unique<nim::test::ScopedEnv>("DISPLAY", display);
    }
    ~Xvfb() {
        if (server) {
            server->terminate();
            if (!server->wait(5.0)) server->kill();
        }
    }
};

// One server for the program: the input reading keeps its connection while DISPLAY names
// the same server, and a benchmark function runs more than once.
Xvfb& xvfb() {
    static Xvfb server;  // stopped as the program ends
    return server;
}

void type_255(benchmark::State& state) {
    Xvfb& x = xvfb();
    if (x.display.empty()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    Display* dpy = XOpenDisplay(x.display.c_str());
    const Window box = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 300, 100, 0, 0, 0);
    XSelectInput(dpy, box, KeyPressMask);
    XMapWindow(dpy, box);
    XSync(dpy, False);
    XSetInputFocus(dpy, box, RevertToParent, CurrentTime);
    XSync(dpy, False);
    std::string line = "Grüße, naïve café! 漢字かな 😀 ";
    while (line.size() < 255) line += 'a';
    double total_ms = 0;
    {
        nim::WindowsDesktop desktop({}, {}, nim::DesktopBody::screen);
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const auto result = desktop.type_text(line);
            total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (!result.ok) state.SkipWithError(result.error.value_or("").c_str());
            while (XPending(dpy)) {  // drain the box's queue between rounds
                XEvent ev;
                XNextEvent(dpy, &ev);
            }
        }
    }
    state.counters["type_255_ms"] = total_ms / static_cast<double>(state.iterations());
    XDestroyWindow(dpy, box);
    XCloseDisplay(dpy);
}
BENCHMARK(type_255)->Unit(benchmark::kMillisecond)->Iterations(20);

void poll(benchmark::State& state) {
    Xvfb& x = xvfb();
    if (x.display.empty()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const std::initializer_list<nim::KeyCode> combination = {17, 16, 65};
    double total_us = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(nim::held_keys(combination));
        benchmark::DoNotOptimize(nim::gamepad_state());
        total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["poll_us"] = total_us / static_cast<double>(state.iterations());
}
BENCHMARK(poll)->Unit(benchmark::kMicrosecond);

void decode_deck(benchmark::State& state) {
    nim::HidReport report(64, 0);
    report[0] = 1;
    report[2] = nim::DECK_REPORT;
    report[8] = 0x80;  // A held
    double total_ns = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(nim::decode(report));
        total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["decode_ns"] = total_ns / static_cast<double>(state.iterations());
}
BENCHMARK(decode_deck);

}  // namespace
