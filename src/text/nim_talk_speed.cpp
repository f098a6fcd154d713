/*
 * Turns a talking speed in words per minute into the seconds one recording may last, and keeps a
 * rolling list of measured speeds in a JSON file. A finished message enters through add, which
 * stores its rate and saves the list; the learned limit and the learned speed name both come from
 * the median of that list. After construction the list is read and changed only under lock_.
 */
#include "nim_talk_speed.hpp"

#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_text.hpp"

#include <algorithm>
#include <exception>

namespace nim {

std::optional<double> WORDS_PER_MINUTE(std::string_view choice) {
    if (choice == "slow") return WORDS_PER_MINUTE_SLOW;
    if (choice == "normal") return WORDS_PER_MINUTE_NORMAL;
    if (choice == "fast") return WORDS_PER_MINUTE_FAST;
    return std::nullopt;
}

namespace {
// At 145 words per minute: 41.67 / 145 * 60 - 1, about 16.2 seconds.
double limit_of(double wpm) { return WORDS_PER_LINE / wpm * 60.0 - SAFETY_MARGIN_S; }
}  // namespace

std::string normalize_talk_speed(const std::optional<std::string>& value) {
    if (!value) return "auto";
    const std::string v = py_lower(py_strip(*value));
    for (const char* c : TALK_SPEED_CHOICES)
        if (v == c) return v;
    return "auto";
}

double record_limit_seconds(std::string_view speed) {
    // "auto" has no fixed rate, so it gets the normal limit here, as does an unknown name.
    return limit_of(WORDS_PER_MINUTE(speed).value_or(WORDS_PER_MINUTE_NORMAL));
}

double limit_for_wpm(std::optional<double> wpm) {
    if (!wpm || !(*wpm > 0)) return limit_of(WORDS_PER_MINUTE_NORMAL);
    // Faster talk fills the line sooner, so the fast limit (about 12.9 s) is the lower bound and
    // the slow one (about 21.7 s) the upper.
    const double fast = limit_of(WORDS_PER_MINUTE_FAST), slow = limit_of(WORDS_PER_MINUTE_SLOW);
    return std::min(std::max(limit_of(*wpm), fast), slow);
}

std::string speed_for_wpm(double wpm) {
    if (wpm < SLOW_BELOW_WPM) return "slow";
    if (wpm >= FAST_FROM_WPM) return "fast";
    return "normal";
}

TalkSpeedLearner::TalkSpeedLearner(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
    const auto text = read_file(path_ ? *path_ : config_path(TALK_SPEED_FILE));
    if (!text) return;
    const auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return;
    const auto it = doc->find("wpm");
    if (it == doc->end() || !it->is_array()) return;
    for (const auto& v : *it)
        if (v.is_number() && v.get<double>() > 0) samples_.push_back(v.get<double>());
    if (samples_.size() > LEARN_SAMPLES)
        samples_.erase(samples_.begin(), samples_.end() - static_cast<std::ptrdiff_t>(LEARN_SAMPLES));
}

bool TalkSpeedLearner::add(double words, double seconds) {
    // Written as negations so that NaN is refused too.
    if (!(words >= LEARN_MIN_WORDS) || !(seconds > 0)) return false;
    const double wpm = py_round(words / seconds * 60.0, 1);
    // Rounding to one decimal can turn a tiny rate into 0.
    if (!(wpm > 0)) return false;
    std::lock_guard g(lock_);
    samples_.push_back(wpm);
    if (samples_.size() > LEARN_SAMPLES) samples_.erase(samples_.begin());
    save_locked();
    return true;
}

// The caller holds lock_. A failed write is only logged, so the sample still counts in memory.
void TalkSpeedLearner::save_locked() {
    try {
        Json doc = Json::object();
        doc["wpm"] = Json::array();
        for (double s : samples_) doc["wpm"].push_back(s);
        std::filesystem::path target;
        if (path_) {
            target = *path_;
        } else {
            std::filesystem::create_directories(config_dir());
            target = config_dir() / TALK_SPEED_FILE;
        }
        write_file_atomic(target, dump_json(doc));
    } catch (const std::exception& e) {
        log_line(std::string("Talking speed save warning: ") + e.what());
    }
}

std::optional<double> TalkSpeedLearner::learned_wpm() const {
    std::vector<double> s;
    {
        std::lock_guard g(lock_);
        if (samples_.size() < LEARN_MIN_SAMPLES) return std::nullopt;
        // Sorting a copy keeps samples_ in order of arrival, which add relies on to drop the
        // oldest.
        s = samples_;
    }
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    // With six samples this is the mean of s[2] and s[3].
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0;
}

double TalkSpeedLearner::learned_limit_seconds() const { return limit_for_wpm(learned_wpm()); }

std::string TalkSpeedLearner::learned_speed() const {
    const auto wpm = learned_wpm();
    return wpm ? speed_for_wpm(*wpm) : "normal";
}

std::vector<double> TalkSpeedLearner::samples() const {
    std::lock_guard g(lock_);
    return samples_;
}

}  // namespace nim
