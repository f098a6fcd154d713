// First-hearing fixes of typed words, on the push-to-talk thread from memory: a misheard
// number after "type number", a two-word raid-marker line, a channel word at the start of a
// longer line, a two-word emote line, and invite or friend words before a known name.
#include "social_context.hpp"

#include "nim_commands.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_context_fields.hpp"
#include "social_lookups.hpp"
#include "social_names.hpp"

#include <algorithm>
#include <mutex>

namespace nim {

namespace {

using Uses = std::map<std::string, long long, std::less<>>;

// std::less<> lets the map be searched with a string_view without building a string. The result is
// a separate copy, so a caller can add to the counts, as the emote path does.
Uses transparent(const std::map<std::string, long long>& m) { return Uses(m.begin(), m.end()); }

std::vector<std::string> listed(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

const OneShotTargets& number_targets() {
    // Built on the first call and then shared; C++ makes the initialisation of a local static
    // thread-safe. It holds 100 entries, from 0 to 99, each pairing the spoken form with its
    // digits, so 42 ends in "42".
    static const OneShotTargets table = [] {
        OneShotTargets t;
        for (long long n = 0; n <= 99; ++n) t.emplace_back(_number_words_0_99(n), std::to_string(n));
        return t;
    }();
    return table;
}

// Every one-word spoken emote whose slash command is itself and not a combat command, each
// to itself. In the table's own order, which decides exact ties.
const OneShotTargets& emote_targets() {
    static const OneShotTargets table = [] {
        const CommandTables& c = command_tables();
        OneShotTargets t;
        for (const auto& [word, command] : c.WOW_EMOTE_ALL_ACTIONS) {
            // Emotes of several words are left out because the caller matches a single heard word.
            if (word.empty() || word.find(' ') != std::string::npos) continue;
            std::string bare = command;
            while (!bare.empty() && bare.front() == '/') bare.erase(bare.begin());
            // Leading slashes are dropped for the word comparison only: "wave" with "/wave" is
            // kept, while a word with some other command is dropped. The combat check uses the
            // command as stored, slash included.
            if (casefold(bare) != word || c.COMBAT_COMMANDS.contains(command)) continue;
            t.emplace_back(word, word);
        }
        return t;
    }();
    return table;
}

const OneShotTargets& marker_targets() {
    static const OneShotTargets table = [] {
        OneShotTargets t;
        // Unlike the emote and channel tables, the second half here is the command itself, so
        // raid_marker_action can return a pick as it is.
        for (const auto& [name, command] : command_tables().RAID_MARKER_NAMES) t.emplace_back(name, command);
        return t;
    }();
    return table;
}

// The channel words less the retired ones and "type", in the typed-mapping rules' order,
// which decides exact ties.
const OneShotTargets& channel_targets() {
    static const OneShotTargets table = [] {
        const CommandTables& c = command_tables();
        OneShotTargets t;
        for (const char* word : ADAPTIVE_INTENT_TARGETS) {
            // Wrapping the word in a string_view makes this a comparison of text and not of
            // pointers.
            if (c.RETIRED_CHANNEL_WORDS.contains(word) || std::string_view(word) == _CHANNEL_ONE_SHOT_EXCLUDED) continue;
            t.emplace_back(word, word);
        }
        return t;
    }();
    return table;
}

const OneShotTargets& lead_in_targets() {
    static const OneShotTargets table = {{"invite", "invite"}, {"friend", "friend"}};
    return table;
}

std::vector<std::string> word_keys(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& w : _adaptive_words(text)) out.push_back(adaptive_key(w));
    return out;
}

bool in_list(const std::vector<std::string>& words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

std::optional<std::string> SocialContextManager::type_number_one_shot(std::string_view heard) {
    // Up to three words are accepted, since a number can be heard in pieces. An empty or longer
    // text ends here, before any counts are copied.
    const std::vector<std::string> words = _adaptive_words(heard);
    if (words.empty() || words.size() > 3) return std::nullopt;
    if (!_one_shot_allowed("number", heard)) return std::nullopt;
    const Uses uses = transparent(_uses("number"));
    const auto pick = one_shot_pick(heard, number_targets(), TYPE_NUMBER_ONE_SHOT_SOUND,
                                    listed(_one_shot_excluded("number", heard)), &uses);
    if (!pick) return std::nullopt;
    // Reached only with a pick in hand, so a rejected or unmatched word fires nothing. The other
    // one-shots in this group keep the same order: allowed, pick, then fire.
    _fire_one_shot("number", heard, pick->first, pick->second);
    return pick->first;
}

std::optional<std::string> SocialContextManager::raid_marker_action(std::string_view line) {
    const CommandTables& c = command_tables();
    const std::vector<std::string> words = word_keys(line);
    // The passes below need one word as the mark and the other as the name, so a line of any other
    // length, or the same word twice, is left alone.
    if (words.size() != 2 || words[0] == words[1]) return std::nullopt;
    const std::string heard = words[0] + " " + words[1];
    // Folds the plural for the exact phrase lookup only, so "marks skull" is looked up as "mark
    // skull". The later passes work on the words as heard.
    auto plain = [](const std::string& w) { return w == "marks" ? std::string("mark") : w == "markers" ? std::string("marker") : w; };
    if (const std::string* command = c.RAID_MARKER_PHRASES.find(plain(words[0]) + " " + plain(words[1])))
        return *command;
    auto mark_word = [&](const std::string& w) { return in_list(c.RAID_MARKER_WORDS, w); };
    auto learned_mark = [&](const std::string& w) { return resolve_adaptive_alias("command_word", w) == "mark"; };
    // Either word may be the mark word, so each pass tries both orders. For "skull mark" the
    // second pair has "mark" as the mark and "skull" as the name.
    const std::pair<std::string, std::string> pairs[] = {{words[0], words[1]}, {words[1], words[0]}};
    // a learned mark word beside a marker name
    for (const auto& [mark, name] : pairs) {
        const std::string* command = c.RAID_MARKER_NAMES.find(name);
        // A listed mark word beside a marker name belongs to the phrase lookup above, so only a
        // learned one counts here.
        if (!command || mark_word(mark) || !learned_mark(mark)) continue;
        note_correction_use("command_word", mark, "mark");
        return *command;
    }
    // a misheard marker name beside a mark word
    for (const auto& [mark, name] : pairs) {
        // A word that is already a marker name or a mark word was not misheard, so it must not be
        // bent into another marker.
        if (c.RAID_MARKER_NAMES.contains(name) || mark_word(name)) continue;
        const bool learned = !mark_word(mark) && learned_mark(mark);
        if (!mark_word(mark) && !learned) continue;
        // A block on the whole line or on the name alone stops the guess. Sound is compared for
        // the name only, while exclusions and firing go by the whole line, mark word included.
        if (!_one_shot_allowed("command", heard) || !_one_shot_allowed("command", name)) continue;
        const Uses uses = transparent(_uses("command"));
        const auto pick = one_shot_pick(name, marker_targets(), RAID_MARKER_ONE_SHOT_SOUND,
                                        listed(_one_shot_excluded("command", heard)), &uses);
        if (!pick) continue;
        // Noted only after a pick, so a failed guess does not count as a use of the learned mark
        // word.
        if (learned) note_correction_use("command_word", mark, "mark");
        _fire_one_shot("command", heard, pick->first, pick->second);
        return pick->first;
    }
    // a misheard mark word beside a marker name
    for (const auto& [mark, name] : pairs) {
        const std::string* command = c.RAID_MARKER_NAMES.find(name);
        // Two marker names side by side are not taken as a misheard mark word, and listed mark
        // words need no guess.
        if (!command || c.RAID_MARKER_NAMES.contains(mark) || mark_word(mark)) continue;
        if (!_one_shot_allowed("command_word", mark) || _one_shot_excluded("command_word", mark).contains("mark"))
            continue;
        // Either form may be the closer match, so the better score counts, but the correction is
        // recorded as "mark" in both cases. A score equal to the limit passes.
        const double score = std::max(fine_score(mark, "mark"), fine_score(mark, "marker"));
        if (score < RAID_MARKER_ONE_SHOT_SOUND) continue;
        _fire_one_shot("command_word", mark, "mark", score);
        return *command;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, double>> SocialContextManager::_channel_one_shot(std::string_view first_key,
                                                                                       std::string_view rest) {
    // The guess needs enough words after the first one, as a short line gives too little sign that
    // a channel was meant.
    if (_adaptive_words(rest).size() < CHANNEL_ONE_SHOT_MIN_WORDS || !_one_shot_allowed("intent", first_key))
        return std::nullopt;
    // Checks the full list, not channel_targets(), so a correctly heard word that table leaves
    // out, such as a retired one, is not changed into another channel.
    for (const char* word : ADAPTIVE_INTENT_TARGETS)
        if (first_key == word) return std::nullopt;
    const Uses uses = transparent(_uses("intent"));
    // Nothing is fired here. The caller gets the pick with its score, or nullopt if none fits.
    return one_shot_pick(first_key, channel_targets(), CHANNEL_ONE_SHOT_SOUND,
                         listed(_one_shot_excluded("intent", first_key)), &uses);
}

std::optional<std::string> SocialContextManager::one_shot_two_part_emote(std::string_view first,
                                                                          std::string_view second) {
    const CommandTables& c = command_tables();
    const std::string a = adaptive_key(first), b = adaptive_key(second);
    if (a.empty() || b.empty()) return std::nullopt;
    auto learned_marker = [&](const std::string& w) { return resolve_adaptive_alias("emote_marker", w) == "emote"; };
    // A marker is a listed alias or a word already learned to mean "emote". Both passes use this
    // test to tell the marker from the emote word.
    auto marker = [&](const std::string& w) { return c.EMOTE_MARKER_ALIASES.contains(w) || learned_marker(w); };
    auto spoken_emote = [&](const std::string& w) { return c.WOW_EMOTE_ALL_ACTIONS.find(w); };
    const std::pair<std::string, std::string> pairs[] = {{a, b}, {b, a}};
    // a misheard emote word beside the marker
    for (const auto& [mark, word] : pairs) {
        // Only a word that is neither an emote nor a marker can be a misheard emote.
        if (!marker(mark) || spoken_emote(word) || marker(word)) continue;
        // A marker other than "emote" itself must also sound enough like it. Being an alias is not
        // enough here, since the other word is a guess as well.
        if (mark != "emote" && fine_score(mark, "emote") < MARKER_ONE_SHOT_SOUND) continue;
        if (!_one_shot_allowed("emote_action", word)) continue;
        // an emote's uses count its slash command's uses as a whole-line command too
        Uses uses = transparent(_uses("emote_action"));
        const auto commands = _uses("command");
        // With 3 uses as an emote and 2 uses of its command, the emote is weighed with 5. The sum
        // goes into the local copy, so the stored counts do not change.
        for (auto& [emote, n] : uses)
            if (const std::string* command = c.WOW_EMOTE_ALL_ACTIONS.find(emote))
                if (const auto it = commands.find(adaptive_key(*command)); it != commands.end()) n += it->second;
        const auto pick = one_shot_pick(word, emote_targets(), EMOTE_ONE_SHOT_SOUND,
                                        listed(_one_shot_excluded("emote_action", word)), &uses);
        if (!pick) continue;
        // Only a learned marker is credited; "emote" and the listed aliases work without any
        // learned correction.
        if (mark != "emote" && !c.EMOTE_MARKER_ALIASES.contains(mark)) note_correction_use("emote_marker", mark, "emote");
        _fire_one_shot("emote_action", word, pick->first, pick->second);
        // The pick is an emote word, not a command, so it is turned into its slash command here.
        const std::string* command = c.WOW_EMOTE_ALL_ACTIONS.find(pick->first);
        return command ? *command : "/" + pick->first;
    }
    // a misheard marker beside an emote word
    for (const auto& [word, mark] : pairs) {
        const std::string* command = spoken_emote(word);
        if (!command || spoken_emote(mark) || marker(mark)) continue;
        // "emote" is the only possible target, so any exclusion for this word is enough to rule
        // the guess out.
        if (!_one_shot_allowed("emote_marker", mark) || !_one_shot_excluded("emote_marker", mark).empty()) continue;
        const double score = fine_score(mark, "emote");
        if (score < MARKER_ONE_SHOT_SOUND) continue;
        _fire_one_shot("emote_marker", mark, "emote", score);
        return *command;
    }
    return std::nullopt;
}

std::optional<std::string> SocialContextManager::one_shot_social_prefix(const std::vector<std::string>& words) {
    if (words.size() < 2) return std::nullopt;
    const auto& known = command_tables().KNOWN_COMMAND_PHRASES;
    const auto l = lookups();
    // Tries the longest lead first and leaves at least one word for the name. The size check above
    // also keeps size() - 1 from wrapping on an empty list.
    for (std::size_t n = std::min<std::size_t>(SOCIAL_PREFIX_MAX_WORDS, words.size() - 1); n >= 1; --n) {
        std::string lead, rest;
        // Splits the words at n, with single spaces and none before either part. For "in", "vite",
        // "bob" and n = 2, lead is "in vite" and rest is "bob".
        for (std::size_t i = 0; i < words.size(); ++i) (i < n ? lead : rest) += (i == 0 || i == n ? "" : " ") + words[i];
        const std::string key = adaptive_key(lead);
        // A lead that is already right, or is a known command, is not corrected, but a shorter
        // lead may still be tried.
        if (key == "friend" || key == "invite" || known.contains(key)) continue;
        std::string name = py_strip(rest);
        while (!name.empty() && std::string_view(".!?,;:").find(name.back()) != std::string_view::npos) name.pop_back();
        // The rest must match a known name exactly by key before the lead is judged by sound. This
        // keeps ordinary sentences from becoming invites.
        if (!l->structural_name_index.contains(structural_name_key(name))) continue;
        if (!_one_shot_allowed("social_prefix", key)) continue;
        const Uses uses = transparent(_uses("social_prefix"));
        const auto pick = one_shot_pick(key, lead_in_targets(), LEAD_IN_ONE_SHOT_SOUND,
                                        listed(_one_shot_excluded("social_prefix", key)), &uses);
        if (!pick) continue;
        _fire_one_shot("social_prefix", lead, pick->first, pick->second);
        // Uses rest, not the trimmed name, so "bob?" is looked up as "bob" but comes back as
        // "invite bob?".
        return pick->first + " " + rest;
    }
    return std::nullopt;
}

}  // namespace nim
