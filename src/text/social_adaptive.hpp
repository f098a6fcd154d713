#pragma once
// The keys and scores the learners compare heard and meant text with. The learning
// database stores adaptive keys and the decision log sound keys, so both are built exactly
// step by step: another rule would stop stored mappings from being found.
#include <array>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

inline constexpr std::size_t SHORT_SOUND_LETTERS = 5;
inline constexpr double SOUND_ALIKE_KEY_THRESHOLD = 0.75;
inline constexpr double SOUND_ALIKE_LETTER_THRESHOLD = 0.8;
inline constexpr double SOUND_UNLIKE_KEY_BELOW = 0.4;
inline constexpr double SOUND_UNLIKE_LETTER_BELOW = 0.5;
inline constexpr double SOUND_ALIKE_BONUS = 0.03;
inline constexpr double SOUND_UNLIKE_PENALTY = 0.05;
inline constexpr double NAME_SOUND_THRESHOLD = 0.85;
inline constexpr std::size_t NAME_SOUND_MIN_KEY = 4;

// Runs of , . ! ? ; : become a blank; full case folding; white space collapsed and trimmed.
// (A missing text counts as empty: pass "".)
std::string adaptive_key(std::string_view text);
// Case-folded, white space collapsed and trimmed; punctuation kept.
std::string mapping_target_key(std::string_view text);
std::vector<std::string> _adaptive_words(std::string_view text);
std::string _words_key(std::string_view text);

std::string sound_key(std::string_view text);
double _sound_score(std::string_view heard_key, std::string_view said_key);
std::string fine_key(std::string_view text);
double _fine_cost(char letter);
double fine_key_score(std::string_view a, std::string_view b);
double fine_score(std::string_view heard, std::string_view said);

struct SoundsAlike {
    bool passes = false;
    double letter_score = 0.0;
    double sound_score = 0.0;
    bool operator==(const SoundsAlike&) const = default;
};
SoundsAlike sounds_alike(std::string_view heard, std::string_view said);
bool clearly_unlike(double letter_score, double sound_score);
double _sound_adjusted(double weight, bool alike, double letter_score, double sound_score);

// ---- typed-mapping rules ----

inline constexpr std::array<const char*, 7> ADAPTIVE_TYPES = {
    "intent", "emote_marker", "emote_action", "number", "command", "social_prefix", "command_word"};
inline constexpr std::array<const char*, 14> ADAPTIVE_INTENT_TARGETS = {
    "say",   "raid",    "type",    "yell",    "alert",   "guild",   "party",
    "reply", "trade",   "defense", "general", "officer", "whisper", "instance"};
inline constexpr double ADAPTIVE_AMBIGUITY_MARGIN = 0.08;
inline constexpr double ADAPTIVE_REPLACEMENT_MIN_CONFIDENCE = 0.97;
inline constexpr double ADAPTIVE_REPLACEMENT_LEAD = 0.05;
inline constexpr int ADAPTIVE_MIN_RETRIES = 2;
inline constexpr int ADAPTIVE_EVIDENCE_LIMIT = 100;
inline constexpr std::array<const char*, 2> _NOT_A_SEPARATE_RETRY = {"number-repeat", "one-shot"};
inline constexpr int ADAPTIVE_OPPORTUNITY_GRACE = 0;
inline constexpr double ADAPTIVE_OPPORTUNITY_HALF_LIFE = 10.0;
inline constexpr int CHAIN_MAX_LINES = 8;
inline constexpr double RETRY_WEIGHT_BASE = 0.98;
inline constexpr double RETRY_SOUND_FLOOR = 0.25;
inline constexpr double RETRY_SOUND_SLOPE = 0.95;
inline constexpr double RETRY_WEIGHT_CAP = 0.98;
inline constexpr double STRONG_RETRY_WEIGHT = 0.98;
inline constexpr double EMOTE_PAIR_WEIGHT = 0.88;
inline constexpr double INTENT_MESSAGE_FLOOR = 0.5;
inline constexpr double TIMER_SAMPLE_MIN_SOUND = 0.5;
inline constexpr std::size_t COMMAND_SOURCE_MAX_WORDS = 4;
inline constexpr std::size_t SOCIAL_PREFIX_MAX_WORDS = 3;
inline constexpr double ONE_SHOT_CONFIDENCE = 0.51;
inline constexpr double ONE_SHOT_NEAR_TIE = 0.03;
inline constexpr const char* ONE_SHOT_REASON = "one_shot";
inline constexpr double EMOTE_ONE_SHOT_SOUND = 0.9;
inline constexpr double MARKER_ONE_SHOT_SOUND = 0.67;
inline constexpr double CHANNEL_ONE_SHOT_SOUND = 0.8;
inline constexpr std::size_t CHANNEL_ONE_SHOT_MIN_WORDS = 2;
inline constexpr const char* _CHANNEL_ONE_SHOT_EXCLUDED = "type";
inline constexpr double LEAD_IN_ONE_SHOT_SOUND = 0.9;
inline constexpr double TYPE_NUMBER_ONE_SHOT_SOUND = 0.8;
inline constexpr double RAID_MARKER_ONE_SHOT_SOUND = 0.8;
inline constexpr double TYPE_WORD_ONE_SHOT_SOUND = 0.8;
// Words _says_command_words reads as the same (heard -> meant).
inline constexpr std::array<std::pair<const char*, const char*>, 1> _SAME_COMMAND_WORDS = {{{"dual", "duel"}}};

