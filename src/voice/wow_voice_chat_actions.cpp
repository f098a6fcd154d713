// Routing: whole-line actions (keys, pairing, paste, slash commands, emotes, friend and
// invite) and the intent record of a final line.
#include "wow_voice_chat.hpp"

#include "nim_log.hpp"
#include "nim_regex.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <algorithm>

#include <exception>

namespace nim {

namespace {

// These patterns run in a fixed sequence in _normalize_command_text. The first slash pattern has
// no case flag because it sees a line already in lower case, while slash_lead ignores case because
// it runs on a line that keeps its capitals.
struct ActionPatterns {
    Regex trailing{"[.!?,;:]+$"};
    // The letter must end at a word boundary, so "control c" matches but "control center" does
    // not. The separator is optional, which lets "ctrlc" and "ctrl+c" both become "ctrl c".
    Regex ctrl{"\\b(ctrl|control|controls)\\s*[-+]?\\s*([acvxyz])\\b"};
    Regex plus{"\\s*\\+\\s*"};
    Regex marks{"[,;:.!?…\"“”„«»()\\[\\]–—-]+"};
    // Strips apostrophes that lack a word character on one side and keeps inner ones, so "'don't'"
    // still contains "don't".
    Regex edge_apostrophe{"(?<![\\w])['’‘`]+|['’‘`]+(?![\\w])"};
    Regex slash{"^(?:slash|flash|clash)[\\s]+(.+)$"};
    Regex slash_lead{"^(?:slash|flash|clash)\\s*", Regex::IGNORECASE};
};

// Built on first use and shared by later calls, so the patterns are compiled once.
const ActionPatterns& action_patterns() {
    static const ActionPatterns p;
    return p;
}

// Decodes first, so an accented letter is tested as one character and not as its separate bytes.
// An empty name passes, which is why callers test for empty beforehand. Digits pass here but fail
// in is_name_word.
bool has_only_name_chars(const std::string& name) {
    for (char32_t c : decode_utf8(name))
        if (!(py_isalnum(c) || c == U' ' || c == U'\'' || c == U'-' || c == U'’')) return false;
    return true;
}

// Stricter than has_only_name_chars: the word must start and end with a letter, and apostrophes or
// hyphens may stand only inside. "Kel'dor" passes; "'dor" and "Bob2" do not.
bool is_name_word(const std::string& word) {
    const std::u32string w = decode_utf8(word);
    if (w.empty() || !py_isalpha(w.front()) || !py_isalpha(w.back())) return false;
    for (char32_t c : w)
        if (!(py_isalpha(c) || c == U'\'' || c == U'-' || c == U'’')) return false;
    return true;
}

// Returns a pointer into the command table, or null when the word is no emote, so callers test it
// before dereferencing.
const std::string* emote_of(const std::string& word) { return command_tables().WOW_EMOTE_ALL_ACTIONS.find(word); }

}  // namespace

bool RoutingMixin::is_wow_named() const { return json_string(preset, "name") == "World of Warcraft"; }

// Returns the lower-case line without punctuation, and whether it opened with a spoken slash word.
// "Slash Dance!" becomes {"dance", true}; "Ctrl+C." becomes {"ctrl c", false}. A slash word with
// nothing after it stays an ordinary line.
std::pair<std::string, bool> RoutingMixin::_normalize_command_text(const std::string& text) {
    const ActionPatterns& p = action_patterns();
    std::string line = py_lower(collapse_whitespace(p.trailing.sub_literal(py_strip(text), "")));
    if (line.empty()) return {"", false};
    line = p.ctrl.sub(line, [](const RegexMatch& m) { return m.group(1) + " " + m.group(2); });
    line = p.plus.sub_literal(line, " ");
    line = p.marks.sub_literal(line, " ");
    line = p.edge_apostrophe.sub_literal(line, " ");
    // The line can become empty here although it passed the earlier check: a lone dash is not
    // trailing punctuation but is removed as a mark. Callers therefore have to handle an empty
    // line.
    line = collapse_whitespace(line);
    if (auto m = p.slash.match(line)) return {py_strip(m->group(1)), true};
    return {line, false};
}

// Adds the player's learned word swaps on top of the plain normalization. Key, clipboard and
// pairing checks call _normalize_command_text directly, so a swap cannot turn a line into one of
// those.
std::pair<std::string, bool> RoutingMixin::_normalize_voice_command(const std::string& text) {
    auto [line, slash] = _normalize_command_text(text);
    if (line.empty()) return {line, slash};
    if (auto service = learning()) {
        try {
            // An absent or empty swap, like an exception, leaves the normalized line in use, so a
            // learning problem does not stop built-in commands from matching.
            if (auto swapped = service->swap_command_words(line); swapped && !swapped->empty()) line = *swapped;
        } catch (const std::exception& e) {
            log_line(std::string("Command word swap warning: ") + e.what());
        }
    }
    return {line, slash};
}

// Returns the phrase that matched together with its action, or the input and no action. The phrase
// may be the shortened one, so callers report that phrase as used. The action is not checked here;
// each caller compares it with its own table of permitted actions.
std::pair<std::string, std::optional<std::string>> RoutingMixin::_learned_command_line(const std::string& normalized,
                                                                                      const std::string& warning) {
    auto service = learning();
    if (!service) return {normalized, std::nullopt};
    std::vector<std::string> candidates = {normalized};
    const auto words = py_split(normalized);
    const auto stripped = strip_filler_words(words);
    if (stripped.size() != words.size()) {
        std::string shorter;
        for (const auto& w : stripped) shorter += (shorter.empty() ? "" : " ") + w;
        // A line that turns into a built-in phrase once its filler words are gone is not looked up
        // in that form, so a learned alias for the built-in phrase cannot capture the longer line.
        if (!command_tables().KNOWN_COMMAND_PHRASES.count(shorter)) candidates.push_back(shorter);
    }
    try {
        for (const auto& c : candidates) {
            // The result has two layers, the lookup's answer and the alias inside it, and both
            // must be present before the inner text is read.
            auto r = service->resolve_adaptive_alias("command", c);
            if (r && *r) return {c, **r};
        }
    } catch (const std::exception& e) {
        log_line(warning + ": " + e.what());
    }
    return {normalized, std::nullopt};
}

std::optional<std::string> RoutingMixin::_get_learned_key_action(const std::string& normalized) {
    auto service = learning();
    // Built-in phrases are left out, so something learned cannot give them another meaning.
    if (!service || normalized.empty() || command_tables().KNOWN_COMMAND_PHRASES.count(normalized)) return std::nullopt;
    auto [line, action] = _learned_command_line(normalized, "Learned key lookup warning");
    if (!action) return std::nullopt;
    const auto& keys = command_tables().LEARNABLE_KEY_ACTIONS;
    // Keys and slash commands share the "command" alias kind, so a hit may well be a slash
    // command. Those are turned down here and left to _get_learned_command.
    if (std::find(keys.begin(), keys.end(), *action) == keys.end()) return std::nullopt;
    log_line("Learned key command: " + py_repr(line) + " -> " + py_repr(*action));
    service->note_correction_use("command", line, *action);
    return action;
}

std::optional<std::string> RoutingMixin::_get_exact_key_action(const std::string& text) {
    auto [line, slash] = _normalize_command_text(text);
    if (slash) return std::nullopt;
    if (const std::string* a = command_tables().VOICE_KEY_ACTIONS.find(line)) return *a;
    auto learned = _get_learned_key_action(line);
    // A learned paste is held back because pasting is reported by _is_exact_clipboard_action,
    // which _classify_social_intent asks first.
    if (learned == "CTRL+V") return std::nullopt;
    return learned;
}

bool RoutingMixin::_is_exact_clipboard_action(const std::string& text) {
    auto [line, slash] = _normalize_command_text(text);
    if (slash) return false;
    if (command_tables().VOICE_CLIPBOARD_ACTIONS.count(line)) return true;
    return _get_learned_key_action(line) == "CTRL+V";
}

// Pairing matches the built-in phrases alone, without learned aliases, and a leading slash word
// rules it out.
bool RoutingMixin::_is_companion_pair_action(const std::string& text) {
    auto [line, slash] = _normalize_command_text(text);
    return !slash && command_tables().COMPANION_PAIR_ACTIONS.count(line) > 0;
}

bool RoutingMixin::_is_companion_unpair_action(const std::string& text) {
    auto [line, slash] = _normalize_command_text(text);
    return !slash && command_tables().COMPANION_UNPAIR_ACTIONS.count(line) > 0;
}

// Tells whether an emote word may act without a slash or other explicit wording: either it is in
// the table of direct voice emotes, or the player has enabled it and the channel rule of
// _enabled_emote_words holds.
bool RoutingMixin::_emote_fires_alone(const std::string& word) {
    if (command_tables().WOW_EMOTE_VOICE_ACTIONS.contains(word)) return true;
    return _enabled_emote_words().count(word) > 0;
}

// Searches the table backwards from command to words, since several words can lead to one command.
// One word that may fire alone is enough.
bool RoutingMixin::_emote_action_fires_alone(const std::string& command) {
    for (const auto& [word, cmd] : command_tables().WOW_EMOTE_ALL_ACTIONS)
        if (cmd == command && _emote_fires_alone(word)) return true;
    return false;
}

// Replaces the whole earlier selection. Words outside the explicit-only table are dropped
// silently, and the new set is built before the lock so that the lock covers just the swap.
void RoutingMixin::set_emote_words(const std::vector<std::string>& words) {
    WordSet kept;
    for (const auto& w : words)
        if (command_tables().WOW_EXPLICIT_ONLY_EMOTE_TRIGGERS.count(w)) kept.insert(w);
    std::lock_guard lock(routing_mutex);
    emote_words = std::move(kept);
}

WordSet RoutingMixin::_enabled_emote_words() {
    // _classify_social_intent already holds this mutex when it gets here on the same thread, so
    // the mutex has to allow repeated locking by its owner.
    std::lock_guard lock(routing_mutex);
    if (emote_words.empty()) return {};
    // Enabled words act as emotes just while a line without a channel word would go to say. With
    // another channel in force the same word stays chat text.
    if (_unprefixed_channel() != "say") return {};
    return emote_words;
}

// Here the alias leads to an emote word, not to a command, so a second lookup finds the command.
// The tuple holds the matched phrase, the emote word and the command. A word that may not fire
// alone is skipped and the next candidate is tried.
std::optional<std::tuple<std::string, std::string, std::string>> RoutingMixin::_learned_emote_line(
    const std::string& normalized) {
    auto service = learning();
    if (!service) return std::nullopt;
    std::vector<std::string> candidates = {normalized};
    const auto words = py_split(normalized);
    const auto stripped = strip_filler_words(words);
    if (stripped.size() != words.size()) {
        std::string shorter;
        for (const auto& w : stripped) shorter += (shorter.empty() ? "" : " ") + w;
        if (!command_tables().KNOWN_COMMAND_PHRASES.count(shorter)) candidates.push_back(shorter);
    }
    try {
        for (const auto& c : candidates) {
            auto r = service->resolve_adaptive_alias("emote_action", c);
            if (!r || !*r) continue;
            const std::string* cmd = emote_of(**r);
            if (cmd && _emote_fires_alone(**r)) return std::make_tuple(c, **r, *cmd);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> RoutingMixin::_get_learned_command(const std::string& normalized) {
    auto service = learning();
    if (!service || normalized.empty()) return std::nullopt;
    auto [line, action] = _learned_command_line(normalized, "Learned command lookup warning");
    // An alias made straight to an emote command obeys the same rule as the spoken emote: if no
    // word for that command may fire alone, the alias is dropped and the emote aliases get their
    // turn.
    if (action && command_tables().WOW_EMOTE_ALL_ACTIONS.values().count(*action) && !_emote_action_fires_alone(*action))
        action.reset();
    if (!action || !command_tables().LEARNABLE_COMMAND_ACTIONS.count(*action)) {
        auto emote = _learned_emote_line(normalized);
        if (!emote) return std::nullopt;
        const auto& [l, word, cmd] = *emote;
        log_line("Learned emote: " + py_repr(l) + " -> " + py_repr(cmd));
        // The use is recorded with the emote word, because that is what the "emote_action" alias
        // holds; the returned command is derived from it.
        service->note_correction_use("emote_action", l, word);
        return cmd;
    }
    log_line("Learned command: " + py_repr(line) + " -> " + py_repr(*action));
    service->note_correction_use("command", line, *action);
    return action;
}

// Replaces a learned or one-shot misheard opening with "invite" or "friend". If "in bite" is
// learned as "invite", "in bite Bob" skips three words, matches two and becomes "invite Bob".
// Without a match the text comes back unchanged.
std::string RoutingMixin::_apply_learned_social_prefix(const std::string& text) {
    auto service = learning();
    if (!service) return text;
    const auto words = py_split(text);
    try {
        for (std::size_t n = 3; n >= 1; --n) {
            // At least one word must remain after the opening to serve as the name, so a
            // three-word line starts with an opening of two words.
            if (words.size() <= n) continue;
            std::string lead;
            for (std::size_t i = 0; i < n; ++i) lead += (i ? " " : "") + words[i];
            auto r = service->resolve_adaptive_alias("social_prefix", lead);
            if (r && *r && (**r == "invite" || **r == "friend")) {
                log_line("Learned " + **r + " words: " + py_repr(lead) + " -> " + py_repr(**r));
                service->note_correction_use("social_prefix", lead, **r);
                std::string out = **r;
                for (std::size_t i = n; i < words.size(); ++i) out += " " + words[i];
                return out;
            }
        }
    } catch (const std::exception& e) {
        log_line(std::string("Learned invite/friend lookup warning: ") + e.what());
        return text;
    }
    try {
        if (auto r = service->one_shot_social_prefix(words)) return *r;
    } catch (const std::exception& e) {
        log_line(std::string("Invite/friend one-shot warning: ") + e.what());
    }
    return text;
}

// Tries the most certain source first: a known player, then a known name at the start of the
// words, then the shape of the words. The last step needs exactly one word on clients with
// one-word names and two on others, none of them in the non-name list.
std::optional<std::string> RoutingMixin::_resolve_social_action_target(const std::string& name_in) {
    const std::string name = collapse_whitespace(name_in);
    if (name.empty() || !has_only_name_chars(name)) return std::nullopt;
    if (auto service = learning()) {
        try {
            if (auto r = service->resolve_player_target(name)) return r;
            if (auto r = service->known_name_at_start(name)) {
                log_line("Target starts with known player: " + py_repr(name) + " -> " + py_repr(*r));
                return r;
            }
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext player-target lookup warning: ") + e.what());
        }
    }
    const auto words = py_split(name);
    if (words.size() != (_wow_one_word_names() ? 1u : 2u)) return std::nullopt;
    for (const auto& w : words)
        if (!is_name_word(w) || command_tables().SOCIAL_ACTION_NON_NAME_WORDS.count(casefold(w))) return std::nullopt;
    return name;
}

// The looser second attempt after _resolve_social_action_target finds nothing. With any_words set
// it accepts the spoken words whole; otherwise it takes one to four words that each look like a
// name.
std::optional<std::string> RoutingMixin::_heard_social_action_target(const std::string& name_in, bool any_words,
                                                                    bool plain_invite) {
    static const WordSet INVITE_CHAT_WORDS = {"me", "us", "you", "him", "her", "them", "it", "the",
                                              "a", "an", "my", "your", "our", "his", "their"};
    const std::string name = collapse_whitespace(name_in);
    if (name.empty() || !has_only_name_chars(name)) return std::nullopt;
    const auto words = py_split(name);
    if (any_words) {
        // Keeps ordinary speech such as "invite me later" in chat. The first word exists because
        // the collapsed name was found not to be empty.
        if (plain_invite && INVITE_CHAT_WORDS.count(casefold(words[0]))) return std::nullopt;
        return name;
    }
    if (words.empty() || words.size() > 4) return std::nullopt;
    for (const auto& w : words)
        if (!is_name_word(w) || command_tables().SOCIAL_ACTION_NON_NAME_WORDS.count(casefold(w))) return std::nullopt;
    return name;
}

std::optional<std::string> RoutingMixin::_get_player_target_voice_action(const std::string& text) {
    // The explicit length of 3 makes the zero character part of the search set; without it the
    // string would end before that character. Text with a line break or a zero byte is refused, so
    // a command stays on one line.
    if (text.empty() || text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return std::nullopt;
    std::string line = _strip_social_action_punctuation(text);
    line = py_strip(action_patterns().slash_lead.sub_literal(line, "", 1));
    if (line.empty()) return std::nullopt;
    const auto before = py_split(py_lower(line));
    line = _apply_learned_social_prefix(line);
    const auto after = py_split(py_lower(line));
    auto first_two = [](const std::vector<std::string>& w) {
        return std::vector<std::string>(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, w.size())));
    };
    // Comparing the first two words in lower case shows whether learning changed the opening: "in
    // bite Bob" gives "in bite" against "invite bob". A rewritten opening is a weaker sign of a
    // command, so the name then has to pass the stricter check.
    const bool rewritten = first_two(before) != first_two(after);
    const std::string lower = py_lower(line);
    const CommandTables& t = command_tables();
    const std::string* bare = t.SOCIAL_ACTION_BARE_PHRASES.find(lower);
    if (!bare) {
        const std::string* u = t.WOW_UTILITY_VOICE_ACTIONS.find(lower);
        if (u && (*u == "/friend" || *u == "/invite")) bare = u;
    }
    // The whole line is a command without a name, so it is returned before the named patterns
    // could look for one.
    if (bare) {
        log_line("Voice command raw=" + py_repr(line) + " normalized=" + py_repr(lower) + " matched=" + py_repr(*bare));
        return *bare;
    }
    for (const auto& pattern : t.SOCIAL_ACTION_NAMED_PATTERNS) {
        auto m = pattern.pattern.fullmatch(line);
        if (!m) continue;
        const std::string spoken = collapse_whitespace(m->group("name"));
        const auto name_words = py_split(py_lower(spoken));
        bool all_target = !name_words.empty();
        bool has_target_word = false;
        for (const auto& w : name_words) {
            all_target = all_target && t.SOCIAL_ACTION_TARGET_WORDS.count(w);
            has_target_word = has_target_word || w == "target" || w == "player";
        }
        std::optional<std::string> command;
        // "invite target" sends the command without a name. The word "target" or "player" must
        // occur, so a phrase built just from the other words of that table does not count.
        if (all_target && has_target_word) {
            command = pattern.command;
        } else {
            // Any wording is accepted as a name after a clearly spoken "invite", "party invite" or
            // "group invite". Friend lines do not get this freedom.
            const bool any_words = !rewritten && !after.empty() &&
                                   (after[0] == "invite" ||
                                    (after.size() > 1 && (after[0] == "party" || after[0] == "group") && after[1] == "invite"));
            const bool plain_invite = !after.empty() && after[0] == "invite";
            auto target = _resolve_social_action_target(spoken);
            if (!target) target = _heard_social_action_target(spoken, any_words, plain_invite);
            if (target) command = pattern.command + " " + *target;
        }
        // A pattern that fits but yields no usable name does not end the search; later patterns
        // still get their chance.
        if (command) {
            log_line("Voice command raw=" + py_repr(line) + " normalized=" + py_repr(lower) + " matched=" +
                     py_repr(*command));
            return command;
        }
    }
    return std::nullopt;
}

// The order of the checks is the order of precedence: who, two-part emotes, utility commands, raid
// markers, friend and invite, then emotes, and learned commands last. A line that fits several is
// settled by the first.
std::optional<std::string> RoutingMixin::_get_exact_voice_action(const std::string& text) {
    if (!is_wow_named()) return std::nullopt;
    auto [line, slash] = _normalize_voice_command(text);
    if (line.empty()) return std::nullopt;
    const CommandTables& t = command_tables();
    // The slash word is required, so "who is coming" is not taken as a command here, while "slash
    // who Bob" becomes "/who bob". The 4 skips "who" and its space.
    if (slash && (line == "who" || line.rfind("who ", 0) == 0))
        return line == "who" ? std::string("/who") : "/who " + py_lower(line.substr(4));
    auto service = learning();
    if (auto e = _resolve_two_component_emote_action(line, service.get())) return e;
    if (const std::string* u = t.WOW_UTILITY_VOICE_ACTIONS.find(line)) return *u;
    if (service) {
        try {
            if (auto r = service->raid_marker_action(line)) return r;
        } catch (const std::exception& e) {
            log_line(std::string("Raid marker one-shot warning: ") + e.what());
        }
    }
    // Gets the raw text, because the normalized line has lost the capitals and hyphens that a
    // player name may need.
    if (auto s = _get_player_target_voice_action(text)) return s;
    if (const std::string* e = t.WOW_EMOTE_EXPLICIT_ACTIONS.find(line)) return *e;
    // A spoken slash opens the full emote table, including words that may not fire alone, but ends
    // the search there: learned commands are not consulted.
    if (slash) {
        if (const std::string* e = t.WOW_EMOTE_ALL_ACTIONS.find(line)) return *e;
        return std::nullopt;
    }
    if (const std::string* e = t.WOW_EMOTE_VOICE_ACTIONS.find(line)) return *e;
    if (_enabled_emote_words().count(line))
        if (const std::string* e = emote_of(line)) return *e;
    return _get_learned_command(line);
}

// Follows the precedence of _get_exact_voice_action to tell whether its action is an emote, so a
// change of order there has to be made here too. It records no use of a learned alias.
bool RoutingMixin::_is_exact_emote_action(const std::string& text) {
    if (!is_wow_named()) return false;
    auto [line, slash] = _normalize_voice_command(text);
    if (line.empty() || (slash && (line == "who" || line.rfind("who ", 0) == 0))) return false;
    const CommandTables& t = command_tables();
    auto service = learning();
    if (_resolve_two_component_emote_action(line, service.get())) return true;
    // A line in both the utility and emote tables counts as a utility command, as it does when the
    // action is chosen.
    if (t.WOW_UTILITY_VOICE_ACTIONS.contains(line)) return false;
    if (t.WOW_EMOTE_EXPLICIT_ACTIONS.contains(line)) return true;
    if (slash) return t.WOW_EMOTE_ALL_ACTIONS.contains(line);
    if (t.WOW_EMOTE_VOICE_ACTIONS.contains(line) || _enabled_emote_words().count(line)) return true;
    if (!service) return false;
    try {
        auto r = service->resolve_adaptive_alias("command", line);
        if (r && *r && t.WOW_EMOTE_ALL_ACTIONS.values().count(**r) && _emote_action_fires_alone(**r)) return true;
    } catch (const std::exception&) {
        return false;
    }
    return _learned_emote_line(line).has_value();
}

// Sorts a final line into key press, emote, other voice action, typed text or chat, in that order.
// The lock is held throughout, so the routing state it guards stays the same between the checks.
// Empty text or another preset returns the default intent with just the message filled in.
social_intent RoutingMixin::_classify_social_intent(const std::string& text) {
    std::lock_guard lock(routing_mutex);
    social_intent intent;
    intent.message = text;
    if (text.empty() || !is_wow_named()) return intent;
    std::optional<std::string> key = _is_exact_clipboard_action(text) ? std::optional<std::string>("CTRL+V")
                                                                      : _get_exact_key_action(text);
    if (key) {
        intent.kind = "voice_action";
        intent.channel = "voice_action";
        intent.action = key;
        intent.explicit_ = true;
        return intent;
    }
    if (auto action = _get_exact_voice_action(text)) {
        intent.is_emote = _is_exact_emote_action(text);
        intent.kind = intent.is_emote ? "emote" : "voice_action";
        intent.channel = intent.kind;
        intent.action = action;
        intent.explicit_ = true;
        const std::string first = py_split(*action).empty() ? "" : py_split(*action)[0];
        // Emotes, friend and invite qualify for logging; an action such as "/who bob" does not.
        // Comparing the first word lets "/invite Bob" count the same as "/invite".
        intent.qualifies_logging = intent.is_emote || first == "/friend" || first == "/invite";
        return intent;
    }
    const ChannelParse parse = _parse_channel_and_text(text);
    intent.kind = parse.channel == "type" ? "type" : "chat";
    intent.channel = parse.channel;
    intent.message = parse.message;
    intent.explicit_ = parse.spoken;
    if (parse.spoken && parse.channel == "type") intent.message = _type_line_text(parse.message).second;
    // Takes the target's name off a spoken whisper so that the message holds the body alone. The
    // split depends on whether names on this client are one word.
    if (parse.spoken && parse.channel == "whisper")
        intent.message = _split_whisper_target_message(parse.message, _wow_one_word_names()).body;
    static const WordSet LOGGING = {"say", "raid", "guild", "party", "reply", "officer", "whisper", "instance", "emote"};
    // Tested after the message was reduced, so a whisper that is just a name has an empty body and
    // does not qualify. Typed and unrouted lines are left out because their channels are not in
    // the set.
    intent.qualifies_logging = !intent.message.empty() && LOGGING.count(parse.channel) > 0;
    return intent;
}

}  // namespace nim
