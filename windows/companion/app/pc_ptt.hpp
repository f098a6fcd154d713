#pragma once
// Push-to-talk and side-panel combinations, and controller page moves: pure logic fed with
// snapshots of held keys (folded virtual-key codes) and pad bits, and a monotonic clock in
// seconds. No platform call and no thread: the readers and the loops that own these
// objects live elsewhere.
#include "nim_json.hpp"
#include "win_pad_keys.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

// ---- Key codes --------------------------------------------------------------------------


inline constexpr KeyCode VK_SHIFT = 16;
inline constexpr KeyCode VK_CONTROL = 17;
inline constexpr KeyCode VK_MENU = 18;  // Alt
// The order in which texts name the modifiers: Ctrl, Shift, Alt.
inline constexpr std::array<KeyCode, 3> MODIFIERS = {VK_CONTROL, VK_SHIFT, VK_MENU};
// Left and right mouse buttons and both Windows keys never take part in a combination.
inline constexpr std::array<KeyCode, 4> IGNORED_KEYS = {1, 2, 91, 92};

// The ignored keys dropped, left and right Shift, Ctrl and Alt folded into one code each.
std::optional<KeyCode> fold_key(KeyCode code);

template <class Codes>
KeySet fold_keys(const Codes& codes) {
    KeySet out;
    for (const auto code : codes)
        if (const auto folded = fold_key(static_cast<KeyCode>(code))) out.insert(*folded);
    return out;
}
inline KeySet fold_keys(std::initializer_list<KeyCode> codes) {
    return fold_keys<std::initializer_list<KeyCode>>(codes);
}

// ---- Pad bits ---------------------------------------------------------------------------


// The controller grid's extra ticks for keys a controller's own software sends: bit, key.
inline constexpr std::array<std::pair<PadBits, KeyCode>, 4> GRID_KEYS = {{
    {16777216, 124},   // F13
    {33554432, 125},   // F14
    {67108864, 126},   // F15
    {134217728, 127},  // F16
}};
inline constexpr PadBits GRID_KEY_BITS = 16777216 | 33554432 | 67108864 | 134217728;
inline constexpr int PAD_GRID_MAX = 5;  // buttons

// ---- Names and constants ----------------------------------------------------------------


inline constexpr std::string_view KEYBOARD = "keyboard";
inline constexpr std::string_view CONTROLLER = "controller";

inline constexpr double RECORD_TIMEOUT_SECONDS = 15.0;
inline constexpr double PANEL_HOLD_SECONDS = 0.5;

// The keys and buttons the pages use for moving about.
inline constexpr auto MENU_KEYS =
    std::to_array<KeyCode>({27, 13, 32, 8, 9, 33, 34, 37, 38, 39, 40, 87, 65, 83, 68, 81, 69, 5});
inline constexpr PadBits MENU_BUTTONS = 13071;  // D-pad, LB, RB, A, B (0x330F)


using KeyNamer = std::function<std::string(KeyCode)>;

// ---- Combo ------------------------------------------------------------------------------

// One combination: keys (then the pad mask plays no part) or pad buttons. Never changes.
class Combo {
public:
    Combo() = default;
    explicit Combo(KeySet keys, PadBits pad = 0) : keys_(std::move(keys)), pad_(pad) {}

    const KeySet& keys() const { return keys_; }
    PadBits pad() const { return pad_; }
    bool empty() const { return keys_.empty() && pad_ == 0; }
    // Every key (or, without keys, every button) is held; more held does no harm.
    bool held(const KeySet& keys, PadBits pad) const;
    // "Ctrl+Shift+F", "LB+RB+A" or "Not set".
    std::string describe(const KeyNamer& name = default_key_name) const;

    // The stored form: {"keys": [ascending codes], "pad": mask}.
    Json to_json() const;
    // Anything hand-edited into a bad shape reads as the empty combination; never throws.
    static Combo from_json(const Json& value) noexcept;

    friend bool operator==(const Combo&, const Combo&) = default;

private:
    KeySet keys_;
    PadBits pad_ = 0;
};

// ---- Rules ------------------------------------------------------------------------------

// nullopt when the keys may be a keyboard part, else the text that says why not.
std::optional<std::string> valid_keyboard_combo(const KeySet& keys);
// The stored controller part as used: a key it holds must pass the keyboard rules.
Combo controller_part(const Combo& stored);
// An older single stored choice as (keyboard part, controller part).
std::pair<Combo, Combo> split_combo(const Combo& stored);
// The grid's ticks for a controller part (a recorded key ticks nothing).
PadBits grid_bits(const Combo& part);

struct GridChoice {
    std::optional<Combo> combo;
    std::optional<std::string> problem;
};
GridChoice combo_from_grid(std::int64_t bits);
// The ticks as a page sent them: anything but a whole number fits no rule.
GridChoice combo_from_grid(const Json& bits);

