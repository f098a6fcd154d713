#pragma once
// The system's HID library for the Valve controller reader: hidapi, over hidraw on this
// machine and over hid.dll on Windows.
#include "win_seams.hpp"

#include <memory>

namespace nim {

// One for the process; never empty here or on Windows.
std::shared_ptr<HidLibrary> system_hid();

}  // namespace nim
