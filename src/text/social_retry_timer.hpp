#pragma once
// The retry timer: how soon a next press counts as a retry of the line before. It starts
// at DEFAULT_SECONDS and adapts to the player from measured retry times.
#include <cstddef>
#include <vector>

namespace nim {

inline constexpr double DEFAULT_SECONDS = 5.0;  // also the timer of every caller without a database
inline constexpr double MIN_SECONDS = 3.0;
inline constexpr double MAX_SECONDS = 8.0;
inline constexpr double MARGIN_SECONDS = 1.0;
inline constexpr double LOOK_PAST_SECONDS = 3.0;
inline constexpr double SAMPLE_MAX_SECONDS = 10.0;
inline constexpr std::size_t KEEP_SAMPLES = 20;
inline constexpr std::size_t MIN_SAMPLES = 10;
inline constexpr double COVERED_SHARE = 0.8;
inline constexpr const char* META_KEY = "retry_timer_samples";

// The time under which COVERED_SHARE of the samples fall, plus the margin, kept between
// the limits; DEFAULT_SECONDS with fewer than MIN_SAMPLES samples.
double timer_from_samples(std::vector<double> samples);
// The longest gap still measured: timer + LOOK_PAST_SECONDS, at most SAMPLE_MAX_SECONDS.
double measure_limit(double timer);

}  // namespace nim
