/*
 * Supplies real time from the C++ clocks and a settable time for tests, plus two text formatters
 * that reach the time zone through the Clock they are given. The base class converts with the C
 * library's zone data, while FakeClock uses a fixed offset from UTC, so its results don't depend
 * on the machine's zone. One non-recursive mutex guards FakeClock's readings and offset, so no
 * method may call another while holding it.
 */
#include "nim_clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace nim {
namespace {

class SystemClock final : public Clock {
public:
    double monotonic() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    double wall() const override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) const override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

std::tm Clock::local(double epoch) const {
    // floor, because a plain cast rounds toward zero and would put -0.5 in second 0 instead of
    // second -1.
    const std::time_t t = static_cast<std::time_t>(std::floor(epoch));
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::optional<double> Clock::from_local(const std::tm& local_time) const {
    std::tm tm = local_time;
    // -1 makes mktime work out daylight saving itself; the caller's flag is ignored.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && (tm.tm_year != local_time.tm_year || tm.tm_mon != local_time.tm_mon))
        return std::nullopt;
    return static_cast<double>(t);
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

FakeClock::FakeClock(double wall_start, double mono_start) : wall_(wall_start), mono_(mono_start) {}

double FakeClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

double FakeClock::wall() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::tm FakeClock::local(double epoch) const {
    int offset;
    {
        std::lock_guard lock(mutex_);
        offset = offset_;
    }
    // Shifting the instant and then reading it as UTC gives the local fields: epoch 0 with offset
    // 3600 becomes 01:00:00.
    const std::time_t t = static_cast<std::time_t>(std::floor(epoch)) + offset;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

std::optional<double> FakeClock::from_local(const std::tm& local_time) const {
    int offset;
    {
        std::lock_guard lock(mutex_);
        offset = offset_;
    }
    std::tm tm = local_time;
#ifdef _WIN32
    return static_cast<double>(_mkgmtime(&tm) - offset);  // the C runtime's name for timegm
#else
    return static_cast<double>(timegm(&tm) - offset);
#endif
}

void FakeClock::sleep(double seconds) const {
    std::lock_guard lock(mutex_);
    // Zero and negative durations change nothing, so the monotonic reading can't go back.
    if (seconds > 0) {
        mono_ += seconds;
        wall_ += seconds;
    }
}

void FakeClock::advance(double seconds) { sleep(seconds); }

void FakeClock::jump_wall(double seconds) {
    std::lock_guard lock(mutex_);
    wall_ += seconds;
}

void FakeClock::set_utc_offset(int seconds) {
    std::lock_guard lock(mutex_);
    offset_ = seconds;
}

std::string format_local(const Clock& clock, double epoch, const char* format) {
    const std::tm tm = clock.local(epoch);
    char buf[128];
    // strftime answers 0 when the text doesn't fit buf, which gives an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string local_iso_millis(const Clock& clock, double epoch) {
    const double whole = std::floor(epoch);
    int millis = static_cast<int>((epoch - whole) * 1000.0);
    // A tiny negative epoch such as -1e-20 has floor -1 and a difference that rounds to 1.0, hence
    // 1000; the clamp keeps three digits.
    if (millis > 999) millis = 999;
    if (millis < 0) millis = 0;
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", millis);
    return format_local(clock, whole, "%Y-%m-%dT%H:%M:%S") + buf;
}

}  // namespace nim
