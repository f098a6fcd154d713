// The side panel: opening and closing with their slide from the right edge of the screen
// the game is on, the resize of an open panel, and the input thread that watches the
// side-panel combination and turns controller buttons and mouse button 4 into page moves.
#include "pc_ui.hpp"

#include "nim_log.hpp"
#include "win_input.hpp"

#include <chrono>
#include <thread>

namespace nim {
namespace {

constexpr int SLIDE_IN_STEPS = 6;
constexpr int SLIDE_OUT_STEPS = 4;
constexpr double SLIDE_PAUSE_SECONDS = 0.015;
constexpr double PAGE_CALL_SECONDS = 1.0;
constexpr KeyCode MOUSE_BACK_KEY = 5;  // mouse button 4

// The navigation buttons held now; a failed read holds nothing.
PadBits nav_buttons_now() {
    try {
        return gamepad_nav_state();
    } catch (...) {
        return 0;
    }
}

bool mouse_back_down() {
    try {
        return key_down(MOUSE_BACK_KEY);
    } catch (...) {
        return false;
    }
}

// Runs a script in a page that must not throw into the window shell.
void tell_page(const std::shared_ptr<WebWindow>& window, const std::string& script) {
    if (!window) return;
    try {
        window->evaluate_js(script);
    } catch (...) {
    }
}

}  // namespace

void UiApp::slide_pause() {
    if (options_.slide_pause) {
        options_.slide_pause(SLIDE_PAUSE_SECONDS);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(SLIDE_PAUSE_SECONDS));
    }
}

void UiApp::_page_call(const std::shared_ptr<WebWindow>& window, const std::string& script) {
    if (!window) return;
    // the script's own failure comes back as text; no answer at all (a busy or closing
    // page) is no failure
    const auto answer = window->evaluate_js_result(
        "(() => { try { " + script + "; return 'ok'; } catch (e) { return 'failed: ' + e; } })()", PAGE_CALL_SECONDS);
    if (answer && answer->is_string() && answer->get<std::string>() != "ok")
        throw std::runtime_error("the page's script " + answer->get<std::string>());
}

void UiApp::toggle_panel(bool force_open, const std::string& mode) {
    if (_panel_open) {
        if (!force_open) close_panel();
        return;
    }
    open_panel(mode);
}

