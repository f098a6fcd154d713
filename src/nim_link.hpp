#pragma once
// The link protocol shared by both ends.
#include <string>

namespace nim {

// A new device id: 16 lowercase hexadecimal digits from the secure random source.
std::string new_device_id();

}  // namespace nim
