#pragma once
#include <cstddef>
#include <string>

namespace nim {

// Bytes from the system's secure random source (libcrypto). Throws NimError on failure.
std::string random_bytes(std::size_t count);

}  // namespace nim
