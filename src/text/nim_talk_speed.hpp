#pragma once
// The cut-off guard: how long one push-to-talk may record before WoW's chat line is full,
// from a fixed talking speed or the player's own, learned from recent messages.
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

inline constexpr std::array<const char*, 4> TALK_SPEED_CHOICES = {"auto", "slow", "normal", "fast"};
inline constexpr double WORDS_PER_MINUTE_SLOW = 110.0;
inline constexpr double WORDS_PER_MINUTE_NORMAL = 145.0;
inline constexpr double WORDS_PER_MINUTE_FAST = 180.0;
inline constexpr double WORDS_PER_LINE = 250.0 / 6.0;  // words one chat line is reckoned to hold
inline constexpr double SAFETY_MARGIN_S = 1.0;
inline constexpr int LEARN_MIN_WORDS = 8;
inline constexpr std::size_t LEARN_SAMPLES = 20;
inline constexpr std::size_t LEARN_MIN_SAMPLES = 5;
inline constexpr double SLOW_BELOW_WPM = 127.5;
inline constexpr double FAST_FROM_WPM = 162.5;
inline constexpr const char* TALK_SPEED_FILE = "talk_speed.json";

// The words per minute a fixed choice assumes; none for any other name.
std::optional<double> WORDS_PER_MINUTE(std::string_view choice);

std::string normalize_talk_speed(const std::optional<std::string>& value);
double record_limit_seconds(std::string_view speed);
double limit_for_wpm(std::optional<double> wpm);
std::string speed_for_wpm(double wpm);

class TalkSpeedLearner {
public:
    // path: the samples file; none for talk_speed.json in the settings folder.
    explicit TalkSpeedLearner(std::optional<std::filesystem::path> path = std::nullopt);

    bool add(double words, double seconds);
    std::optional<double> learned_wpm() const;
    double learned_limit_seconds() const;
    std::string learned_speed() const;
    std::vector<double> samples() const;

private:
    void save_locked();
    std::optional<std::filesystem::path> path_;
    mutable std::mutex lock_;
    std::vector<double> samples_;
};

}  // namespace nim
