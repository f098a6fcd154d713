#include "companion_app.hpp"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <thread>

int main(int argc, char** argv) {
    // Ctrl+C and a polite kill end the app like "quit" from the tray: the signals are
    // taken by one thread that puts "quit" on the app event queue.
    static nim::EventQueue events;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) == 0) events.put("quit");
    }).detach();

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
