#pragma once
// The grammar of one line of WoW's chat log: a line becomes one social Event (a player,
// what kind of contact, when) or nothing. Most lines of a real log give nothing.
// Every function here is pure and never fails on any input.
#include "nim_clock.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace nim {

struct Event {
    double when = 0.0;                   // the stamp as epoch seconds (local time, ms kept)
    std::string name;                    // the other player, through normalize_name
    std::string kind;
    std::optional<std::string> channel;  // chat lines only
    std::string message;
    bool own = false;                    // one of the player's own characters

    bool operator==(const Event&) const = default;
};

// The channels whose lines other players around the player see (whispers are not).
inline constexpr std::array<const char*, 5> SOCIAL_CHANNELS = {"say", "raid", "yell", "guild", "party"};
bool is_social_channel(std::string_view channel);

// Ends trimmed, inner white-space runs made one blank.
std::string normalize_name(std::string_view name);
// The player key: the normalised name, case-folded.
std::string player_key(std::string_view name);
// White space normalised, trailing ".!?,;:" removed, case-folded.
std::string normalize_message(const std::optional<std::string>& text);

// The stamp "M/D HH:MM:SS.mmm" as epoch seconds in the reference moment's year (none:
// the clock's now). A stamp more than two days after the reference is dated a year
// earlier, so lines written before New Year keep their year. None when it names no moment.
std::optional<double> parse_timestamp(std::string_view stamp, std::optional<double> reference = std::nullopt,
                                      const Clock& clock = system_clock());
// (epoch seconds or none, the body).
std::pair<std::optional<double>, std::string> split_log_line(std::string_view line,
                                                             std::optional<double> reference = std::nullopt,
                                                             const Clock& clock = system_clock());
// The last stamp second a run of parse_event calls converted, for a caller that parses many
// lines against one fixed reference moment.
struct StampCache {
    bool filled = false;
    const Clock* clock = nullptr;
    double reference = 0.0;
    std::array<int, 5> key{};
    int year = 0;
    std::optional<double> this_year, last_year;
    bool last_year_done = false;
};
std::optional<Event> parse_event(std::string_view line, const std::set<std::string, std::less<>>& own_keys,
                                 std::optional<double> reference = std::nullopt,
                                 const Clock& clock = system_clock(), StampCache* cache = nullptr);

}  // namespace nim
