#include "companion_app.hpp"

#include <csignal>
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
    return nim::companion_main(start);
}
