#pragma once
// Monotonic and wall clocks, and the local time zone, behind one interface that tests
// replace with FakeClock.
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace nim {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double monotonic() const = 0;   // seconds, for intervals and deadlines
    virtual double wall() const = 0;        // seconds since the epoch, for stored times
    virtual std::tm local(double epoch) const;  // broken-down local time
    // The inverse of local(): the epoch second of a local date-time (fields as std::tm,
    // already valid), or none when the zone cannot place it.
    virtual std::optional<double> from_local(const std::tm& local_time) const;
    virtual void sleep(double seconds) const = 0;
};

Clock& system_clock();

class FakeClock : public Clock {
public:
    explicit FakeClock(double wall_start = 1793536496.0, double mono_start = 1000.0);
    double monotonic() const override;
    double wall() const override;
    std::tm local(double epoch) const override;  // UTC plus the set offset
    std::optional<double> from_local(const std::tm& local_time) const override;
    void sleep(double seconds) const override;   // advances both clocks, returns at once
    void advance(double seconds);                // both clocks
    void jump_wall(double seconds);              // the wall clock only (a wake, a clock change)
    void set_utc_offset(int seconds);

private:
    mutable std::mutex mutex_;
    mutable double wall_;
    mutable double mono_;
    int offset_ = 0;
};

// strftime of the local time of epoch.
std::string format_local(const Clock& clock, double epoch, const char* format);
// Local time as YYYY-MM-DDTHH:MM:SS.mmm (milliseconds truncated, no zone).
std::string local_iso_millis(const Clock& clock, double epoch);

}  // namespace nim
