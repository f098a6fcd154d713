/*
 * Turns snapshots of held keys and pad bits into talk starts and stops, panel toggles, newly
 * recorded combinations and page moves, and checks the combinations themselves. Stored JSON passes
 * through lenient number readers into a Combo, whose held() is the test that the talk and toggle
 * classes build on. Those classes remember the previous snapshot and report changes, so their
 * owner must feed snapshots in time order, including those with nothing held, or a release goes
 * unseen. Key codes must be folded beforehand, since the rules compare with the single Shift, Ctrl
 * and Alt codes.
 */
#include "pc_ptt.hpp"

#include "nim_text.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace nim {

static_assert(PAD_ALL == 0x3FF3FF, "bits 0 to 9 and 12 to 21");
static_assert(GRID_KEY_BITS == 0xF000000, "bits 24 to 27");
// combo_from_grid tells key ticks from button ticks by mask alone, so the two ranges must not
// share a bit.
static_assert((PAD_ALL & GRID_KEY_BITS) == 0);
static_assert(KEY_NAMES.size() == 25 && MENU_KEYS.size() == 18);

namespace {

bool contains(const KeySet& keys, KeyCode code) { return keys.count(code) != 0; }

// Knows only the folded codes: 16, 17 and 18 are modifiers, while a raw left Shift (160) would
// count as an ordinary key.
bool is_modifier(KeyCode code) {
    return std::find(MODIFIERS.begin(), MODIFIERS.end(), code) != MODIFIERS.end();
}

// "At least" on times: the callers' readings lie on a 10 or 20 ms grid, and one a hair under
// the mark through rounding must not slip a whole snapshot.
constexpr double TIME_SLACK = 1e-9;
// With a mark of 0.5, an elapsed time of 0.4999999999 already counts as reached.
bool reached(double elapsed, double mark) { return elapsed >= mark - TIME_SLACK; }

// Python's int() of one stored value, when the result fits in 64 bits (-2^63 to 2^64 - 1).
struct StoredInt {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// Takes an optional sign, then decimal digits with single underscores between them: "1_000" gives
// 1000, while "1__0", "_1", "1_" and a lone "-" give nullopt.
std::optional<StoredInt> int_of_text(std::string_view raw) {
    const std::string text = py_strip(raw);
    std::size_t i = 0;
    StoredInt out;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    bool after_digit = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // One underscore between digits, as Python allows.
            if (!after_digit || i + 1 == text.size()) return std::nullopt;
            after_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently: magnitude *
        // 10 + digit fits exactly when magnitude is at most (max - digit) / 10, rounded down.
        if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        out.magnitude = out.magnitude * 10 + digit;
        after_digit = true;
    }
    if (out.negative && out.magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
    // "-0" becomes plain zero, so the callers' negative branches don't have to deal with a zero
    // magnitude.
    if (out.magnitude == 0) out.negative = false;
    return out;
}

std::optional<StoredInt> stored_int(const Json& value) {
    if (value.is_boolean()) return StoredInt{false, value.get<bool>() ? 1u : 0u};
    if (value.is_number_unsigned()) return StoredInt{false, value.get<std::uint64_t>()};
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0) return StoredInt{false, static_cast<std::uint64_t>(v)};
        // Negated as unsigned, since -v would overflow for the lowest 64-bit value. For -5 this
        // gives 5, for -2^63 it gives 2^63.
        return StoredInt{true, std::uint64_t{0} - static_cast<std::uint64_t>(v)};
    }
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        // Casting a double outside the target's range is undefined behaviour, so NaN, infinities
        // and out-of-range values leave here. The upper bound is excluded because 2^64 itself no
        // longer fits.
        if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 18446744073709551616.0)
            return std::nullopt;
        if (v >= 0) return StoredInt{false, static_cast<std::uint64_t>(v)};
        const double m = -v;  // at most 2^63, exact
        return StoredInt{m != 0.0, static_cast<std::uint64_t>(m)};
    }
    if (value.is_string()) return int_of_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Narrows the 65-bit range of StoredInt to a signed key code. 2^63 and above is refused rather
