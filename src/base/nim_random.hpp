#pragma once
#include <cstddef>
#include <string>

namespace nim {

// Bytes from the system's secure random source (libcrypto). Throws NimError on failure.
std::string random_bytes(std::size_t count);

// A random version-4 UUID in canonical text form (lower-case hex, 8-4-4-4-12).
std::string uuid4();

}  // namespace nim
