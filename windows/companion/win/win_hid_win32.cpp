/*
 * Answers system_hid with a null pointer, so there is no library object.
 */
#include "win_hid.hpp"

namespace nim {

std::shared_ptr<HidLibrary> system_hid() { return nullptr; }

}  // namespace nim