// than wrapped to a negative code.
std::optional<KeyCode> stored_key(const Json& value) {
    const auto v = stored_int(value);
    if (!v) return std::nullopt;
    constexpr std::uint64_t top = std::uint64_t{1} << 63;
    if (!v->negative) {
        if (v->magnitude >= top) return std::nullopt;
        return static_cast<KeyCode>(v->magnitude);
    }
    // The magnitude 2^63 has no positive signed counterpart, so the lowest code can't be made by
    // negating and is returned directly.
    if (v->magnitude == top) return std::numeric_limits<KeyCode>::min();
    return -static_cast<KeyCode>(v->magnitude);
}

// A negative mask keeps its two's complement bits: high bits no controller sets, so it
// never matches.
std::optional<PadBits> stored_pad(const Json& value) {
    const auto v = stored_int(value);
    if (!v) return std::nullopt;
    return v->negative ? PadBits{0} - v->magnitude : v->magnitude;
}

// Python's truth of a JSON value, for `value or default`.
bool truthy(const Json& value) {
    // Null, false, 0, 0.0 and empty text, lists or objects are false. Non-empty text is true even
    // when it reads "0", so it goes on to the number reader.
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_number()) return value.get<std::int64_t>() != 0;
    return !value.empty();  // text, list, object
}

}  // namespace

// Raw 162 (left Ctrl) and 163 (right Ctrl) both give 17, so a combination matches either side. A
// code without a folded form passes through unchanged.
std::optional<KeyCode> fold_key(KeyCode code) {
    if (std::find(IGNORED_KEYS.begin(), IGNORED_KEYS.end(), code) != IGNORED_KEYS.end())
        return std::nullopt;
    switch (code) {
        case 160: case 161: return VK_SHIFT;
        case 162: case 163: return VK_CONTROL;
        case 164: case 165: return VK_MENU;
        default: return code;
    }
}


// ---- Combo ------------------------------------------------------------------------------

bool Combo::held(const KeySet& keys, PadBits pad) const {
    if (!keys_.empty())
        return std::all_of(keys_.begin(), keys_.end(),
                           [&](KeyCode k) { return contains(keys, k); });
    // The mask is compared as a whole: for 0x300, a pad reading of 0x1300 matches and 0x100
    // doesn't. The zero test before it matters, because an empty mask would otherwise match every
    // snapshot.
    if (pad_ != 0) return (pad & pad_) == pad_;
    return false;
}

// Modifiers go first in the order of MODIFIERS, not by code: {16, 17, 70} reads Ctrl, Shift, then
// the name of 70. The remaining keys follow in the set's own order.
std::string Combo::describe(const KeyNamer& name) const {
    if (empty()) return "Not set";
    std::vector<std::string> parts;
    if (!keys_.empty()) {
        for (const auto m : MODIFIERS)
            if (contains(keys_, m)) parts.push_back(name(m));
        for (const auto k : keys_)
            if (!is_modifier(k)) parts.push_back(name(k));
    } else {
        for (const auto& [bit, label] : PAD_NAMES)
            if (pad_ & bit) parts.emplace_back(label);
    }
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '+';
        out += part;
    }
    return out;
}

Json Combo::to_json() const {
    Json keys = Json::array();
    for (const auto k : keys_) keys.push_back(k);
    Json out = Json::object();
    out["keys"] = std::move(keys);
    out["pad"] = pad_;
    return out;
}

// Both fields are checked before either is used, so a bad "pad" discards good keys too, and one
// unreadable element discards the whole list. A missing or false-like field counts as no keys or
// no buttons.
Combo Combo::from_json(const Json& value) noexcept {
    try {
        if (!value.is_object()) return {};
        std::vector<KeyCode> codes;
        if (const auto it = value.find("keys"); it != value.end() && truthy(*it)) {
            // A text or an object in its place is no list of codes.
            if (!it->is_array()) return {};
            for (const auto& element : *it) {
                const auto code = stored_key(element);
                if (!code) return {};
                codes.push_back(*code);
            }
        }
        PadBits pad = 0;
        if (const auto it = value.find("pad"); it != value.end() && truthy(*it)) {
            const auto bits = stored_pad(*it);
            if (!bits) return {};
            pad = *bits;
        }
        // Folding can empty the list: [1] holds only an ignored mouse button, so the pad mask is
        // used instead. With [160, 70] the keys become {16, 70} and the mask is dropped.
        KeySet keys = fold_keys(codes);
        if (!keys.empty()) return Combo(std::move(keys));
        return Combo({}, pad);
    } catch (...) {
        return {};  // out of memory on a huge list: still no exception out of a settings read
    }
}

