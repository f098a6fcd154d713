/*
 * Measures the gap between two lines and keeps a bounded list of such gaps as JSON in the meta
 * store, with a retry timer worked out from it. The first read parses the stored list into
 * samples_ and timer_, and later reads answer from these two members. Adding gaps stores the
 * merged list first and then replaces both members, so they stay in step.
 */
#include "nim_json.hpp"
#include "nim_text.hpp"
#include "social_db.hpp"
#include "social_retry_timer.hpp"

#include <cmath>

namespace nim {

double line_sent_at(const LineTimes& line) {
    if (line.sent_at) return *line.sent_at;
    return line.time.value_or(0.0);
}

double line_pressed_at(const LineTimes& line) {
    if (line.pressed_at) return *line.pressed_at;
    return line.time.value_or(0.0);
}

// A later line pressed at 12.5 after one sent at 10.0 gives 2.5; a press before the earlier send
// gives 0.
double gap_between(const LineTimes& earlier, const LineTimes& later) {
    return std::max(0.0, line_pressed_at(later) - line_sent_at(earlier));
}

std::vector<double> RetryTimerMixin::retry_timer_samples() {
    if (!samples_) {
        std::vector<double> samples;
        const std::string raw = get_meta(META_KEY).value_or("");
        if (auto parsed = parse_json(raw.empty() ? "[]" : raw); parsed && parsed->is_array()) {
            for (const auto& item : *parsed)
                if (item.is_number()) samples.push_back(item.get<double>());
        }
        if (samples.size() > KEEP_SAMPLES) samples.erase(samples.begin(), samples.end() - KEEP_SAMPLES);
        timer_ = timer_from_samples(samples);
        samples_ = std::move(samples);
    }
    return *samples_;
}

double RetryTimerMixin::retry_timer() {
    // Called for its effect: it fills timer_ on first use.
    retry_timer_samples();
    return timer_;
}

double RetryTimerMixin::add_retry_samples(const std::vector<double>& gaps) {
    std::vector<double> added;
    for (double g : gaps) {
        if (!std::isfinite(g)) continue;  // a broken measurement is no retry time
        added.push_back(py_round(std::max(0.0, g), 3));
    }
    std::vector<double> samples = retry_timer_samples();
    if (added.empty()) return timer_;
    samples.insert(samples.end(), added.begin(), added.end());
    // Erasing from the front drops the oldest gaps.
    if (samples.size() > KEEP_SAMPLES) samples.erase(samples.begin(), samples.end() - KEEP_SAMPLES);
    Json stored = Json::array();
    for (double s : samples) stored.push_back(s);
    set_meta(META_KEY, dump_json(stored));
    timer_ = timer_from_samples(samples);
    samples_ = std::move(samples);
    return timer_;
}

}  // namespace nim
