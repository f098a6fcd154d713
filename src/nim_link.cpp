#include "nim_link.hpp"

#include "nim_random.hpp"
#include "nim_utf8.hpp"

namespace nim {

std::string new_device_id() { return to_hex(random_bytes(8)); }

}  // namespace nim
