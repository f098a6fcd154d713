#pragma once
// The identity of a mapping across every kind (its source key, target key, the form its
// target is shown in and the twin that teaches the same correction another way), and the
// records of the review overlay. The overlay's database operations are MappingReviewMixin
// in social_db.hpp; their bodies are in social_review.cpp.
//
// What the learning worker does with them: each "correction_used" event stores its uses
// (record_correction_uses), then record_use for each "vocab" use, pushing the word fixer's
// overrides again when that was a first use; every rebuild of the lookups lays the flags on
// (apply_mapping_flags) before push_overrides and before the starters join; the first flag
// change of a run is preceded by snapshot_for_review into the settings folder's "backups",
// and a failed snapshot refuses that change.
#include "social_mapping_types.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace nim {

inline constexpr std::array<std::string_view, 9> MAPPING_KINDS = {
    "name", "intent", "emote_marker", "emote_action", "number", "command", "social_prefix", "command_word", "vocab"};
inline constexpr std::array<std::string_view, 2> MAPPING_FLAGS = {"pinned", "rejected"};
inline constexpr std::size_t CORRECTION_USES_KEPT = 200;
inline constexpr std::size_t REVIEW_SNAPSHOTS_KEPT = 5;
inline constexpr const char* REVIEW_SNAPSHOT_PATTERN = "social-before-review-%Y%m%d-%H%M%S.sqlite3";
// Commands shown in a form of their own instead of as typed.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> FRIENDLY_COMMANDS = {{
    {"/script C_PartyInfo.LeaveParty()", "/leave party"},
    {"reject correction", "reject correction"},
    {"CTRL+C", "CTRL+C"},
    {"CTRL+V", "CTRL+V"},
    {"CTRL+X", "CTRL+X"},
    {"CTRL+Z", "CTRL+Z"},
    {"CTRL+Y", "CTRL+Y"},
    {"CTRL+A", "CTRL+A"},
}};

bool is_mapping_kind(std::string_view kind);
bool is_typed_kind(std::string_view kind);

// (kind, source key, target key)
using MappingId = std::tuple<std::string, std::string, std::string>;

std::string mapping_source_key(std::string_view kind, std::string_view heard);
std::string display_target(std::string_view kind, std::string_view target);
// The same correction learned the other way: an emote word mapping and the whole-line
// command mapping of its slash command (several words can share one command).
std::vector<MappingId> linked_mappings(std::string_view kind, std::string_view source_key, std::string_view target_key);

// One row of the flag table.
struct mapping_flag_record {
    std::string kind;
    std::string source_key;
    std::string target_key;
    std::string flag;
    std::string source_text;
    std::string target_text;
    bool operator==(const mapping_flag_record&) const = default;
};

// The learner's heard and target texts of a mapping.
struct learned_texts {
    std::string source_text;
    std::string target_text;
    bool operator==(const learned_texts&) const = default;
};

// The reason fields a penalty writes into its decision entry.
struct repeat_why {
    std::optional<std::string> how;
    std::optional<int> repeat;
    std::optional<double> seconds;
    std::optional<bool> before_send;
};

// heard text -> canonical name
using NameCorrections = std::map<std::string, std::string>;
// kind -> source key -> target text
using TypedIndexes = std::map<std::string, std::map<std::string, std::string>>;

struct ReviewedLookups {
    NameCorrections names;
    TypedIndexes typed;
};

}  // namespace nim
