#pragma once
// The system's HID library for the Valve controller reader: hidapi over hidraw on this
// machine; none yet in the Windows build, whose toolchain has no hidapi.
#include "win_seams.hpp"

#include <memory>

namespace nim {

// None where this build has no HID library.
std::shared_ptr<HidLibrary> system_hid();

}  // namespace nim
