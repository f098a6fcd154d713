#pragma once
// The rules of name one-shots: recognising a whisper, invite, friend or "type player name"
// line and the spans its misheard target may take, comparing what follows the name on two
// tries, scoring a heard name against a known player and choosing among the candidates.
// Everything is pure apart from NameAttempts, which only the learning worker changes.
// Positions count code points.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "social_db.hpp"

namespace nim {

inline constexpr double NAME_ONE_SHOT_CONFIDENCE = 0.51;
inline constexpr double NAME_ONE_SHOT_WINDOW_SECONDS = 60.0;
inline constexpr double NAME_CANDIDATE_MIN_SCORE = 2.0;
inline constexpr double NAME_RANK_TIE = 0.03;
inline constexpr double NAME_ONE_SHOT_SOUND = 0.85;
inline constexpr std::size_t NAME_ONE_SHOT_MIN_KEY = 4;
inline constexpr double NAME_ONE_SHOT_MIN_LETTERS = 0.35;
inline constexpr std::array<std::size_t, 3> NAME_SPAN_WIDTHS = {2, 3, 4};
// ONE_SHOT_REASON ("one_shot") is shared with the typed one-shots: social_adaptive.hpp.
inline constexpr double RETRY_NAME_SOUND = 0.6;
inline constexpr std::size_t REST_EXACT_LETTERS = 5;
inline constexpr double REST_SOUND_SIMILARITY = 0.85;

inline constexpr std::array<std::string_view, 8> TARGET_FILLER_WORDS = {"a",  "an",  "er",  "uh",
                                                                        "um", "erm", "the", "uhm"};
inline constexpr std::array<std::string_view, 94> NON_NAME_WORDS = {
    "a",        "an",       "the",       "and",      "or",       "but",      "of",       "to",
    "in",       "on",       "at",        "for",      "with",     "from",     "by",       "as",
    "is",       "are",      "was",       "be",       "me",       "you",      "him",      "her",
    "them",     "us",       "it",        "we",       "they",     "i",        "my",       "your",
    "his",      "their",    "our",       "its",      "mine",     "yours",    "this",     "that",
    "these",    "those",    "here",      "there",    "everyone", "everybody", "anyone",  "someone",
    "all",      "both",     "please",    "pls",      "plz",      "now",      "back",     "again",
    "later",    "too",      "also",      "so",       "just",     "then",     "when",     "if",
    "not",      "yes",      "no",        "ok",       "okay",     "thanks",   "thank",    "sure",
    "maybe",    "guys",     "team",      "party",    "group",    "guild",    "raid",     "friend",
    "friends",  "invite",   "invites",   "request",  "requests", "list",     "player",   "target",
    "targeted", "selected", "current",   "hey",      "hi",       "hello"};

bool is_non_name_word(std::string_view folded_word);

// Given the text of a line's first one to three words: a learned command word, or none.
using NamePrefixLookup = std::function<std::optional<std::string>(const std::string&)>;

struct NameSpan {
    std::size_t start = 0;  // where a replacement begins (fillers included)
    std::size_t end = 0;    // just after the span's last word
    std::string heard;      // first name word to end
    std::string key;        // structural key of heard
    std::string rest;       // the text after end
    bool operator==(const NameSpan&) const = default;
};

struct NameCommand {
    std::string command;  // "whisper", "invite", "friend" or "name"
    std::vector<NameSpan> spans;  // shortest first
};

std::optional<NameCommand> parse_name_command(std::string_view text, const NamePrefixLookup* lookup = nullptr);
std::optional<std::size_t> name_target_offset(std::string_view text, const NamePrefixLookup* lookup = nullptr);

struct RestComparison {
    std::pair<std::size_t, std::size_t> words{0, 0};
    bool exact = false;
    std::size_t letters = 0;
    std::size_t exact_only_at = REST_EXACT_LETTERS;
    double rest_sound = 0.0;
    double rest_needed = REST_SOUND_SIMILARITY;
    bool nearly_same = false;
};
RestComparison rest_compare(std::string_view a, std::string_view b);
bool rest_nearly_same(std::string_view a, std::string_view b);
bool names_sound_alike(std::string_view a, std::string_view b);

std::string _spell_numbers(std::string_view text);
double name_sound_score(std::string_view heard, std::string_view candidate_sound);
double name_letter_score(std::string_view heard, std::string_view display_name);

struct NameCandidate {
    std::string key;
    std::string name;
    double score = 0.0;
    std::string sound;
};
std::vector<NameCandidate> candidate_rows(const std::vector<ranking_row>& rankings, bool include_own = false);

struct NamePick {
    NameSpan span;
    NameCandidate candidate;
    double sound = 0.0;
};
// From a span's key to the player keys not allowed for it.
using NameExclusions = std::function<std::set<std::string>(const std::string&)>;
// A cheap upper bound of name_sound_score for a heard sound key: the ratio can never pass
// the share of letters the two keys have in common. Exact for pruning, never for scoring.
double name_sound_bound(std::u32string_view heard_sound, std::string_view candidate_sound);
// The sound key name_sound_score compares, as code points, and the score from it.
std::u32string heard_sound_key(std::string_view heard);
double name_key_sound_score(std::u32string_view heard_sound, std::string_view candidate_sound);
std::optional<NamePick> pick_candidate(const std::vector<NameSpan>& spans, const std::vector<NameCandidate>& candidates,
                                       const NameExclusions& excluded = {});

struct NameAttempt {
    double time = 0.0;
    std::string command;
    std::string heard;
    std::string heard_key;
    std::string player;
    std::string player_key;
    std::string rest;
    std::set<std::string> tried;
    correction_use use;  // the one-shot's use, without its time
    // The line was sent. Until then the attempt is no live attempt and earns no credit:
    // a line the input refused was never said to anyone.
    bool sent = true;
};

// The lines sent to a name one-shot within the retry timer; memory only.
class NameAttempts {
public:
    using Window = std::function<double()>;
    explicit NameAttempts(Window window = {});

    void add(NameAttempt attempt);
    std::vector<NameAttempt> live(double pressed_at) const;
    std::set<std::pair<std::string, std::string>> pending_pairs() const;
    std::vector<NameAttempt> drop_mapping(std::string_view heard_key, std::string_view player_key);
    std::vector<NameAttempt> take_due(double now);
    std::vector<NameAttempt> same_message(double pressed_at, std::string_view command, std::string_view rest) const;
    // The line of the attempts not yet sent went out; they count from now on.
    void mark_sent();
    // Forgets the attempts whose line was never sent.
    void drop_unsent();
    std::size_t size() const { return attempts_.size(); }

private:
    double window() const;
    Window window_;
    std::vector<NameAttempt> attempts_;
};

}  // namespace nim