// ---- Rules ------------------------------------------------------------------------------

std::optional<std::string> valid_keyboard_combo(const KeySet& keys) {
    std::vector<KeyCode> others;
    for (const auto k : keys)
        if (!is_modifier(k)) others.push_back(k);
    // Exactly one non-modifier key is required: {17} and {70, 71} are refused, {17, 70} and {70}
    // pass.
    if (others.empty()) return "Add a key to Ctrl, Shift or Alt.";
    if (others.size() > 1) return "Use one key, optionally with Ctrl, Shift or Alt.";
    if (others[0] == 13 || others[0] == 27)
        return "Enter and Esc are used by WoW's chat box. Pick another key.";
    return std::nullopt;
}

// A refused key yields the empty combination. It doesn't fall back to the stored pad mask.
Combo controller_part(const Combo& stored) {
    if (!stored.keys().empty())
        return valid_keyboard_combo(stored.keys()) ? Combo() : Combo(stored.keys());
    return Combo({}, stored.pad());
}

std::pair<Combo, Combo> split_combo(const Combo& stored) {
    if (!stored.keys().empty()) return {Combo(stored.keys()), Combo()};
    return {Combo(), Combo({}, stored.pad())};
}

PadBits grid_bits(const Combo& part) { return part.keys().empty() ? part.pad() : 0; }

GridChoice combo_from_grid(std::int64_t bits) {
    // A negative number is stopped before the cast, and a single unknown bit refuses the whole
    // choice instead of being masked off.
    if (bits <= 0 || (static_cast<PadBits>(bits) & ~(PAD_ALL | GRID_KEY_BITS)) != 0)
        return {std::nullopt, "Tick at least one button."};
    const auto ticks = static_cast<PadBits>(bits);
    KeySet keys;
    for (const auto& [bit, code] : GRID_KEYS)
        if (ticks & bit) keys.insert(code);
    // A key tick must stand alone: 16777216 gives the combination {124}, while 16777216 + 1 also
    // ticks a button and is refused.
    if (!keys.empty()) {
        if (keys.size() > 1 || (ticks & PAD_ALL) != 0)
            return {std::nullopt, "F13 to F16 work on their own. Tick just one."};
        return {Combo(std::move(keys)), std::nullopt};
    }
    // At least one bit is left here: the input was above zero, held only known bits and ticked no
    // key.
    const PadBits buttons = ticks & PAD_ALL;
    if (std::popcount(buttons) > PAD_GRID_MAX)
        return {std::nullopt, "Use at most " + std::to_string(PAD_GRID_MAX) + " buttons."};
    return {Combo({}, buttons), std::nullopt};
}

GridChoice combo_from_grid(const Json& bits) {
    // This test also holds for unsigned JSON numbers, so those too large for int64_t have to be
    // caught before the conversion below.
    if (bits.is_number_integer()) {
        // Beyond the signed range no tick survives the rules anyway.
        if (bits.is_number_unsigned() &&
            bits.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return {std::nullopt, "Tick at least one button."};
        return combo_from_grid(bits.get<std::int64_t>());
    }
    if (bits.is_number_float()) {
        // The limit lies below 2^53, up to which a double holds whole numbers exactly, and keeps
        // the cast within int64_t.
        const double v = bits.get<double>();
        // A whole number written as 768.0 is still that number of ticks.
        if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 9.0e15)
            return combo_from_grid(static_cast<std::int64_t>(v));
    }
    return {std::nullopt, "Tick at least one button."};
}

// Ctrl or Alt takes a key combination out of the menu set, because the pages use these keys
// without them. Shift is skipped over but isn't enough by itself: Shift+Tab {16, 9} is a menu
// combination, {16} is not.
bool is_menu_combo(const Combo& combo) {
    if (combo.empty()) return false;
    const KeySet& keys = combo.keys();
    if (!keys.empty()) {
        if (contains(keys, VK_CONTROL) || contains(keys, VK_MENU)) return false;
        bool any = false;
        for (const auto k : keys) {
            if (k == VK_SHIFT) continue;
            if (std::find(MENU_KEYS.begin(), MENU_KEYS.end(), k) == MENU_KEYS.end())
                return false;
            any = true;
        }
        return any;
    }
    // A single button outside MENU_BUTTONS is enough for false: 0x300 lies wholly inside 0x330F,
    // 0x700 doesn't.
    return (combo.pad() & ~MENU_BUTTONS) == 0;
}

