#pragma once
// How a player name heard in a push-to-talk line is keyed, compared with the known players
// and written back as the player writes it. Pure functions: no state, no database, no
// logging, and none fails on any text. Every comparison is made on keys, so case, spacing,
// punctuation, hyphens and small numbers said as words or written as digits do not matter.
// Positions count code points; a span's end is exclusive.
#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

// A run of letters and number characters; an apostrophe between two runs joins them.
struct NameToken {
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const NameToken&) const = default;
};

// player key -> display name, as the players table holds them
using KnownNames = std::map<std::string, std::string>;
// structural key -> display name
using NameIndex = std::map<std::string, std::string, std::less<>>;
// structural key -> player keys
using ComponentIndex = std::map<std::string, std::set<std::string>, std::less<>>;

inline constexpr std::array<std::string_view, 9> NAME_COMMAND_WORDS = {
    "w", "add", "chat", "clash", "flash", "slash", "friend", "invite", "whisper"};
inline constexpr std::array<std::string_view, 2> TYPE_NAME_WORDS = {"player", "players"};
inline constexpr std::array<std::string_view, 6> NAME_ATTEMPT_WORDS = {"w",      "friend", "invite",
                                                                       "whisper", "player", "players"};
inline constexpr std::array<std::string_view, 4> WHOLE_TARGET_WORDS = {"invite", "friend", "player", "players"};
inline constexpr std::array<std::string_view, 13> NAME_TARGET_PREFIX_WORDS = {
    "w", "add", "chat", "clash", "flash", "slash", "friend", "invite", "whisper", "a", "to", "send", "party"};
// A gap of exactly one of these joins its two tokens into one spoken word.
inline constexpr std::array<std::u32string_view, 3> _WORD_JOINERS = {U"-", U"\u2010", U"\u2011"};
inline bool is_joiner(std::u32string_view gap) {
    return std::find(_WORD_JOINERS.begin(), _WORD_JOINERS.end(), gap) != _WORD_JOINERS.end();
}
// One-letter tokens that are words, never name fragments.
inline constexpr std::array<std::string_view, 2> _SINGLE_LETTER_WORDS = {"a", "i"};
inline constexpr std::array<std::string_view, 21> _NUMBER_NAME_EQUIV = {
    "zero",  "one",    "two",     "three",    "four",     "five",    "six",
    "seven", "eight",  "nine",    "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};

inline constexpr std::size_t DISTINCTIVE_ANCHOR_MIN_LETTERS = 5;
inline constexpr double DISTINCTIVE_ANCHOR_WINDOW_SECONDS = 20.0;
inline constexpr std::array<std::string_view, 6> DISTINCTIVE_DIRECT_EVENTS = {
    "party", "party_join", "whisper_in", "party_event", "whisper_out", "friend_added"};
inline constexpr std::array<std::string_view, 4> DISTINCTIVE_PRESENCE_EVENTS = {"say", "raid", "yell",
                                                                                "targeted_emote"};
inline constexpr double _EXTEND_MIN_GAIN = 0.02;
inline constexpr std::size_t _EXTEND_MAX_WORDS = 3;

struct NameSimilarity {
    double confidence = 0.0;
    double whole = 0.0;
    double first = 0.0;
    double last = 0.0;
    bool exact_first = false;
    bool exact_last = false;
};

struct ComponentSimilarity {
    double first = 0.0;
    double last = 0.0;
    bool exact_first = false;
    bool exact_last = false;
};

struct CandidateSpan : NameSimilarity {
    std::string heard;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t width = 0;
};

struct NameAnchor {
    std::string heard;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string side;    // "first" or "last": the half heard exactly
    std::string anchor;  // that half's structural key
    bool attempt = false;
    double whole = 0.0;
};

// One replacement canonicalize_structural_names made: (structural key, as heard, as written).
struct AppliedName {
    std::string key;
    std::string heard;
    std::string name;
    bool operator==(const AppliedName&) const = default;
};

struct OneWordSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string name;
    bool operator==(const OneWordSpan&) const = default;
};

std::vector<NameToken> _name_token_matches(std::string_view text);
std::string _normalized_name_token(std::string_view token);
std::string structural_name_key(std::string_view text);
std::string alias_key(std::string_view text);

NameIndex build_structural_name_index(const KnownNames& known);
std::pair<ComponentIndex, ComponentIndex> build_component_name_indexes(const KnownNames& known);
NameIndex build_one_word_name_index(const KnownNames& known);

std::string canonicalize_structural_names(std::string_view text, const NameIndex& index, bool absorb_fragments = false,
                                          std::vector<AppliedName>* applied = nullptr, bool only_first = false);
std::size_t extend_name_span(std::string_view text, const std::vector<NameToken>& tokens, std::size_t first,
                             std::size_t last, std::string_view display_name);
std::optional<OneWordSpan> one_word_name_span(std::string_view text, const NameIndex& index);
std::optional<std::string> known_name_at_start(std::string_view text, const NameIndex& index);
std::set<std::string> _canonical_mentions(std::string_view text, const NameIndex& index);
std::set<std::string> anchored_candidate_keys(std::string_view text, const ComponentIndex& first_index,
                                              const ComponentIndex& last_index);

std::optional<NameSimilarity> name_alias_similarity(std::string_view heard, std::string_view display_name);
ComponentSimilarity _aligned_component_similarity(std::string_view heard, std::string_view display_name);
std::vector<CandidateSpan> _candidate_name_spans(std::string_view text, std::string_view display_name);
std::vector<std::pair<std::string, std::string>> distinctive_name_components(std::string_view display_name,
                                                                             const ComponentIndex& first_index,
                                                                             const ComponentIndex& last_index);
std::optional<NameAnchor> distinctive_anchor_span(std::string_view text, std::string_view display_name,
                                                  const ComponentIndex& first_index,
                                                  const ComponentIndex& last_index);

double _boost_confidence(double value, double strength);
std::size_t _type_name_prefix(const std::vector<std::string>& words);
std::size_t _leading_prefix(const std::vector<std::string>& words);

struct NameTargetOptions {
    std::optional<std::string> channel;
    bool explicit_ = false;
    std::optional<std::string> action;
};
std::vector<std::size_t> name_target_starts(std::string_view raw, std::string_view processed,
                                            const NameTargetOptions& options = {});

// A stored reasons_json: its elements as text, none when it is not a readable array.
std::vector<std::string> stored_reasons(const std::optional<std::string>& text);

}  // namespace nim