// The confidence a mapping of the kind needs to switch on (1.0 for an unknown kind).
double adaptive_active_threshold(std::string_view kind);
// The commands that set a raid marker.
const std::set<std::string, std::less<>>& RAID_MARKER_ACTIONS();

// One push-to-talk line of the journal.
struct journal_expression {
    long long index = 0;
    double time = 0.0;
    std::string raw;
    std::string processed;
    std::string kind;
    std::optional<std::string> channel;
    std::string message;
    bool explicit_ = false;  // "explicit" in the journal
    std::optional<std::string> action;
    std::optional<double> pressed_at;
    std::optional<double> sent_at;
};

// One learned or switched typed mapping.
struct adaptive_update {
    std::string mapping_id;
    std::string type;
    std::string source;
    std::string target;
    std::optional<double> confidence;
    std::string status;  // "candidate", "active", "ACTIVE" (just switched on), "unlearned"
    bool switched = false;
};

// The emote word of each emote slash command (command trimmed and case-folded -> word).
const std::map<std::string, std::string, std::less<>>& _EMOTE_WORDS_BY_ACTION();
std::string _emote_word_for_action(std::string_view action);
// ("emote_action", emote word) for a "command" whose target is an emote command, else
// both unchanged.
std::pair<std::string, std::string> merged_emote_kind(std::string_view kind, std::string_view target);

// (adaptive key of the first word, the rest with white space collapsed).
std::pair<std::string, std::string> _adaptive_first_and_rest(std::string_view text);
std::optional<std::pair<std::string, std::string>> _adaptive_two_components(std::string_view text);
std::string strip_leading_filler(std::string_view text);
double retry_weight(double sound);

// (word, answer) pairs in order; uses counts by answer text.
using OneShotTargets = std::vector<std::pair<std::string, std::string>>;
std::optional<std::pair<std::string, double>> one_shot_pick(
    std::string_view heard, const OneShotTargets& targets, double threshold,
    const std::vector<std::string>& excluded = {}, const std::map<std::string, long long, std::less<>>* uses = nullptr);

bool _reject_line_ok(std::string_view line);
bool _line_did_something(const journal_expression& line);
std::string _command_wording(const journal_expression& line);
bool _says_command_words(std::string_view heard, std::string_view command);
std::string _whisper_body_after_name(std::string_view rest, std::string_view message);
std::string _number_words_0_99(long long n);
std::optional<int> _valid_number_0_99(std::string_view text);
std::string _typed_words(std::string_view line);
// A word or line that means something by itself is never learned as a misheard one.
bool already_means_something(std::string_view text);
double _noisy_or(double confidence, double weight);
double _candidate_decay_factor(double count);
double _payload_similarity(std::string_view a, std::string_view b);

}  // namespace nim
