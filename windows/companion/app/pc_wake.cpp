#include "pc_wake.hpp"

#include "nim_clock.hpp"

#include <utility>

namespace nim {

WakeWatch::WakeWatch(OnWake on_wake, WallClock clock, double gap)
    : on_wake_(std::move(on_wake)), clock_(std::move(clock)), gap_(gap) {
    if (!clock_) clock_ = [] { return system_clock().wall(); };
}

bool WakeWatch::tick() {
    const double now = clock_();
    const std::optional<double> previous = std::exchange(previous_, now);
    if (!previous) return false;
    const double slept = now - *previous;
    // A clock set back gives a negative difference: no wake.
    if (!(slept > gap_)) return false;
    if (on_wake_) on_wake_(slept);
    return true;
}

}  // namespace nim
