#pragma once
// The keys and scores the learners compare heard and meant text with. The learning
// database stores adaptive keys and the decision log sound keys, so both are built exactly
// step by step: another rule would stop stored mappings from being found.
#include <map>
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

// The emote word of each emote slash command (command trimmed and case-folded -> word).
const std::map<std::string, std::string, std::less<>>& _EMOTE_WORDS_BY_ACTION();
std::string _emote_word_for_action(std::string_view action);
// ("emote_action", emote word) for a "command" whose target is an emote command, else
// both unchanged.
std::pair<std::string, std::string> merged_emote_kind(std::string_view kind, std::string_view target);

}  // namespace nim
