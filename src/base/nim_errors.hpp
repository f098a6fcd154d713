#pragma once
#include <stdexcept>
#include <string>

namespace nim {

// The one root of the system's own exceptions; each subsystem derives its own
// (LinkError, Cancelled, FolderInUse, ...) so callers can catch by kind.
class NimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace nim
