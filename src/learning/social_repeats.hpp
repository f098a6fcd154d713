#pragma once
// Repeats of corrected lines: when the player says a line again soon after a learned
// correction changed it, the correction was most likely wrong. RepeatTracker finds such
// repeats among the finished lines it is given, finds the corrections that went through
// unrepeated (good uses) and measures how soon the player retries. It only finds: the
// caller applies penalties and credits and feeds the samples to the retry timer. Memory
// only and no lock: one thread (the learning worker) calls it.
#include "social_mapping_types.hpp"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace nim {

inline constexpr std::array<double, 3> REPEAT_FACTORS = {0.9, 0.5, 0.5};
inline constexpr double UNLEARN_BELOW = 0.5;
inline constexpr double USE_STEP = 0.08;
inline constexpr double USE_CAP = 0.98;

// What the line did, as the routing classified it.
struct line_intent {
    std::string kind;  // "other", "voice_action", "emote", "type", "chat"
    std::optional<std::string> channel;
    std::string message;
    bool explicit_ = false;
    std::optional<std::string> action;
};

// A push-to-talk line that was sent.
struct finished_line {
    double time = 0.0;  // when the line was finished, just after it was sent
    std::optional<double> pressed_at;
    std::optional<double> sent_at;
    std::string raw;        // as heard
    std::string processed;  // as sent
    std::optional<line_intent> intent;
    std::vector<correction_use> uses;
    long long seq = 0;  // given by the tracker
};

struct repeat_penalty {
    correction_use use;
    std::string how;  // "same" or "instead"
    int repeat = 1;   // its place in the mapping's chain
    double factor = 0.0;
    double seconds = 0.0;
};

struct found_repeat {
    correction_use use;
    std::string how;
};

// (kind, source key, target key): one mapping.
using UseKey = std::tuple<std::string, std::string, std::string>;
UseKey use_key(const correction_use& use);

double repeat_factor(int repeat, double seconds = 0.0);
std::vector<found_repeat> find_repeats(const finished_line* prev, const finished_line& cur, double limit = 5.0);
bool _said_instead(const finished_line& prev, const finished_line& cur, const correction_use& use);

class RepeatTracker {
public:
    // timer: the player's retry timer in seconds, read at every use (none: the default).
    explicit RepeatTracker(std::function<double()> timer = {});

    std::vector<repeat_penalty> finish_line(finished_line line);
    std::vector<double> take_samples();
    std::vector<correction_use> take_credits(double now);
    // The "same" penalties a line about to be routed would make; records nothing.
    std::vector<repeat_penalty> same_line_repeats(std::string_view raw, double when) const;
    void end_chain(const correction_use& use);

private:
    struct Chain {
        int count = 0;
        long long line = 0;  // the line that made the chain's last repeat
    };
    struct Pending {
        double sent_at = 0.0;
        std::vector<correction_use> uses;
    };
    double timer() const;
    int chain_count(const UseKey& key, const finished_line& prev) const;
    static void _record_checks(const finished_line* prev, const finished_line& cur, const std::set<UseKey>& repeated,
                               double limit);

    std::function<double()> timer_;
    std::optional<finished_line> previous_;
    std::map<UseKey, Chain> chains_;
    long long counter_ = 0;
    std::optional<Pending> pending_;
    std::vector<correction_use> credits_;
    std::vector<double> samples_;
};

}  // namespace nim
