#pragma once
// What each body of win_input answers from its platform (internal to the Windows layer).
#include "win_input.hpp"

#include <vector>

namespace nim {

// The connected XInput pads (none on a system without XInput).
std::vector<PadReading> xinput_pads();
// What the Valve controller reader holds (0 until it runs).
PadBits platform_valve_bits();

}  // namespace nim