// True when all the combination's keys or buttons are ones the pages use.
bool is_menu_combo(const Combo& combo);

// ---- Recording and pressing -------------------------------------------------------------

// Records a new combination from what the player holds. kind: nullopt for either,
// KEYBOARD or CONTROLLER to take only that kind of input.
class ComboRecorder {
public:
    explicit ComboRecorder(double started, std::optional<std::string> kind = std::nullopt)
        : started_(started), kind_(std::move(kind)) {}
    // The combination once everything was let go; an empty one after RECORD_TIMEOUT_SECONDS
    // with nothing pressed; else nullopt.
    std::optional<Combo> feed(double now, KeySet keys, PadBits pad);

    double started() const { return started_; }
    const std::optional<std::string>& kind() const { return kind_; }

private:
    double started_;
    std::optional<std::string> kind_;
    KeySet keys_;
    PadBits pad_ = 0;
    bool seen_any_ = false;
    std::optional<KeySet> held_at_start_;
};

class PushToTalk {
public:
    explicit PushToTalk(Combo combo) : combo_(std::move(combo)) {}
    // "start", "stop" or nullopt.
    std::optional<std::string_view> feed(double now, const KeySet& keys, PadBits pad);
    const Combo& combo() const { return combo_; }
    bool down() const { return down_; }

private:
    Combo combo_;
    bool down_ = false;
};

// Talk while either part is held.
class DualPushToTalk {
public:
    DualPushToTalk(Combo keyboard, Combo controller)
        : keyboard_(std::move(keyboard)), controller_(std::move(controller)) {}
    bool empty() const { return keyboard_.combo().empty() && controller_.combo().empty(); }
    // "start", "stop" or nullopt.
    std::optional<std::string_view> feed(double now, const KeySet& keys, PadBits pad);
    // The part that started the last talk; kept after "stop" until the next "start".
    std::optional<std::string_view> source() const { return source_; }
    bool down() const { return down_; }

private:
    PushToTalk keyboard_;
    PushToTalk controller_;
    bool down_ = false;
    std::optional<std::string_view> source_;
};

// The side panel's opener: one toggle per press, after PANEL_HOLD_SECONDS for a part whose
// hold-to-open flag is on.
class PressToToggle {
public:
    PressToToggle(Combo keyboard, Combo controller, bool hold_keyboard = false,
                  bool hold_controller = false);
    bool empty() const { return keyboard_.empty() && controller_.empty(); }
    const Combo& keyboard() const { return keyboard_; }
    const Combo& controller() const { return controller_; }
    const std::map<std::string, bool, std::less<>>& hold() const { return hold_; }
    std::optional<std::string_view> source() const { return source_; }
    // Whether the part of that source is a menu combination (the panel ignores it while open).
    bool menu_button(std::optional<std::string_view> source) const;
    // "toggle" or nullopt.
    std::optional<std::string_view> feed(double now, const KeySet& keys, PadBits pad);

private:
    Combo keyboard_;
    Combo controller_;
    std::map<std::string, bool, std::less<>> hold_;
    bool down_ = false;
    double since_ = 0.0;
    bool fired_ = false;
    std::optional<std::string_view> source_;
};

// ---- Controller page moves --------------------------------------------------------------

inline constexpr std::array<std::pair<PadBits, std::string_view>, 8> NAV_BUTTONS = {{
    {PAD_UP, "up"},     {PAD_DOWN, "down"}, {PAD_LEFT, "left"}, {PAD_RIGHT, "right"},
    {PAD_A, "select"},  {PAD_B, "back"},    {PAD_LB, "prev"},   {PAD_RB, "next"},
}};
inline constexpr std::array<std::string_view, 6> REPEATING = {"up",   "down", "left",
                                                              "right", "prev", "next"};
inline constexpr double REPEAT_DELAY = 0.5;         // seconds before the first repeat
inline constexpr double REPEAT_EVERY = 0.12;        // seconds between D-pad repeats
inline constexpr double PAGE_REPEAT_EVERY = 0.33;   // seconds between early page turns

// Seconds between page turns after the button was held this long.
double page_repeat_every(double held);

class PadNavigator {
public:
    // Moves must not come from what is held now.
    void reset(PadBits pad);
    // The moves of this snapshot in NAV_BUTTONS order.
    std::vector<std::string> feed(double now, PadBits pad);
    // The buttons the last snapshot held, less those held since navigation began.
    PadBits seen() const { return last_; }

private:
    struct Times {
        double pressed = 0.0;
        double moved = 0.0;
    };
    PadBits last_ = 0;
    std::map<PadBits, Times> times_;
    std::optional<PadBits> ignore_;
    bool b_alone_ = false;
};

// Mouse button 4 as "back", once per press; a button held at the start counts only after
// it was let go.
class MouseBack {
public:
    void reset(bool down) { last_ = down; }
    bool feed(bool down);

private:
    bool last_ = true;
};

}  // namespace nim