// ---- Recording and pressing -------------------------------------------------------------

std::optional<Combo> ComboRecorder::feed(double now, KeySet keys, PadBits pad) {
    // Input of the unwanted kind is removed first, so it can neither be recorded nor delay the
    // moment when everything counts as let go.
    if (kind_ == CONTROLLER) keys.clear();
    if (kind_ == KEYBOARD) pad = 0;
    if (!held_at_start_) held_at_start_ = keys;
    // A key held when recording began counts only once it was let go and pressed again.
    std::erase_if(*held_at_start_, [&](KeyCode k) { return !contains(keys, k); });
    std::erase_if(keys, [&](KeyCode k) { return contains(*held_at_start_, k); });

    // Pressing Ctrl, adding F and letting go of Ctrl first gives {17}, {17, 70}, {70}. The last
    // set is smaller and doesn't replace the pair, which is returned once the snapshot is empty.
    if (!keys.empty() || pad != 0) {
        seen_any_ = true;
        // The biggest set wins, ties to the later one; the first kind recorded excludes the other.
        if (!keys.empty() && pad_ == 0 && keys.size() >= keys_.size()) {
            keys_ = std::move(keys);
        } else if (pad != 0 && keys_.empty() && std::popcount(pad) >= std::popcount(pad_)) {
            pad_ = pad;
        }
        return std::nullopt;
    }
    if (seen_any_) return keys_.empty() ? Combo({}, pad_) : Combo(keys_);
    // The timeout applies only while nothing has been recorded, so a combination held for longer
    // than that is still returned on release.
    if (now - started_ > RECORD_TIMEOUT_SECONDS) return Combo();
    return std::nullopt;
}

// Reports changes only: a combination held over ten snapshots gives one "start" and, after
// release, one "stop". The time plays no part.
std::optional<std::string_view> PushToTalk::feed(double, const KeySet& keys, PadBits pad) {
    const bool held = combo_.held(keys, pad);
    if (held && !down_) {
        down_ = true;
        return "start";
    }
    if (!held && down_) {
        down_ = false;
        return "stop";
    }
    return std::nullopt;
}

std::optional<std::string_view> DualPushToTalk::feed(double now, const KeySet& keys,
                                                     PadBits pad) {
    static const KeySet none;
    // The parts' own "start" and "stop" are dropped and only their down() states are combined. If
    // the controller part is pressed while the keyboard part is held, letting go of the keyboard
    // doesn't stop the talk; the last part released does.
    if (!keyboard_.combo().empty()) (void)keyboard_.feed(now, keys, 0);
    if (!controller_.combo().empty()) {
        // A controller part that is a key is held by the keyboard alone.
        const bool by_key = !controller_.combo().keys().empty();
        (void)controller_.feed(now, by_key ? keys : none, pad);
    }
    const bool held = keyboard_.down() || controller_.down();
    if (held && !down_) {
        down_ = true;
        // When both parts go down in the same snapshot, the controller is named as the source.
        source_ = controller_.down() ? CONTROLLER : KEYBOARD;
        return "start";
    }
    if (!held && down_) {
        down_ = false;
        return "stop";
    }
    return std::nullopt;
}

PressToToggle::PressToToggle(Combo keyboard, Combo controller, bool hold_keyboard,
                             bool hold_controller)
    : keyboard_(std::move(keyboard)), controller_(std::move(controller)) {
    // The map's keys are the same texts that source_ takes, which lets feed look up the flag of
    // the part that began the press.
    hold_.emplace(KEYBOARD, hold_keyboard);
    hold_.emplace(CONTROLLER, hold_controller);
}

// Any source other than CONTROLLER, nullopt included, is answered for the keyboard part.
bool PressToToggle::menu_button(std::optional<std::string_view> source) const {
    return is_menu_combo(source == CONTROLLER ? controller_ : keyboard_);
}

