// This machine's keyboard and controller reading: no XInput here, and the keyboard and
// mouse are not read yet, so only the pad bits a test sets are held.
#include "win_input_platform.hpp"

namespace nim {

bool key_down(KeyCode) { return false; }

std::vector<PadReading> xinput_pads() { return {}; }

PadBits platform_valve_bits() { return 0; }

std::string key_name(KeyCode vk) { return default_key_name(vk); }

}  // namespace nim
