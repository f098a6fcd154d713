// SIGINT and SIGTERM through a pipe: a handler rather than a blocked mask, since the window
// layer's libraries start threads of their own that would otherwise take the signal and end
// the process at once.
#include "win_quit.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace nim {
namespace {

int quit_signal_pipe[2] = {-1, -1};

constexpr char QUIT_BYTE = 'q';
constexpr char STOP_BYTE = 's';

// Only an async-signal-safe write here; the quit itself happens on the reading thread.
extern "C" void on_quit_signal(int) {
    const int saved = errno;
    const char byte = QUIT_BYTE;
    [[maybe_unused]] const auto n = ::write(quit_signal_pipe[1], &byte, 1);
    errno = saved;
}

// A pipe end never sits where a missing standard stream belongs: the log takes that place.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

}  // namespace

struct QuitWatch::State {
    std::function<void()> on_quit;
    std::thread reader;
    struct sigaction old_int {}, old_term {};
    bool watching = false;
};

QuitWatch::QuitWatch(std::function<void()> on_quit, QuitWatchOptions) : state_(std::make_shared<State>()) {
    state_->on_quit = std::move(on_quit);
    if (::pipe2(quit_signal_pipe, O_CLOEXEC) != 0) return;
    for (int& end : quit_signal_pipe) end = above_standard_streams(end);
    if (quit_signal_pipe[0] < 0 || quit_signal_pipe[1] < 0) {
        for (int& end : quit_signal_pipe)
            if (end >= 0) ::close(end);
        quit_signal_pipe[0] = quit_signal_pipe[1] = -1;
        return;
    }
    state_->reader = std::thread([fd = quit_signal_pipe[0], state = state_.get()] {
        char byte = 0;
        for (;;) {
            const auto n = ::read(fd, &byte, 1);
            if (n == 1 && byte == QUIT_BYTE) {
                if (state->on_quit) state->on_quit();
            } else if (!(n < 0 && errno == EINTR)) {
                return;
            }
        }
    });
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &state_->old_int);
    sigaction(SIGTERM, &action, &state_->old_term);
    state_->watching = true;
}

QuitWatch::~QuitWatch() {
    if (!state_->watching) return;
    sigaction(SIGINT, &state_->old_int, nullptr);
    sigaction(SIGTERM, &state_->old_term, nullptr);
    const char byte = STOP_BYTE;
    [[maybe_unused]] const auto n = ::write(quit_signal_pipe[1], &byte, 1);
    state_->reader.join();
    ::close(quit_signal_pipe[0]);
    ::close(quit_signal_pipe[1]);
    quit_signal_pipe[0] = quit_signal_pipe[1] = -1;
}

// Nothing here ends the process behind the app's back.
void QuitWatch::app_ended() {}

std::intptr_t QuitWatch::session_window() const { return 0; }

}  // namespace nim