std::optional<std::string_view> PressToToggle::feed(double now, const KeySet& keys,
                                                    PadBits pad) {
    static const KeySet none;
    const bool by_keys = !keyboard_.empty() && keyboard_.held(keys, 0);
    const bool by_pad = !controller_.empty() &&
                        controller_.held(controller_.keys().empty() ? none : keys, pad);
    // A press ends only when neither part is held. Moving from one part to the other without a gap
    // stays one press and gives no second toggle.
    if (!by_keys && !by_pad) {
        down_ = false;
        return std::nullopt;
    }
    // Start time and source are fixed at the first snapshot of a press, so adding the other part
    // later neither restarts the hold time nor changes which flag applies.
    if (!down_) {
        down_ = true;
        since_ = now;
        fired_ = false;
        source_ = by_pad ? CONTROLLER : KEYBOARD;
    }
    if (fired_) return std::nullopt;
    const auto flag = hold_.find(*source_);
    // With the flag on and a press at 10.0, the snapshot at 10.48 gives nothing and the one at
    // 10.5 toggles. With the flag off, the first snapshot toggles.
    if (flag != hold_.end() && flag->second && !reached(now - since_, PANEL_HOLD_SECONDS))
        return std::nullopt;
    fired_ = true;
    return "toggle";
}

// ---- Controller page moves --------------------------------------------------------------


double page_repeat_every(double held) {
    // The longer mark has to be tested first, since a button held 2.5 seconds has passed 1.5 as
    // well. The pace rises from about three turns a second to six, then nine.
    if (reached(held, 2.5)) return 1.0 / 9.0;
    if (reached(held, 1.5)) return 1.0 / 6.0;
    return PAGE_REPEAT_EVERY;
}

// Clearing b_alone_ matters when B is held now: the next feed masks it out, which looks like a
// release, and would otherwise go back.
void PadNavigator::reset(PadBits pad) {
    ignore_ = pad;
    last_ = pad;
    times_.clear();
    b_alone_ = false;
}

std::vector<std::string> PadNavigator::feed(double now, PadBits pad) {
    // Buttons held when navigation began (the panel's own combination) count only after
    // they were let go and pressed again.
    if (!ignore_) ignore_ = pad;
    *ignore_ &= pad;
    // A released button has just left ignore_, so its next press passes this mask and counts as
    // new.
    pad &= ~*ignore_;

    const PadBits others = pad & ~PAD_B;
    // Decided when B goes down and withdrawn as soon as another button joins. Letting the other
    // button go again doesn't restore it, so B, B+LB, B, release gives no "back".
    if ((pad & PAD_B) && !(last_ & PAD_B)) b_alone_ = others == 0;
    else if (others != 0) b_alone_ = false;

    std::vector<std::string> moves;
    for (const auto& [bit, move] : NAV_BUTTONS) {
        const bool down = (pad & bit) != 0;
        const bool was = (last_ & bit) != 0;
        if (bit == PAD_B) {
            // Back on release, and only when nothing else was pressed meanwhile (a
            // push-to-talk combination holding B must not go back).
            if (was && !down) {
                if (b_alone_) moves.emplace_back(move);
                b_alone_ = false;
            }
            continue;
        }
        if (down && !was) {
            // The press itself is the first move, so both times start at now and a later press
            // overwrites them.
            times_[bit] = Times{now, now};
            moves.emplace_back(move);
            continue;
        }
        if (!down || std::find(REPEATING.begin(), REPEATING.end(), move) == REPEATING.end())
            continue;
        const auto it = times_.find(bit);
        if (it == times_.end()) continue;
        const double held = now - it->second.pressed;
        const double every = (bit == PAD_LB || bit == PAD_RB) ? page_repeat_every(held)
                                                              : REPEAT_EVERY;
        // Both waits must be over. A D-pad press at 0 moves at once, then at 0.5, 0.62 and 0.74;
        // for LB or RB the early repeats come at 0.5 and 0.83.
        if (reached(held, REPEAT_DELAY) && reached(now - it->second.moved, every)) {
            it->second.moved = now;
            moves.emplace_back(move);
        }
    }
    last_ = pad;
    return moves;
}

bool MouseBack::feed(bool down) {
    const bool pressed = down && !last_;
    last_ = down;
    return pressed;
}

}  // namespace nim
