#include "companion_app.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// GTK, GLib, fontconfig and WebKit keep allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
#endif

namespace {

int quit_pipe[2] = {-1, -1};

// Only an async-signal-safe write here; the quit itself happens on the reading thread.
extern "C" void on_quit_signal(int) {
    const char byte = 'q';
    [[maybe_unused]] const auto n = ::write(quit_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Ctrl+C and a polite kill end the app like "quit" from the tray. A handler rather than a
    // blocked mask: the window layer's libraries start threads of their own that would
    // otherwise take the signal and end the process at once.
    static nim::EventQueue events;
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(quit_pipe, O_CLOEXEC) == 0) {
        struct sigaction action {};
        action.sa_handler = on_quit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        std::thread([] {
            char byte = 0;
            while (true) {
                const auto n = ::read(quit_pipe[0], &byte, 1);
                if (n == 1) {
                    events.put("quit");
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    return;
                }
            }
        }).detach();
    }

    auto sys = nim::make_win_system();
    nim::Start start{{argv + 1, argv + argc}, *sys};
    start.events = &events;
    // Lets a developer or a test run copies side by side without touching the real port.
    if (const char* port = std::getenv("NIMBREL_CONTROL_PORT")) {
        const int p = std::atoi(port);
        if (p > 0 && p < 65536) start.control_port = p;
    }
    // The same for the Deck link: loopback only, ports chosen by the system, no broadcasts.
    if (const char* loopback = std::getenv("NIMBREL_LINK_LOOPBACK"); loopback && *loopback) {
        start.link.bind_host = start.link.announce_host = "127.0.0.1";
        start.link.tcp_port = start.link.udp_port = 0;
        start.link.announce = false;
    }
    return nim::companion_main(start);
}
