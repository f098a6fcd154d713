#pragma once
// Which keys, mouse buttons and controller buttons are held now, whatever window has the
// focus, and what a key is called on this keyboard. Every call is a fresh snapshot with no
// state of its own, safe from several threads polling at once.
#include "win_pad_keys.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace nim {

inline constexpr int TRIGGER_THRESHOLD = 128;  // of 255
inline constexpr std::array<KeyCode, 2> ACCEPT_KEYS = {13, 32};
inline constexpr std::array<KeyCode, 3> DECLINE_KEYS = {27, 8, 46};
inline constexpr PadBits XINPUT_GAMEPAD_A = 4096;
inline constexpr PadBits XINPUT_GAMEPAD_B = 8192;
// Keys whose name is looked up as an extended key.
inline constexpr std::array<KeyCode, 14> EXTENDED_VKS = {33, 34, 35, 36, 37, 38, 39, 40, 45, 46, 111, 144, 163, 165};

// The platform's answer for one code (16, 17 and 18 read either side).
bool key_down(KeyCode vk);

template <class Codes>
KeySet held_keys(const Codes& codes) {
    KeySet out;
    for (const auto code : codes)
        if (key_down(static_cast<KeyCode>(code))) out.insert(static_cast<KeyCode>(code));
    return out;
}
inline KeySet held_keys(std::initializer_list<KeyCode> codes) { return held_keys<std::initializer_list<KeyCode>>(codes); }

template <class Codes>
bool keys_down(const Codes& codes) {
    for (const auto code : codes)
        if (key_down(static_cast<KeyCode>(code))) return true;
    return false;
}

// Every code from 1 to 254 that is down; for recording a combination.
KeySet all_held_keys();
// Valve controllers and XInput pads 0 to 3 together, triggers as LT and RT.
PadBits gamepad_state();
// gamepad_state plus each XInput pad's left stick as D-pad bits.
PadBits gamepad_nav_state();
// What Valve controllers hold now; 0 when reading them fails.
PadBits valve_pad_state();
std::string key_name(KeyCode vk);
// (accept held, decline held) for the ask pop-up.
std::pair<bool, bool> answer_keys();

// Pad bits a test holds, as if a Valve controller held them.
void pretend_valve_pad_bits(PadBits bits);

// Input changes as they happen, so the pollers above may sleep while nothing is pressed: a
// count that moves at every key or mouse button going down or up on this machine's display,
// every change of a Valve controller's buttons, and every note_input_change.
std::uint64_t input_change_count();
// Wakes every waiter (a Deck press, a stop, pretended pad bits).
void note_input_change();
// Waits until the count differs from seen or seconds pass; true when it moved.
bool wait_input_change(std::uint64_t seen, double seconds);
// True while the platform reports key and button changes as they happen; when false (no
// such reports, or not yet for the display in use) a poller must keep its full rhythm.
bool input_changes_reported();

class StopEvent;

// The wait between the steps of a loop that reads what is held: its full rhythm while a step
// lately found something, or while changes go unreported; else asleep until the next change
// (or the idle time-out), so a press reaches the step at once.
class InputRhythm {
public:
    InputRhythm(double poll_seconds, double idle_seconds, double lively_seconds);
    // Waits for the next step; true when stop is set. `now` is the loop's monotonic time;
    // `poll_anyway` keeps the full rhythm whatever the changes say.
    bool wait(const StopEvent& stop, double now, bool poll_anyway = false);
    // A step at `now` found something held or up: the full rhythm for a while.
    void lively(double now) { lively_until_ = now + lively_; }

private:
    double poll_;
    double idle_;
    double lively_;
    double lively_until_ = 0.0;
    std::uint64_t seen_;
};

// One XInput pad's state.
struct PadReading {
    std::uint16_t buttons = 0;
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t left_x = 0;
    std::int16_t left_y = 0;
};
PadBits pad_reading_bits(const PadReading& pad, bool with_stick);

// key_name's rule over the layout's lookups: the scan code of a code (0 for none), and the
// keyboard's name for GetKeyNameText's argument ("" for none).
std::string key_name_from(KeyCode vk, const std::function<unsigned(KeyCode)>& scan_of,
                          const std::function<std::string(long)>& name_text);

}  // namespace nim
