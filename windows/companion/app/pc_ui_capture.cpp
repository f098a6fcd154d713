// Choosing combinations for push-to-talk and for the side-panel button: recording, the
// button grid, the problems that keep a combination from being saved, saving and clearing,
// Hold to open, and the Change… grids that pause push-to-talk while they are open.
#include "pc_ui.hpp"

#include "nim_log.hpp"
#include "nim_text.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

namespace nim {
namespace {

// CONTROLLER_KEY is recorded like a keyboard key but saved in the controller's place.
constexpr std::array<std::string_view, 3> CAPTURE_KINDS = {KEYBOARD, CONTROLLER, UiApp::CONTROLLER_KEY};

bool is_target(const std::string& target) { return target == "ptt" || target == "panel"; }

Json refused(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// A place name as a log line shows it: plain names as they are, anything else quoted, so
// a page can't start a line of its own.
std::string place_for_log(const std::string& where) {
    // Printable ASCII up to 64 characters passes unchanged. A line break, a non-ASCII byte or an
    // empty name goes through repr_cut.
    const bool plain = !where.empty() && where.size() <= 64 &&
                       std::all_of(where.begin(), where.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
    return plain ? where : repr_cut(where);
}

// A key combination clashes with a part of the same key set, buttons with the same mask.
bool clashes(const Combo& combo, const Combo& part) {
    // An unset part clashes with nothing. Beyond that only an exact match counts, so Ctrl+F1 and
    // F1 can live side by side.
    if (part.empty()) return false;
    if (!combo.keys().empty()) return part.keys() == combo.keys();
    return part.keys().empty() && part.pad() == combo.pad();
}

}  // namespace

// Rebuilt from the keys alone, so any buttons in the stored value are dropped.
Combo UiApp::panel_keyboard_part() { return Combo(Combo::from_json(settings.get("panel_keys")).keys()); }

// panel_pad may hold a key instead of buttons, since _save_part stores a CONTROLLER_KEY recording
// there.
Combo UiApp::panel_controller_part() { return controller_part(Combo::from_json(settings.get("panel_pad"))); }

bool UiApp::panel_hold(const std::string& kind) {
    // anything but a stored true reads as the default, off
    const Json v = settings.get(kind == "keyboard" ? "panel_keys_hold" : "panel_pad_hold");
    return v.is_boolean() && v.get<bool>();
}

void UiApp::_rebuild_opener() {
    // under the lock, so the last rebuild stored is one that read the newest settings
    std::lock_guard lock(_lock);
    // The opener is replaced whole rather than changed in place, so every change to a panel
    // setting has to be followed by this call.
    _opener.store(std::make_shared<PressToToggle>(panel_keyboard_part(), panel_controller_part(),
                                                  panel_hold("keyboard"), panel_hold("controller")));
}

Json UiApp::_panel_texts() {
    const auto words = [&](const Combo& part) { return part.empty() ? std::string() : voice.combo_text(part); };
    return Json{{"keyboard", words(panel_keyboard_part())}, {"controller", words(panel_controller_part())}};
}

// True while a recording is open or at least one Change… grid is; voice.editing is set from it.
bool UiApp::choosing() {
    std::lock_guard lock(_lock);
    return _capture.has_value() ||
           std::any_of(_editing.begin(), _editing.end(), [](const auto& place) { return place.second; });
}

// Starting again replaces a capture already open. An unknown target or kind is refused before any
// state changes.
bool UiApp::capture_start(const std::string& target, const std::string& kind) {
    if (!is_target(target) || std::find(CAPTURE_KINDS.begin(), CAPTURE_KINDS.end(), kind) == CAPTURE_KINDS.end())
        return false;
    {
        std::lock_guard lock(_lock);
        _capture = CaptureRecord{target, kind, std::nullopt, std::nullopt};
    }
    voice.editing = true;
    // a button recorded through the controller's own software arrives as a key
    voice.start_recording_choice(kind == CONTROLLER_KEY ? std::string(KEYBOARD) : kind);
    return true;
}

// Besides reporting to the page, this is where a finished recording moves from voice into
// _capture, so capture_save has nothing to save until it has run. _lock is taken before the voice
// lock, here and in _controller_capture_waits; keep that order, or two threads could block each
// other.
Json UiApp::_capture_state() {
    std::lock_guard lock(_lock);
    if (!_capture) return nullptr;
    CaptureRecord& c = *_capture;
    if (!c.combo) {
        std::optional<Combo> result;
        {
            std::lock_guard voice_lock(voice.lock());
            // No recorder but a result means the recording has ended. Resetting it makes sure the
            // result is taken once.
            if (!voice.recorder && voice.recorded) {
                result = *voice.recorded;
                voice.recorded.reset();
            }
        }
        if (result) {
            c.combo = *result;
            // Worked out once, when the result arrives, and kept for capture_save to test.
            c.problem = _combo_problem(c.target, c.kind, *result);
        }
    }
    // A recording that ended without any key or button is "nothing", which differs from
    // "listening", where no result exists yet.
    const std::string phase = !c.combo ? "listening" : c.combo->empty() ? "nothing" : "got";
    return Json{{"target", c.target},
                {"kind", c.kind},
                {"phase", phase},
                {"text", phase == "got" ? voice.combo_text(*c.combo) : std::string()},
                {"problem", c.problem.value_or("")}};
}

// A CONTROLLER_KEY capture does not count, because it waits for a key rather than for controller
// buttons.
bool UiApp::_controller_capture_waits() {
    std::lock_guard lock(_lock);
    if (!_capture || _capture->kind != CONTROLLER || _capture->combo) return false;
    std::lock_guard voice_lock(voice.lock());
    return voice.recorder != nullptr;
}

Json UiApp::capture_save() {
    std::optional<CaptureRecord> c;
    {
        std::lock_guard lock(_lock);
        // Copied so that the saving below runs without _lock held.
        c = _capture;
    }
    if (!c || !c->combo || c->combo->empty() || c->problem) return Json{{"ok", false}};
    _save_part(c->target, c->kind, *c->combo);
    // Also ends the capture after a successful save, which brings voice.editing back in line.
    capture_cancel();
    return Json{{"ok", true}};
}

void UiApp::_save_part(const std::string& target, const std::string& kind, const Combo& combo) {
    // Everything but "keyboard" goes to the controller's place, CONTROLLER_KEY included.
    const std::string part = kind == "keyboard" ? "keyboard" : "controller";
    if (target == "ptt") {
        voice.set_combo(combo, part);
        return;
    }
    settings.set(part == "keyboard" ? "panel_keys" : "panel_pad", combo.to_json());
    _rebuild_opener();
}

void UiApp::capture_cancel() {
    {
        std::lock_guard lock(_lock);
        _capture.reset();
    }
    // Computed after the capture is dropped, so it stays true only if a Change… grid is still
    // open.
    voice.editing = choosing();
    voice.cancel_recording_choice();
    std::lock_guard voice_lock(voice.lock());
    // A result nobody collected would otherwise be taken for that of the next capture.
    voice.recorded.reset();
}

// Returns the text to show the user, or nothing if the combination may be saved.
std::optional<std::string> UiApp::_combo_problem(const std::string& target, const std::string& kind,
                                                 const Combo& combo) {
    if (combo.empty()) return std::nullopt;  // shown as "nothing", never saved
    if (kind == CONTROLLER_KEY || kind == KEYBOARD) {
        if (auto invalid = valid_keyboard_combo(combo.keys())) return invalid;
    }
    if (kind == CONTROLLER_KEY) {
        // A key sent by the controller's software looks the same as the keyboard's own, so the two
        // places of one target may not share it.
        const Combo own = target == "ptt" ? voice.keyboard_combo() : panel_keyboard_part();
        if (!own.empty() && own.keys() == combo.keys()) return "That's already your keyboard key here. Pick something else.";
    }
    // Compared with the other target's two parts only, because one combination can't both talk and
    // open the panel.
    if (target == "panel") {
        for (const Combo& part : {voice.keyboard_combo(), voice.controller_combo()})
            if (clashes(combo, part)) return "That's your push-to-talk. Pick something else.";
    } else {
        for (const Combo& part : {panel_keyboard_part(), panel_controller_part()})
            if (clashes(combo, part)) return "That opens the side panel. Pick something else.";
    }
    return std::nullopt;
}

// Saves straight from the ticked grid, with no recording, but under the same clash rules as a
// recorded combination.
Json UiApp::set_pad_combo(const std::string& target, const Json& bits) {
    if (!is_target(target)) return refused("Tick at least one button.");
    const GridChoice choice = combo_from_grid(bits);
    if (!choice.combo) return refused(choice.problem.value_or("Tick at least one button."));
    if (const auto problem = _combo_problem(target, "controller", *choice.combo)) return refused(*problem);
    _save_part(target, "controller", *choice.combo);
    return Json{{"ok", true}};
}

Json UiApp::clear_combo(const std::string& target, const std::string& kind) {
    if (target == "ptt") {
        // Push-to-talk must keep one of its two parts: clearing the keyboard is refused while no
        // controller combination is set, and the other way round. The side panel may lose both.
        const Combo other = kind == "keyboard" ? voice.controller_combo() : voice.keyboard_combo();
        if (other.empty()) return refused("Keep one. Push-to-talk needs a key or buttons.");
        voice.clear_combo(kind);
        return Json{{"ok", true}};
    }
    // An empty combination is stored, which the part readers take as not set.
    settings.set(kind == "keyboard" ? "panel_keys" : "panel_pad", Combo().to_json());
    _rebuild_opener();
    return Json{{"ok", true}};
}

Json UiApp::set_panel_hold(const std::string& kind, bool on) {
    if (kind != "keyboard" && kind != "controller") return Json{{"ok", false}};
    // Stored as a real boolean, since panel_hold reads anything else as off.
    settings.set(kind == "keyboard" ? "panel_keys_hold" : "panel_pad_hold", on);
    _rebuild_opener();
    log_line("Side panel " + kind + ": Hold to open " + (on ? "on" : "off"));
    return Json{{"ok", true}};
}

// Each place is tracked by name, so closing one grid does not resume push-to-talk while another is
// open.
void UiApp::set_editing(const std::string& where, bool on) {
    std::lock_guard lock(_lock);
    const auto it = _editing.find(where);
    const bool before = it != _editing.end() && it->second;
    // A repeated call with the same state is not logged again; a place not seen before counts as
    // closed.
    if (before != on) log_line(std::string("Change\u2026 ") + (on ? "opened" : "closed") + " (" + place_for_log(where) + ")");
    _editing[where] = on;
    // choosing() locks _lock again while it is held here, so _lock has to be a recursive mutex.
    voice.editing = choosing();
}

// ---- page calls -------------------------------------------------------------------------

std::optional<Json> panel_page_call(UiApp& app, const std::string& method, const Json& args) {
    using namespace page_args;
    using Row = std::function<Json(UiApp&, const Json&)>;
    // Built once, on the first call, and only read afterwards.
    static const std::unordered_map<std::string, Row> rows = {
        {"capture",
         [](UiApp& a, const Json& x) {
             // Read in its own statement because C++ leaves the order of evaluating call arguments
             // open; this way argument 0 is always read first.
             const std::string target = text(x, 0);
             return Json(a.capture_start(target, text(x, 1)));
         }},
        {"capture_save", [](UiApp& a, const Json&) { return a.capture_save(); }},
        {"capture_cancel",
         [](UiApp& a, const Json&) {
             a.capture_cancel();
             return Json(true);
         }},
        {"editing",
         [](UiApp& a, const Json& x) {
             const std::string where = text(x, 0);
             a.set_editing(where, truth(x, 1));
             return Json(true);
         }},
        {"set_panel_hold",
         [](UiApp& a, const Json& x) {
             const std::string kind = text(x, 0);
             return a.set_panel_hold(kind, truth(x, 1));
         }},
        {"clear_combo",
         [](UiApp& a, const Json& x) {
             const std::string target = text(x, 0);
             return a.clear_combo(target, text(x, 1));
         }},
        {"set_pad_combo",
         [](UiApp& a, const Json& x) {
             const std::string target = text(x, 0);
             // A missing second argument is passed on as null, leaving combo_from_grid to judge
             // it.
             return a.set_pad_combo(target, x.is_array() && x.size() > 1 ? x[1] : Json());
         }},
    };
    const auto row = rows.find(method);
    // An empty result means the method is not one of these, which differs from a row that answers
    // false or null.
    if (row == rows.end()) return std::nullopt;
    return row->second(app, args);
}

}  // namespace nim
