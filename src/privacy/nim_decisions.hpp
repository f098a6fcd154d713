#pragma once
// The decision log: what the learners decided and one entry per push-to-talk message,
// grouped in WoW sessions, with times as seconds since the session began. It never holds
// message text, and writing to it never fails the caller.
#include "nim_clock.hpp"
#include "nim_json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nim::decisions {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_SESSIONS = 3;
inline constexpr std::size_t MAX_ENTRIES = 500;
inline constexpr std::size_t TRIM_BYTES = 400000;
inline constexpr const char* DECISIONS_NAME = "decisions.jsonl";
inline constexpr const char* DECISIONS_TMP_NAME = "decisions.tmp";
// Entry fields that may hold a player's name; reports replace their values.
inline constexpr const char* NAME_FIELDS[] = {"heard", "target", "player", "closest"};

// reports/decisions.jsonl in the settings folder in force.
fs::path DECISIONS_FILE();
// The log's path: DECISIONS_FILE() unless set_path chose another file.
fs::path path();
void set_path(std::optional<fs::path> file);
// Tests: the clock the log takes its times from (none: the system clock).
void set_clock(const Clock* clock);
// Tests: forget the open session.
void reset_session();
std::optional<std::string> open_session_id();

// A WoW session started or was picked up again (start: epoch seconds, none or 0 for now).
void start_session(std::optional<double> start = std::nullopt, std::optional<std::string> session_uuid = std::nullopt);
void end_session();
// One entry of kind with the fields in the order given (an object; null values are left
// out). Never throws.
void record(std::string_view kind, const Json& fields = Json::object()) noexcept;
// The newest sessions' entries, oldest first.
Json read(std::optional<fs::path> file = std::nullopt);
// The fields naming one learned mapping.
Json mapping_fields(std::string_view kind, std::string_view source, std::string_view target);

// A real number rounded to digits decimals on its shortest decimal form, halves away from
// zero (so 0.5555 gives 0.556).
double round_decimals(double value, int digits);

}  // namespace nim::decisions
