// Pop-ups over the game, one at a time, and the app toggles: Start with Windows, restart
// into a ready update, and the chat log chosen by hand.
#include "pc_ui.hpp"

#include "companion_swap.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "pc_updates.hpp"
#include "win_startup.hpp"
#include "win_system.hpp"

#include <cstdio>
#include <system_error>

namespace nim {
namespace {

std::string short_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

void UiApp::notify(const std::string& title, const std::string& body) {
    try {
        auto [t, b] = plain_toast(title, body);
        log_line("Pop-up: " + t + ": " + b);
        const double seconds = t == WRAP_UP_TITLE ? WRAP_UP_SECONDS : TOAST_SECONDS;
        _toasts.put({std::move(t), std::move(b), seconds});
    } catch (...) {
    }
}

void UiApp::sleep(double seconds) {
    if (options_.sleep) {
        options_.sleep(seconds);
    } else {
        stop_.wait(seconds);
    }
}

void UiApp::_toast_loop() {
    // the size the window had when it was last placed on screen; none while it is parked
    std::optional<std::pair<int, int>> on_screen;
    // Withdrawn behind the web view's back, a window may come back undrawn: where parking
    // withdraws, the web view hides and shows it as well.
    const auto park = [&](WindowHandle handle) {
        const auto [w, h] = *on_screen;
        windows_->place_window(handle, OFF_SCREEN, OFF_SCREEN, w, h, {.topmost = false, .activate = false, .show = false});
        if (windows_->parking_withdraws()) toast->hide();
        on_screen.reset();
    };
    while (!quitting) {
        const auto next = _toasts.get(EVENT_WAIT_SECONDS);
        if (!next) continue;
        // a pop-up raised while the app starts waits until the window is parked
        while (!quitting && !_toast_parked.wait(EVENT_WAIT_SECONDS)) {
        }
        if (quitting) break;
        const auto& [title, body, seconds] = *next;
        const auto handle = _hwnd(toast);
        if (!handle || !windows_) continue;
        try {
            if (!voice.playing_here()) {
                if (on_screen) park(*handle);
                log_line("Pop-up not shown (WoW isn't in front): " + title);
                continue;
            }
            toast->evaluate_js("window.nim && nim.showToast(" + dump_json(Json(title)) + ", " + dump_json(Json(body)) +
                               ")");
            const screen_info screen = windows_->screen_of();
            const double scale = screen.scale * toast_scale();
            const int width = static_cast<int>(TOAST_SIZE.width * scale);
            const int height = static_cast<int>(TOAST_SIZE.height * scale);
            const int margin = static_cast<int>(TOAST_MARGIN * scale);
            const int x = screen.work.right - width - margin, y = screen.work.bottom - height - margin;
            if (!on_screen && windows_->parking_withdraws()) {
                // placed while hidden, so it maps where it belongs; the place is held after
                toast->hide();
                windows_->place_window(*handle, x, y, width, height, {.topmost = true, .activate = false, .show = false});
                toast->show();
            }
            windows_->place_window(*handle, x, y, width, height, {.topmost = true, .activate = false, .show = true});
            if (windows_->parking_withdraws() && !windows_->is_visible(*handle)) {
                // first parked behind the web view's back, it can still count as shown there
                // and undo the map: shown through it once more
                toast->hide();
                toast->show();
                windows_->place_window(*handle, x, y, width, height, {.topmost = true, .activate = false, .show = true});
            }
            on_screen = std::pair{width, height};
            const double placed = monotonic();
            log_line("Pop-up shown for " + short_seconds(seconds) + " s: " + title);
            sleep(seconds);
            // one waiting replaces the text at once, without the window leaving the screen
            if (_toasts.size() == 0) park(*handle);
            char gone[64];
            std::snprintf(gone, sizeof gone, "%.1f", monotonic() - placed);
            log_line("Pop-up gone after " + std::string(gone) + " s: " + title);
        } catch (const std::exception& e) {
            log_line(std::string("Pop-up failed: ") + e.what());
        }
    }
}

bool UiApp::start_hidden() {
    const Json v = settings.get("start_hidden");
    return v.is_boolean() ? v.get<bool>() : true;
}

bool UiApp::autostart() {
    try {
        return start_with_windows_enabled();
    } catch (...) {
        return false;
    }
}

fs::path UiApp::executable() const { return options_.executable ? *options_.executable : program_file(); }

bool UiApp::set_autostart(bool on, bool hidden) {
    try {
        set_start_with_windows(executable(), on, hidden);
        return true;
    } catch (const std::system_error& e) {
        log_line(std::string("Could not change Start with Windows: ") + e.what());
        notify("Couldn't change Start with Windows", "Try again in a moment.");
        return false;
    }
}

bool UiApp::restart_to_update() {
    const auto ready = web_updates ? web_updates->ready_update() : std::nullopt;
    if (!ready) return false;
    if (!options_.packaged) {
        log_line("Running from source; the update is at " + ready->path.string());
        notify("Update ready", "This copy runs from source, so it can't swap itself.");
        return false;
    }
    bool started_copy = false;
    try {
        const fs::path target = install_update(executable(), ready->path);
        std::error_code ec;
        // a file that went away can't be started, whatever the platform's call would say
        if (fs::is_regular_file(target, ec)) {
            const std::vector<std::string> args{AFTER_UPDATE_ARG};
            if (options_.start_copy) {
                started_copy = options_.start_copy(target, args);
            } else {
                started_copy = make_win_system()->start_copy(target, args);
            }
        }
    } catch (const std::exception& e) {
        log_line(std::string("Update not started: ") + e.what());
    }
    if (!started_copy) {
        notify("Update not started", "It is used the next time Nimbrel starts.");
        return false;
    }
    events.put("quit");
    return true;
}

bool UiApp::choose_log() {
    if (!main) return false;
    std::vector<fs::path> chosen;
    try {
        chosen = main->open_file_dialog(LOG_FILTER);
    } catch (const std::exception& e) {
        log_line(std::string("File dialog failed: ") + e.what());
        return false;
    }
    if (chosen.empty()) return false;
    settings.set("log_path", chosen.front().string());
    return true;
}

}  // namespace nim
