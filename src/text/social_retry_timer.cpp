#include "social_retry_timer.hpp"

#include <algorithm>
#include <cmath>

namespace nim {

double timer_from_samples(std::vector<double> samples) {
    for (double& s : samples)
        if (!(s >= 0)) s = 0;
    if (samples.size() < MIN_SAMPLES) return DEFAULT_SECONDS;
    std::sort(samples.begin(), samples.end());
    // rank ceil(0.8 * N), 1-based, in whole numbers so that 0.8 * 10 is exactly 8
    const std::size_t rank = (samples.size() * 4 + 4) / 5;
    const double timer = samples[rank - 1] + MARGIN_SECONDS;
    return std::min(std::max(timer, MIN_SECONDS), MAX_SECONDS);
}

double measure_limit(double timer) { return std::min(timer + LOOK_PAST_SECONDS, SAMPLE_MAX_SECONDS); }

}  // namespace nim
