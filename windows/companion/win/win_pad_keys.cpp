#include "win_pad_keys.hpp"

namespace nim {

std::string default_key_name(KeyCode code) {
    for (const auto& [key, name] : KEY_NAMES)
        if (key == code) return std::string(name);
    if ((code >= 48 && code <= 57) || (code >= 65 && code <= 90))
        return std::string(1, static_cast<char>(code));
    if (code >= 96 && code <= 105) return "Numpad " + std::to_string(code - 96);
    if (code >= 112 && code <= 135) return "F" + std::to_string(code - 111);
    return "Key " + std::to_string(code);
}

PadBits stick_directions(int x, int y) {
    PadBits bits = 0;
    if (y > STICK_THRESHOLD) bits |= PAD_UP;
    else if (y < -STICK_THRESHOLD) bits |= PAD_DOWN;
    if (x > STICK_THRESHOLD) bits |= PAD_RIGHT;
    else if (x < -STICK_THRESHOLD) bits |= PAD_LEFT;
    return bits;
}

}  // namespace nim
