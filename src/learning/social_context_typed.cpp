// Typed mappings on the push-to-talk path: the exact lookup, the corrections the cleanup
// runs before routing, the command-word swap, and the uses they note.
#include "social_context.hpp"

#include "nim_commands.hpp"
#include "nim_log.hpp"
#include "nim_regex.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"
#include "social_context_fields.hpp"
#include "social_lookups.hpp"
#include "social_names.hpp"
#include "social_vocab.hpp"

#include <algorithm>
#include <array>

namespace nim {

namespace {

// Words that may rightly follow "type". Both type-word corrections return the line as it came when
// the heard word is one of these, so a correct line is never run through the learned mappings.
inline constexpr std::array<std::string_view, 6> TYPE_SUB_WORDS = {"name",    "names",   "number",
                                                                   "player", "numbers", "players"};

bool type_sub_word(std::string_view key) {
    return std::find(TYPE_SUB_WORDS.begin(), TYPE_SUB_WORDS.end(), key) != TYPE_SUB_WORDS.end();
}

// The channel word's marks: the separators without the quotation marks.
#define NIM_CHANNEL_MARKS "\\s,.:;!?\\x{2026}\\-\\x{2013}\\x{2014}"

// Splits a line into four groups: leading space, a phrase of exactly n words, the marks after it,
// and the rest. The words of a phrase may be joined by spaces or commas but not by other marks, so
// "a. b" has no two-word phrase. With one word, "parti, hello" gives "", "parti", ", " and
// "hello".
const Regex& channel_phrase_re(int words) {
    static const auto make = [](int n) {
        std::string word = "[^" NIM_CHANNEL_MARKS "]+";
        std::string phrase = word;
        for (int i = 1; i < n; ++i) phrase += "[\\s,]+" + word;
        return Regex("^(\\s*)(" + phrase + ")([" NIM_CHANNEL_MARKS "]*)(.*)\\Z", Regex::DOTALL);
    };
    // Slot 0 repeats the one-word pattern so that the word count is the index itself; the clamp
    // below keeps a count outside 1 to 4 inside the array.
    static const std::array<Regex, 5> res = {make(1), make(1), make(2), make(3), make(4)};
    return res[static_cast<std::size_t>(std::clamp(words, 1, 4))];
}

// Takes the first word of a line and keeps the separators on both sides in groups of their own, so
// the line can be put back together unchanged around a new word. At least one separator must
// follow the word, so a line that is a single word with nothing after it does not match.
const Regex& bare_word_re() {
    static const Regex re = [] {
        const std::string sep = WORD_SEPARATORS;
        return Regex("^([" + sep + "]*)([^" + sep + "]+)([" + sep + "]+)(.*)\\Z", Regex::DOTALL);
    }();
    return re;
}

// Group 1 holds "type" in the speaker's own case together with its separators, and group 2 the
// word after it. Only group 2 is ever replaced, so the rest of the line keeps its spelling and
// spacing.
const Regex& type_word_re() {
    static const Regex re = [] {
        const std::string sep = WORD_SEPARATORS;
        return Regex("^([" + sep + "]*type[" + sep + "]+)([^" + sep + "]+)([" + sep + "]+)(.*)\\Z",
                     Regex::DOTALL | Regex::IGNORECASE);
    }();
    return re;
}

// The pointer leads into l, so the caller must hold its lookups for as long as it uses the index.
// A kind with no mappings has no index and gives null.
const AdaptiveIndexes::mapped_type* kind_index(const SocialLookups& l, std::string_view kind) {
    const auto it = l.adaptive_indexes.find(std::string(kind));
    return it == l.adaptive_indexes.end() ? nullptr : &it->second;
}

std::optional<std::string> find_in(const SocialLookups& l, std::string_view kind, std::string_view key) {
    const auto* index = kind_index(l, kind);
    if (!index) return std::nullopt;
    const auto it = index->find(std::string(key));
    if (it == index->end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string SocialContextManager::_loose_command_key(std::string_view text) { return loose_command_key(text); }

// Finds the key under which a command mapping is stored: the heard key itself when it has a
// mapping, else the stored key with the same loose form. When neither exists the heard key comes
// back unchanged, so the caller gets a key in every case and can't tell from it whether a mapping
// exists.
std::string SocialContextManager::_stored_command_key(std::string_view heard_key) const {
    const auto l = lookups();
    if (const auto* index = kind_index(*l, "command"); index && index->contains(std::string(heard_key)))
        return std::string(heard_key);
    const auto it = l->adaptive_loose_commands.find(loose_command_key(heard_key));
    return it != l->adaptive_loose_commands.end() ? it->second : std::string(heard_key);
}

// An exact key wins for each kind. Commands get a second chance through the loose form, which
// leads to a stored key and not to a target, hence the second lookup in the command index.
std::optional<std::string> SocialContextManager::resolve_adaptive_alias(std::string_view kind, std::string_view heard) {
    const std::string key = adaptive_key(heard);
    if (key.empty()) return std::nullopt;
    const auto l = lookups();
    if (auto target = find_in(*l, kind, key)) return target;
    if (kind != "command") return std::nullopt;
    const auto loose = l->adaptive_loose_commands.find(loose_command_key(key));
    if (loose == l->adaptive_loose_commands.end()) return std::nullopt;
    return find_in(*l, "command", loose->second);
}

// Replaces misheard words inside a command, but keeps the result only when the whole line becomes
// a known command phrase. If "numba" is mapped to "number", "type numba" becomes "type number"
// only if that phrase is known. A swapped line is returned in its adaptive_key form; otherwise the
// caller gets its own text back untouched.
std::string SocialContextManager::swap_command_words(std::string_view line) {
    const std::string key = adaptive_key(line);
    const CommandTables& tables = command_tables();
    if (key.empty() || tables.KNOWN_COMMAND_PHRASES.contains(key)) return std::string(line);
    std::vector<std::pair<std::string, std::string>> words;
    {
        // The pairs are copied into words, so the lookups need not be held beyond this block.
        // Mappings whose target is not one of the starter command words are left out.
        const auto l = lookups();
        if (const auto* index = kind_index(*l, "command_word"))
            for (const auto& [heard, target] : *index)
                if (tables.STARTER_COMMAND_WORD_TARGETS.contains(target)) words.emplace_back(heard, target);
    }
    if (words.empty()) return std::string(line);
    // Longer heard texts go first, so a mapping for two words is tried before a mapping for one of
    // them can break the pair up. The stable sort keeps equal lengths in the index's key order,
    // which makes the result repeatable.
    std::stable_sort(words.begin(), words.end(),
                     [](const auto& a, const auto& b) { return utf8_length(a.first) > utf8_length(b.first); });
    std::string swapped = key;
    std::vector<std::pair<std::string, std::string>> used;
    for (const auto& [heard, target] : words) {
        if (heard.empty()) continue;
        // An apostrophe counts as part of a word here, which a plain word boundary would not do:
        // "don" must not match inside "don't". The search runs on the text swapped so far, so a
        // later mapping sees the targets put in before it.
        const Regex whole("(?<![\\w'])" + regex_escape(heard) + "(?![\\w'])");
        if (!whole.search(swapped)) continue;
        swapped = whole.sub_literal(swapped, target);
        used.emplace_back(heard, target);
    }
    // Uses are noted only past this check, so swaps that lead to no known phrase don't count as
    // uses of their mappings.
    if (used.empty() || !tables.KNOWN_COMMAND_PHRASES.contains(swapped)) return std::string(line);
    for (const auto& [heard, target] : used) note_correction_use("command_word", heard, target);
    log_line("Command word swap: " + py_repr(line) + " -> " + py_repr(swapped));
    return swapped;
}

// Corrects the words that open a line. Phrases of four, three and two words are tried before the
// single word, so the longest stored phrase wins, and at most one correction is made. Phrases need
// a stored mapping; only the single word can fall back on a one-shot guess.
std::string SocialContextManager::apply_adaptive_intent_correction(std::string_view text) {
    if (text.empty()) return std::string(text);
    const auto l = lookups();
    auto corrected_with = [&](const RegexMatch& m, const std::string& target) {
        return m.group(1) + target + m.group(3) + m.group(4);
    };
    for (int words = 4; words >= 2; --words) {
        const auto m = channel_phrase_re(words).match(text);
        if (!m) continue;
        const std::string phrase = m->group(2);
        const auto target = find_in(*l, "intent", adaptive_key(phrase));
        if (!target) continue;
        note_correction_use("intent", phrase, *target);
        std::string out = corrected_with(*m, *target);
        log_line("Adaptive intent correction: " + py_repr(text) + " -> " + py_repr(out));
        return out;
    }
    const auto m = channel_phrase_re(1).match(text);
    if (!m) return std::string(text);
    const std::string word = m->group(2);
    // A stored mapping goes before a one-shot guess, and _channel_one_shot is asked only when
    // there is none. Both ways record what they did, one as a use and the other as a fired
    // one-shot.
    std::optional<std::string> target = find_in(*l, "intent", adaptive_key(word));
    if (target) {
        note_correction_use("intent", word, *target);
    } else if (const auto pick = _channel_one_shot(adaptive_key(word), m->group(4))) {
        target = pick->first;
        _fire_one_shot("intent", word, *target, pick->second);
    } else {
        return std::string(text);
    }
    std::string out = corrected_with(*m, *target);
    if (out != text) log_line("Adaptive intent correction: " + py_repr(text) + " -> " + py_repr(out));
    return out;
}

// Handles a line that lacks "type" in front and whose first word was learned as a mishearing of
// "number". Other learned targets are not applied here.
std::string SocialContextManager::apply_bare_type_word_correction(std::string_view text) {
    const auto m = bare_word_re().match(text);
    if (!m) return std::string(text);
    const std::string word = m->group(2);
    const std::string key = adaptive_key(word);
    // Lines that open with "type" belong to apply_type_word_correction; "pipe" and "hype" are left
    // alone even if a mapping for them exists.
    if (type_sub_word(key) || key == "type" || key == "pipe" || key == "hype") return std::string(text);
    const auto l = lookups();
    // A missing mapping compares unequal to "number" as well, so this one test covers both no
    // mapping and a different target.
    if (find_in(*l, "command_word", key) != std::optional<std::string>("number")) return std::string(text);
    std::string out = m->group(1) + "number" + m->group(3) + m->group(4);
    // The corrected line is tested before the use is noted, so a line that is refused leaves no
    // trace.
    if (!bare_type_line(out)) return std::string(text);
    note_correction_use("command_word", word, "number");
    log_line("Name/number word correction: " + py_repr(text) + " -> " + py_repr(out));
    return out;
}

// Corrects the word after "type" to "player" or "number". A stored mapping decides if there is
// one; otherwise the words that follow decide which targets may be guessed by sound.
std::string SocialContextManager::apply_type_word_correction(std::string_view text) {
    const auto m = type_word_re().match(text);
    if (!m) return std::string(text);
    const std::string word = m->group(2);
    const std::string key = adaptive_key(word);
    const std::string rest = m->group(4);
    // Nothing is corrected when only spaces and punctuation follow, since the words after it are
    // what the choice of target rests on.
    if (type_sub_word(key) || py_strip_chars(rest, " .,:;!?\u2026").empty()) return std::string(text);
    const std::vector<std::string> words = _adaptive_words(rest);
    const std::string first = words.empty() ? std::string() : casefold(words.front());
    const bool before_name = first == "name" || first == "named" || first == "names";
    const auto l = lookups();
    std::optional<std::string> target = find_in(*l, "command_word", key);
    if (!target) {
        // a first hearing: the word that sounds like "player" or "number", as the rest fits
        OneShotTargets candidates;
        // The length of the rest narrows the choice. Three words starting with "name" offer both
        // targets, four or five offer "player" only, and one to three words without such a start
        // offer "number" only. Six or more words offer nothing and the line stays as it is.
        if (words.size() >= 3 && words.size() <= 5 && before_name) candidates.emplace_back("player", "player");
        if (!words.empty() && words.size() <= 3) candidates.emplace_back("number", "number");
        if (candidates.empty() || !_one_shot_allowed("command_word", word)) return std::string(text);
        const std::set<std::string> blocked = _one_shot_excluded("command_word", word);
        const auto pick = one_shot_pick(word, candidates, TYPE_WORD_ONE_SHOT_SOUND, {blocked.begin(), blocked.end()});
        if (!pick) return std::string(text);
        target = pick->first;
        _fire_one_shot("command_word", word, *target, pick->second);
    } else if (*target == "number" || (*target == "player" && before_name)) {
        // A stored "number" applies whatever follows, while a stored "player" needs "name",
        // "named" or "names" next. Any other stored target leaves the line alone and does not open
        // the way to a guess.
        note_correction_use("command_word", word, *target);
    } else {
        return std::string(text);
    }
    std::string out = m->group(1) + *target + m->group(3) + rest;
    log_line("Type word correction: " + py_repr(text) + " -> " + py_repr(out));
    return out;
}

}  // namespace nim
