// The side panel's slide on this machine's X11 body: each step asks for the screen and
// places the panel (six steps 15 ms apart in the app; back to back here). Xvfb is started
// here, on a display of its own.
#include <benchmark/benchmark.h>

#include "nim_process.hpp"
#include "test_support.hpp"
#include "win_windows.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>

namespace {

void slide_step(benchmark::State& state) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
        state.SkipWithError("no Xvfb");
        return;
    }
    nim::ProcessOptions o;
    o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"};
    nim::ChildProcess server(o);
    const auto line = server.read_line(20.0);
    if (!line || line->empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const std::string display = ":" + *line;
    nim::test::ScopedEnv env("DISPLAY", display);
    Display* dpy = XOpenDisplay(display.c_str());
    const Window panel = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 1920, 0, 420, 1080, 0, 0, 0);
    XSync(dpy, False);
    {
        nim::WinWindows windows;
        const auto handle = static_cast<nim::WindowHandle>(panel);
        double total = 0;
        int step = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const nim::screen_info screen = windows.screen_of(handle);
            const int x = screen.work.right - 420 * (step % 6 + 1) / 6;
            windows.place_window(handle, x, screen.work.top, 420, screen.work.height(), {.topmost = true});
            total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            ++step;
        }
        state.counters["place_us"] = total / static_cast<double>(state.iterations());
    }
    XCloseDisplay(dpy);
    server.terminate();
    server.wait(5.0);
}
BENCHMARK(slide_step)->Iterations(600);

}  // namespace
