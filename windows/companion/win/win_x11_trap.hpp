#pragma once
// X reports errors through one process-wide handler; while a call of ours runs, errors on
// our connection are recorded instead of ending the process. Traps nest: an inner one
// answers only its own calls' errors. Shared by every module of this machine's X11 bodies.
#include <X11/Xlib.h>

#include <mutex>

namespace nim {

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap() { finish(); }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // The first error of the calls since the trap was set, 0 for none.
    int finish();

private:
    std::unique_lock<std::recursive_mutex> lock_;
    Display* display_;
    bool done_ = false;
    int error_ = 0;
    int outer_error_ = 0;
};

}  // namespace nim
