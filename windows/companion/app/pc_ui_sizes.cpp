// Page sizes and the scales made of them, the main window across screens with other
// scaling, the pages' preferences, and the first-run setup steps.
#include "pc_ui.hpp"

#include "nim_log.hpp"
#include "nim_privacy.hpp"

#include <algorithm>
#include <cmath>

namespace nim {

// Reads and writes the page sizes kept in the "ui" settings object, turns them into panel and
// toast scales, rescales the main window when its screen's scaling changes, and moves the
// first-run setup from step to step. A size change goes through change_size, which clamps and
// stores it with set_pref and then resizes an open panel. The setup answers end in set_setup_step,
// which updates the step in memory and in the settings. Some methods call another that takes _lock
// while already holding it, so that lock has to be recursive.
void UiApp::set_pref(const std::string& key, const Json& value) {
    std::lock_guard lock(_lock);
    Json ui = settings.get("ui");
    if (!ui.is_object()) ui = Json::object();
    ui[key] = value;
    settings.set("ui", std::move(ui));
}

double UiApp::size(const std::string& kind) {
    const Json ui = settings.get("ui");
    if (!ui.is_object()) return 1.0;
    const auto it = ui.find(kind + "_size");
    return it == ui.end() ? 1.0 : clamp_size(*it);
}

// An unknown kind returns 1.0 and stores nothing. The lock spans both the read and the write, so
// two quick changes can't start from the same old size and lose a notch.
double UiApp::change_size(const std::string& kind, long long step) {
    if (std::find(SIZE_KINDS.begin(), SIZE_KINDS.end(), kind) == SIZE_KINDS.end()) return 1.0;
    double next = 1.0;
    {
        std::lock_guard lock(_lock);
        // one notch at a time, whatever the page asks
        const double notch = static_cast<double>(std::clamp<long long>(step, -1, 1));
        next = clamp_size(Json(size(kind) + SIZE_STEP * notch));
        set_pref(kind + "_size", next);
    }
    // outside _lock: the panel's lock comes first
    if (kind != "window" && _panel_open) _resize_open_panel();
    return next;
}

double UiApp::panel_scale(const std::string& mode) {
    if (mode == "keyboard") return size("panel") * KEYBOARD_PANEL_SCALE;
    return size("panelpad") * CONTROLLER_PANEL_SCALE;
}

std::string UiApp::panel_mode_for(const std::string& mode) const {
    // a handheld's back buttons often send a key such as F13: still a controller player
    return handheld ? "controller" : mode;
}

double UiApp::toast_scale() {
    if (handheld || voice.last_source.get() == std::optional<std::string>("controller"))
        return size("panelpad") * CONTROLLER_TOAST_SCALE * TOAST_SCALE;
    return size("panel") * TOAST_SCALE;
}

// Compares the window with the scale and size recorded by the last call: 800 x 600 recorded at
// scale 1.0 becomes 1200 x 900 at 1.5. The first call has nothing to compare with and only
// records.
void UiApp::_follow_screen_scale() {
    const auto handle = _hwnd(main);
    if (!handle || !windows_ || !windows_->is_visible(*handle)) return;
    const double scale = windows_->screen_of(*handle).scale;
    const auto rect = windows_->window_rect(*handle);
    if (!rect) return;
    const auto previous = _main_scale.get();
    _main_scale.set(std::tuple{scale, rect->width(), rect->height()});
    if (!previous) return;
    const auto [old_scale, old_width, old_height] = *previous;
    if (std::fabs(scale - old_scale) < 0.01) return;
    // resized together with the move: the new size stays
    if (std::abs(rect->width() - old_width) > 4 || std::abs(rect->height() - old_height) > 4) return;
    const double ratio = scale / old_scale;
    const int width = static_cast<int>(old_width * ratio);
    const int height = static_cast<int>(old_height * ratio);
    windows_->place_window(*handle, rect->left, rect->top, width, height,
                           {.topmost = false, .activate = false, .show = true});
    // Without this, a further scale change would compare 1200 with the old 800 and take it for a
    // resize by hand.
    _main_scale.set(std::tuple{scale, width, height});
}

// A valid stored step wins. Otherwise the step is derived, and a check that throws counts as not
// done, so a setup page is shown rather than skipped.
std::string UiApp::_initial_setup_step() {
    const Json stored = settings.get("setup_step");
    if (stored.is_string() && is_setup_step(stored.get<std::string>())) return stored.get<std::string>();
    bool privacy_done = false;
    try {
        privacy_done = !privacy::needs_screen();
    } catch (...) {
        privacy_done = false;
    }
    bool ready = false;
    if (privacy_done) {
        try {
            ready = voice.fast_installed() || settings.deck_info().has_value();
        } catch (...) {
            ready = false;
        }
    }
    const std::string step = ready ? "done" : privacy_done ? "where" : "privacy";
    try {
        settings.set("setup_step", step);
    } catch (const std::exception& e) {
        log_line(std::string("Could not store the setup step: ") + e.what());
    }
    return step;
}

void UiApp::set_setup_step(const std::string& step) {
    if (!is_setup_step(step)) return;
    std::lock_guard lock(_lock);
    _setup_step.set(step);
    settings.set("setup_step", step);
}

void UiApp::after_privacy() {
    std::lock_guard lock(_lock);
    // Any later step stays as it is, so passing the privacy page again doesn't send setup back.
    if (_setup_step.get() == "privacy") set_setup_step("where");
}

bool UiApp::setup_where(const std::string& choice) {
    settings.set("plays_on", choice);
    if (choice == "deck" || choice == "both") {
        try {
            server.set_deck_link(true);
        } catch (const std::exception& e) {
            log_line(std::string("Switching the Steam Deck link on failed: ") + e.what());
        }
    }
    if (choice == "deck") {
        // streaming only: no speech models and no push-to-talk on this PC
        voice.set_enabled(false);
        set_setup_step("done");
    } else {
        // "both" lands here too: the link is on, and this PC still needs its speech models.
        set_setup_step("models");
    }
    return true;
}

bool UiApp::setup_models(const std::vector<std::string>& models, bool gpu_pack) {
    voice.setup(models, gpu_pack, _pc.get());
    voice.set_enabled(true);
    // Last, so an exception from the calls above leaves setup on its current step.
    set_setup_step("ptt");
    return true;
}

}  // namespace nim
