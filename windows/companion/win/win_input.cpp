// What both bodies share: the bit rules and the answer keys over the platform's key_down,
// xinput_bits and key_name.
#include "win_input.hpp"

#include "win_input_platform.hpp"

#include "nim_thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nim {

namespace {

std::atomic<PadBits> pretended_valve_bits{0};

// The count and its waiters: count is read and raised only under the mutex, so a change can't slip
// in between a waiter's test and its sleep.
struct ChangeCount {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t count = 0;
};

ChangeCount& change_count() {
    static ChangeCount* c = new ChangeCount;  // never ended: reader threads may note until the process goes
    return *c;
}

}  // namespace

void pretend_valve_pad_bits(PadBits bits) {
    pretended_valve_bits.store(bits);
    // Noted after the store, so a poller woken by it already reads the new bits.
    note_input_change();
}

std::uint64_t input_change_count() {
    ChangeCount& c = change_count();
    std::lock_guard lock(c.mutex);
    return c.count;
}

void note_input_change() {
    ChangeCount& c = change_count();
    {
        std::lock_guard lock(c.mutex);
        ++c.count;
    }
    c.cv.notify_all();
}

bool wait_input_change(std::uint64_t seen, double seconds) {
    ChangeCount& c = change_count();
    std::unique_lock lock(c.mutex);
    // The condition is tested before any sleep, so a change counted after the caller read seen
    // returns true at once.
    return c.cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return c.count != seen; });
}

InputRhythm::InputRhythm(double poll_seconds, double idle_seconds, double lively_seconds)
    : poll_(poll_seconds), idle_(idle_seconds), lively_(lively_seconds), seen_(input_change_count()) {}

bool InputRhythm::wait(const StopEvent& stop, double now, bool poll_anyway) {
    // After lively(10.0) with lively_ at 2, steps before 12.0 keep the poll_ rhythm. The other
    // branch doesn't wait on stop itself: a stop set there is noticed when the count moves or
    // idle_ runs out, so setting it should go with note_input_change.
    if (poll_anyway || !input_changes_reported() || now < lively_until_) {
        if (stop.wait(poll_)) return true;
    } else {
        (void)wait_input_change(seen_, idle_);
        if (stop.is_set()) return true;
    }
    seen_ = input_change_count();  // before the step reads anything, so no change is missed
    return false;
}

PadBits valve_pad_state() { return pretended_valve_bits.load() | platform_valve_bits(); }

KeySet all_held_keys() {
    KeySet out;
    // A held left Shift gives both 16 and 160, since the plain code reads either side.
    for (KeyCode vk = 1; vk <= 254; ++vk)
        if (key_down(vk)) out.insert(vk);
    return out;
}

PadBits pad_reading_bits(const PadReading& pad, bool with_stick) {
    PadBits bits = pad.buttons;
    // The threshold itself counts as pressed: 128 sets the bit, 127 doesn't.
    if (pad.left_trigger >= TRIGGER_THRESHOLD) bits |= PAD_LT;
    if (pad.right_trigger >= TRIGGER_THRESHOLD) bits |= PAD_RT;
    if (with_stick) bits |= stick_directions(pad.left_x, pad.left_y);
    return bits;
}

PadBits gamepad_state() {
    PadBits bits = valve_pad_state();
    for (const PadReading& pad : xinput_pads()) bits |= pad_reading_bits(pad, false);
    return bits;
}

PadBits gamepad_nav_state() {
    PadBits bits = valve_pad_state();
    for (const PadReading& pad : xinput_pads()) bits |= pad_reading_bits(pad, true);
    return bits;
}

std::pair<bool, bool> answer_keys() {
    const PadBits pad = gamepad_state();
    // The two answers are tested apart, so both can be true at once.
    return {(pad & XINPUT_GAMEPAD_A) != 0 || keys_down(ACCEPT_KEYS), (pad & XINPUT_GAMEPAD_B) != 0 || keys_down(DECLINE_KEYS)};
}

std::string key_name_from(KeyCode vk, const std::function<unsigned(KeyCode)>& scan_of,
                          const std::function<std::string(long)>& name_text) {
    const bool fixed = vk < 8 || std::any_of(KEY_NAMES.begin(), KEY_NAMES.end(),
                                             [&](const auto& row) { return row.first == vk; });
    if (fixed) return default_key_name(vk);
    const unsigned scan = scan_of(vk);
    if (scan != 0) {
        // The scan code sits in bits 16 to 23 and the extended flag in bit 24: scan 0x49 for code
        // 33 gives 0x1490000.
        long argument = static_cast<long>(scan) << 16;
        if (std::find(EXTENDED_VKS.begin(), EXTENDED_VKS.end(), vk) != EXTENDED_VKS.end()) argument |= 1L << 24;
        std::string name = name_text(argument);
        // Only a lone ASCII letter is raised, so "a" becomes "A" while longer names keep their
        // case.
        if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
        if (!name.empty()) return name;
    }
    return default_key_name(vk);
}

}  // namespace nim
