// The console's control events come to a routine the system calls on a thread of its own.
// A windowed program gets no logoff or shutdown event there once it has loaded user32, so
// the session's end comes as WM_QUERYENDSESSION and WM_ENDSESSION to a hidden window. That
// window is a top-level one, never shown: a message-only window is not told.
#include "win_quit.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace nim {

struct QuitWatch::State {
    std::function<void()> on_quit;
    double wait_seconds = QUIT_WAIT_SECONDS;
    std::mutex mutex;
    std::condition_variable ended_changed;
    bool ended = false;  // under mutex
    HWND window = nullptr;
    std::thread pump;

    void quit() {
        if (on_quit) on_quit();
    }
    // The system ends the process once this returns, so the app gets its moment to quit.
    void quit_and_wait() {
        quit();
        std::unique_lock lock(mutex);
        ended_changed.wait_for(lock, std::chrono::duration<double>(wait_seconds), [this] { return ended; });
    }
};

namespace {

constexpr const wchar_t* SESSION_WINDOW_CLASS = L"NimbrelSessionEnd";

std::mutex watch_mutex;
std::shared_ptr<QuitWatch::State> current_watch;  // under watch_mutex

std::shared_ptr<QuitWatch::State> watch_now() {
    std::lock_guard lock(watch_mutex);
    return current_watch;
}

BOOL WINAPI console_routine(DWORD event) { return quit_watch_console_event(event) ? TRUE : FALSE; }

LRESULT CALLBACK session_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* state = reinterpret_cast<QuitWatch::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;  // the player's wish stands; the quit comes with the end itself
    case WM_ENDSESSION:
        if (wparam && state) state->quit_and_wait();
        return 0;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

// The hidden window and its message loop, on the thread that owns it.
void run_session_window(QuitWatch::State* state, std::promise<HWND>& made) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = session_window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = SESSION_WINDOW_CLASS;
    RegisterClassExW(&wc);  // a second watch finds the class already there
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, SESSION_WINDOW_CLASS, L"Nimbrel", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, nullptr);
    if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    made.set_value(window);
    if (!window) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

}  // namespace

bool quit_watch_console_event(unsigned long event) {
    const auto state = watch_now();
    if (!state) return false;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        state->quit();
        return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        state->quit_and_wait();
        return true;
    default:
        return false;
    }
}

QuitWatch::QuitWatch(std::function<void()> on_quit, QuitWatchOptions options) : state_(std::make_shared<State>()) {
    state_->on_quit = std::move(on_quit);
    state_->wait_seconds = options.wait_seconds;
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    state_->pump = std::thread([state = state_.get(), made = std::move(made)]() mutable {
        run_session_window(state, made);
    });
    state_->window = window.get();
    {
        std::lock_guard lock(watch_mutex);
        current_watch = state_;
    }
    SetConsoleCtrlHandler(console_routine, TRUE);
}

QuitWatch::~QuitWatch() {
    SetConsoleCtrlHandler(console_routine, FALSE);
    {
        std::lock_guard lock(watch_mutex);
        if (current_watch == state_) current_watch.reset();
    }
    app_ended();
    if (state_->window) PostMessageW(state_->window, WM_CLOSE, 0, 0);
    if (state_->pump.joinable()) state_->pump.join();
}

void QuitWatch::app_ended() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
    }
    state_->ended_changed.notify_all();
}

std::intptr_t QuitWatch::session_window() const { return reinterpret_cast<std::intptr_t>(state_->window); }

}  // namespace nim