void UiApp::open_panel(const std::string& asked_mode) {
    std::lock_guard lock(_panel_lock);
    const std::string mode = panel_mode_for(asked_mode);
    if (_panel_open || !panel) return;
    const auto handle = _hwnd(panel);
    if (!handle || !windows_) {
        log_line("Side panel not ready");
        return;
    }
    const auto front = windows_->foreground_window();
    const bool ours = front && (front == _hwnd(main) || front == _hwnd(toast));
    _panel_previous = ours ? std::nullopt : front;
    // the whole monitor, so the panel covers the taskbar's height too
    const Rect m = windows_->screen_of(front).screen;
    _panel_mode = mode;
    const int width = panel_width(m, panel_scale(mode));
    const int height = m.height();
    tell_page(panel, "window.nim && nim.panelOpened(" + dump_json(Json(mode)) + ")");
    for (int k = 1; k <= SLIDE_IN_STEPS; ++k) {
        windows_->place_window(*handle, m.right - width * k / SLIDE_IN_STEPS, m.top, width, height,
                               {.topmost = true, .activate = false, .show = true});
        slide_pause();
    }
    windows_->bring_to_front(*handle);
    _panel_open = true;
    log_line("Side panel opened (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    // the buttons of the panel combination, still held, press nothing on the page
    const PadBits held = nav_buttons_now();
    _navigator.with([&](PadNavigator& n) { n.reset(held); });
}

void UiApp::close_panel(bool give_back) {
    std::lock_guard lock(_panel_lock);
    if (!_panel_open) return;
    _panel_open = false;
    {
        std::lock_guard shell_lock(_lock);
        if (_editing.erase("panel")) voice.editing = choosing();
    }
    const auto handle = _hwnd(panel);
    if (handle && windows_) {
        if (const auto r = windows_->window_rect(*handle)) {
            for (int k = 1; k <= SLIDE_OUT_STEPS; ++k) {
                windows_->place_window(*handle, r->left + r->width() * k / SLIDE_OUT_STEPS, r->top, r->width(),
                                       r->height(), {.topmost = true, .activate = false, .show = true});
                slide_pause();
            }
        }
        windows_->place_window(*handle, OFF_SCREEN, OFF_SCREEN, PANEL_SIZE.width, PANEL_SIZE.height,
                               {.topmost = false, .activate = false, .show = false});
    }
    tell_page(panel, "window.nim && nim.panelClosed()");
    if (give_back && _panel_previous && windows_) {
        try {
            windows_->set_foreground_window(_panel_previous);
        } catch (...) {
        }
    }
    _panel_previous.reset();
}

void UiApp::_resize_open_panel() {
    std::lock_guard lock(_panel_lock);
    // a panel closed meanwhile stays parked
    if (!_panel_open || !windows_) return;
    const auto handle = _hwnd(panel);
    if (!handle || !windows_->window_rect(*handle)) return;
    const Rect m = windows_->screen_of(*handle).screen;
    const int width = panel_width(m, panel_scale(_panel_mode));
    windows_->place_window(*handle, m.right - width, m.top, width, m.height(),
                           {.topmost = true, .activate = false, .show = true});
}

void UiApp::_nudge_panel() {
    if (!_panel_open) {
        _panel_mark.reset();
        return;
    }
    const auto engine = voice.engine();
    const Json mark = Json::array({voice.recording.load(), engine ? Json(engine->test_result_id.load()) : Json(),
                                   engine && engine->_test_busy.load()});
    if (_panel_mark == mark) return;
    _panel_mark = mark;
    _page_call(panel, "window.nim && nim.refresh && nim.refresh()");
}

void UiApp::_input_loop() {
    // While nothing is held and nothing is up, the thread sleeps until the display tells of a
    // press; a press thus reaches the tick at once instead of at the next 20 ms.
    InputRhythm rhythm(INPUT_POLL_SECONDS, INPUT_IDLE_SECONDS, INPUT_LIVELY_SECONDS);
    while (!quitting) {
        if (rhythm.wait(stop_, monotonic())) break;
        try {
            if (_input_tick()) rhythm.lively(monotonic());
        } catch (const std::exception& e) {
            log_line(std::string("Controller input failed: ") + e.what());
            if (stop_.wait(1.0)) break;
        }
    }
}

bool UiApp::_input_tick() {
    // 1. the ask pop-up's answer keys, or a controller capture, own the buttons meanwhile
    if (_pair.get() || _controller_capture_waits()) {
        const PadBits held = nav_buttons_now();
        _navigator.with([&](PadNavigator& n) { n.reset(held); });
        return true;
    }
    // 2.
    const PadBits pad = gamepad_nav_state();
    const double now = monotonic();
    bool held = pad != 0;

    // 3. the side-panel combination
    if (const auto opener = _opener.load(); opener && !opener->empty()) {
        KeySet codes = opener->keyboard().keys();
        codes.insert(opener->controller().keys().begin(), opener->controller().keys().end());
        const KeySet keys = codes.empty() ? KeySet{} : fold_keys(held_keys(codes));
        held = held || !keys.empty();
        if (opener->feed(now, keys, pad) == "toggle") {
            const auto engine = voice.engine();
            std::optional<std::string> reason;
            if (choosing()) {
                reason = "a combination is being chosen";
            } else if (voice.recording || (engine && (engine->_test_busy || engine->_report_busy))) {
                reason = "push-to-talk is recording";
            } else if (_panel_open && opener->menu_button(opener->source())) {
                reason = "it's a button the pages use, so it doesn't close the panel";
            }
            if (reason) {
                log_line("Side panel button ignored: " + *reason);
            } else if (!_panel_open && !voice.playing_here()) {
                log_line("Side panel not opened: WoW isn't the active window");
                return true;
            } else {
                const std::string source(opener->source().value_or(CONTROLLER));
                log_line("Side panel button pressed (" + source + ")");
                voice.last_used.set("pc");
                toggle_panel(false, source);
                _mouse_back.reset(mouse_back_down());
                return true;
            }
        }
    }

    // 4. the panel belongs over the game or this app
    if (_panel_open && !voice.playing_here()) {
        log_line("Side panel closed: another window came to the front");
        close_panel(false);
        return true;
    }
    // 5.
    _nudge_panel();

    // 6. where page moves go
    std::shared_ptr<WebWindow> target;
    if (_panel_open) {
        target = panel;
    } else if (const auto main_handle = _hwnd(main); main_handle && windows_ && windows_->foreground_window() == main_handle) {
        target = main;
    }

    // 7. buttons held for talking move nothing
    bool talking = voice.recording;
    if (!talking) {
        const Combo ptt_pad = voice.controller_combo();
        talking = ptt_pad.keys().empty() && ptt_pad.pad() != 0 && (pad & ptt_pad.pad()) == ptt_pad.pad();
    }

    // 8. mouse button 4
    bool capturing = false;
    {
        std::lock_guard lock(_lock);
        capturing = _capture.has_value();
    }
    const bool back_down = mouse_back_down();
    held = held || back_down;
    if (!target || capturing) {
        _mouse_back.reset(back_down);
    } else if (_mouse_back.feed(back_down)) {
        _page_call(target, "window.nim && nim.nav('back', 'mouse')");
    }

    // 9. the controller's moves
    std::vector<std::string> moves;
    _navigator.with([&](PadNavigator& n) {
        if (!target || talking) {
            n.reset(pad);
        } else {
            moves = n.feed(now, pad);
        }
    });
    for (const std::string& move : moves) _page_call(target, "window.nim && nim.nav(" + dump_json(Json(move)) + ")");
    return held || _panel_open;
}

}  // namespace nim
