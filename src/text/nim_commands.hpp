#pragma once
// The spoken vocabulary of the voice service (whole-line command, emote, key, clipboard and
// pairing phrases, friend and invite lines, channel words, reject phrases, starter rows),
// and the small text functions the routing, the cleanup and the learning service share.
// The tables are built once, on first use, and only read afterwards: any thread may read
// them without a lock.
#include "nim_json.hpp"
#include "nim_regex.hpp"
#include "nim_social_hooks.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nim {

// A phrase -> value table that keeps the order in which keys were first added.
class PhraseTable {
public:
    using Entry = std::pair<std::string, std::string>;
    void set(const std::string& key, const std::string& value);
    bool erase(std::string_view key);
    const std::string* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    std::set<std::string> values() const;

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

using WordSet = std::set<std::string, std::less<>>;

struct EmoteWordCategory {
    std::string key;
    std::string label;
    std::vector<std::string> words;
};

struct NamedSocialPattern {
    Regex pattern;  // matched against the whole line, case ignored; the name is group "name"
    std::string command;
};

struct ChannelAliasGroup {
    std::vector<std::string> keys;  // in order of preference
    std::vector<std::string> aliases;
};

struct StarterMapping {
    std::string kind;
    std::string heard;
    std::string target;
};

struct CommandTables {
    PhraseTable WOW_UTILITY_VOICE_ACTIONS;
    std::vector<std::string> RAID_MARKER_WORDS;
    PhraseTable RAID_MARKER_NAMES;
    PhraseTable RAID_MARKER_PHRASES;
    std::vector<std::string> WOW_SIMPLE_EMOTES;
    PhraseTable WOW_EMOTE_VOICE_ACTIONS;
    PhraseTable WOW_EMOTE_ALL_ACTIONS;
    PhraseTable WOW_EMOTE_EXPLICIT_ACTIONS;
    WordSet WOW_EXPLICIT_ONLY_EMOTE_TRIGGERS;
    std::vector<EmoteWordCategory> EMOTE_WORD_CATEGORIES;
    WordSet EMOTE_MARKER_ALIASES;
    PhraseTable VOICE_KEY_ACTIONS;
    WordSet VOICE_CLIPBOARD_ACTIONS;
    std::vector<std::string> LEARNABLE_KEY_ACTIONS;
    WordSet COMPANION_PAIR_ACTIONS;
    WordSet COMPANION_UNPAIR_ACTIONS;
    std::vector<std::string> FRIEND_PREFIXES;
    std::vector<std::string> INVITE_PREFIXES;
    PhraseTable SOCIAL_ACTION_BARE_PHRASES;
    std::string SEND_INVITE_TO;  // pattern text of the "send ... invite to" lead
    std::vector<NamedSocialPattern> SOCIAL_ACTION_NAMED_PATTERNS;
    WordSet SOCIAL_ACTION_NON_NAME_WORDS;
    WordSet SOCIAL_ACTION_TARGET_WORDS;
    std::vector<ChannelAliasGroup> VOICE_CHANNEL_ALIAS_GROUPS;
    WordSet RETIRED_CHANNEL_WORDS;
    std::vector<std::pair<std::string, std::string>> REMEMBER_CHANNEL_CHOICES;
    WordSet DEFAULT_REMEMBERED_CHANNELS;
    WordSet REMEMBERABLE_CHANNELS;
    WordSet COMBAT_COMMANDS;
    WordSet LEARNABLE_COMMAND_ACTIONS;
    WordSet KNOWN_COMMAND_PHRASES;
    std::vector<StarterMapping> STARTER_MAPPINGS;
    WordSet STARTER_COMMAND_WORD_TARGETS;
    std::vector<std::string> REJECT_CORRECTION_VERBS;
    std::vector<std::string> REJECT_CORRECTION_NOUNS;
    WordSet REJECT_CORRECTION_PHRASES;
    std::string REJECT_CORRECTION_ACTION;
    WordSet LEADING_FILLER_WORDS;
};

const CommandTables& command_tables();

// The word separators of spoken lines, as the body of a pattern character class, and
// SEP: one or more of them.
extern const char* const WORD_SEPARATORS;
std::string SEP();

// The prefix alternation: longest first (ties in given order), each gap one or more
// white-space characters.
std::string _social_prefix_regex(const std::vector<std::string>& phrases);

// ---- text helpers ----
// A setting value: a list of channel keys, or anything else (the default set).
WordSet normalize_remembered_channels(const Json* channels);
std::string _strip_social_action_punctuation(std::string_view text);
std::string _sanitize_whisper_target_punctuation(std::string_view message, bool one_word = false);

struct WhisperSplit {
    std::optional<std::string> target;
    std::string body;
    std::string cleaned;
    bool operator==(const WhisperSplit&) const = default;
};
WhisperSplit _split_whisper_target_message(std::string_view message, bool one_word = false);
std::string _capitalize_whisper_body(std::string_view message);
std::vector<std::string> strip_filler_words(const std::vector<std::string>& words);
std::optional<std::string> bare_type_line(std::string_view text);

struct TypeLineSplit {
    std::string mode;       // "raw", "name" or "number"
    std::size_t position;   // byte offset where the typed text begins
    bool operator==(const TypeLineSplit&) const = default;
};
std::optional<TypeLineSplit> split_type_line(std::string_view text);
// (mode or none, the text after the type words; the text unchanged when no type line)
std::pair<std::optional<std::string>, std::string> type_line_body(std::string_view text);
std::optional<std::string> _resolve_two_component_emote_action(std::string_view text, SocialHooks* social);
bool _is_wow_preset(const Json& preset);
bool is_reject_correction_phrase(std::string_view text);

}  // namespace nim
