#pragma once
// Quitting from outside the app, into the same "quit" event as the tray's Quit: here SIGINT
// and SIGTERM; on Windows the console's control events (Ctrl+C, Ctrl+Break, the console
// closed, logoff, shutdown) and the session's end, told to a hidden window. The system ends
// the process soon after the console closes or the session ends, so those wait a little for
// the app's own quit.
#include <cstdint>
#include <functional>
#include <memory>

namespace nim {

// Within the five seconds Windows gives a closing console or an ending session.
inline constexpr double QUIT_WAIT_SECONDS = 4.0;

struct QuitWatchOptions {
    // How long a closing console or an ending session waits for app_ended.
    double wait_seconds = QUIT_WAIT_SECONDS;
};

// One at a time per process.
class QuitWatch {
public:
    // on_quit runs on a thread of the watch's own (or the system's), once per request.
    explicit QuitWatch(std::function<void()> on_quit, QuitWatchOptions options = {});
    ~QuitWatch();  // stops watching; counts as the app's end
    QuitWatch(const QuitWatch&) = delete;
    QuitWatch& operator=(const QuitWatch&) = delete;

    // The app has quit: a closing console or an ending session lets the system go on.
    void app_ended();

    // The hidden window that is told of the session's end (its HWND); 0 where there is none.
    std::intptr_t session_window() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Windows only: the console control routine as the system calls it, with the event's code.
bool quit_watch_console_event(unsigned long event);

}  // namespace nim
