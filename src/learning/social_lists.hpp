#pragma once
// The Mappings, Vocabulary and Recent corrections lists of the pages and the counts behind
// their buttons. Every reader opens its own short-lived connection to the learning
// database (never the worker's), reads, closes and answers plain records; any failure
// answers the empty form. Nothing here writes.
#include "nim_json.hpp"
#include "social_mapping_types.hpp"
#include "social_mapping_text.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 6> MAPPING_CATEGORIES = {"names",   "vocab",   "channels",
                                                                      "emotes",  "numbers", "commands"};
inline constexpr std::array<std::string_view, 5> MAPPING_LISTS = {"learned", "unlearned", "proposed", "pinned",
                                                                 "rejected"};
inline constexpr long long MAPPINGS_LISTED_MAX = 300;
// A proposed mapping below this confidence that has already aged is faded and not listed.
inline constexpr double PROPOSED_SHOWN_FROM = 0.4;
inline constexpr long long RECENT_USES_COUNTED = 200;
inline constexpr long long COUNTS_READ_LIMIT = 1000000;
inline constexpr double LIST_BUSY_SECONDS = 2.0;
inline constexpr long long RECENT_CORRECTIONS_DEFAULT = 5;

struct recent_correction_row {
    std::string kind;
    std::string source_key;
    std::string target_key;
    std::string source;
    std::string target;
    std::optional<double> used_at;
    std::optional<std::string> flag;
    std::string id;
    bool operator==(const recent_correction_row&) const = default;
};

struct vocab_page {
    std::vector<mapping_row> rows;
    std::size_t total = 0;
};

// The list a mapping is on: its flag first, then the learner's state.
std::string mapping_list(bool on, const std::optional<std::string>& flag, bool switched_off);
// source key + "→" + the shown target; on the Unlearned list prefixed with
// "unlearned@" + the whole seconds it was switched off + ":".
std::string mapping_id(std::string_view source_key, std::string_view shown_target, std::string_view list,
                       std::optional<double> switched_off_at = std::nullopt);

// One list of a category (which none: all five lists, each row with its list).
std::vector<mapping_row> read_mappings(const fs::path& db, std::string_view category,
                                       const std::optional<std::string>& which = std::string("learned"),
                                       std::string_view sort = "used", long long limit = MAPPINGS_LISTED_MAX,
                                       std::string_view query = "");
// One Vocabulary list paged (which none: every list but Proposed) and its total.
vocab_page read_vocab_list(const fs::path& db, const std::optional<std::string>& which = std::string("proposed"),
                           std::string_view sort = "az", std::string_view query = "",
                           long long limit = MAPPINGS_LISTED_MAX, long long offset = 0);
// The newest distinct corrections; twins merged, so it can hold fewer than limit.
std::vector<recent_correction_row> read_recent_corrections(const fs::path& db,
                                                           long long limit = RECENT_CORRECTIONS_DEFAULT);
// {"lists": category -> list -> ids, "totals": category -> list -> count (vocab also
// "proposed"), "recent": the used_at of Recent corrections, newest first, at most 200}.
Json read_mapping_counts(const fs::path& db);
Json empty_mapping_counts();

Json to_json(const mapping_row& row);
Json to_json(const recent_correction_row& row);

}  // namespace nim
