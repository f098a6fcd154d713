#pragma once
// Tells that the PC woke from sleep: its once-a-second ticks stop while it sleeps, so the
// first tick after a wake finds the wall clock far ahead of the reading before.
#include <functional>
#include <optional>

namespace nim {

inline constexpr double WAKE_GAP_SECONDS = 20.0;

class WakeWatch {
public:
    using OnWake = std::function<void(double slept_seconds)>;
    using WallClock = std::function<double()>;  // seconds since the epoch

    // The wall clock by default, not the monotonic one: that may not count the sleep.
    explicit WakeWatch(OnWake on_wake, WallClock clock = {}, double gap = WAKE_GAP_SECONDS);

    // Call about once a second from one thread; true when this tick found a wake (after
    // on_wake ran). An error of on_wake passes to the caller; the reading is kept first, so
    // the same wake is not reported twice.
    bool tick();

private:
    OnWake on_wake_;
    WallClock clock_;
    double gap_;
    std::optional<double> previous_;
};

}  // namespace nim
