// The text functions of the command vocabulary: remembered channels, friend and invite
// punctuation, whisper targets, the type-line grammar, two-word emotes, the WoW preset
// test and the spoken reject. None of them fails on any text.
#include "nim_commands.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <exception>
#include <initializer_list>

namespace nim {

namespace {

// Invalid UTF-8 from the recogniser is read with replacement characters.
std::string valid_text(std::string_view text) { return valid_utf8(text) ? std::string(text) : sanitize_utf8(text); }

// Wraps the separator list in brackets so it can stand inside a larger pattern; SEP() from the
// header is the "one or more" form.
std::string sep_class() { return std::string("[") + WORD_SEPARATORS + "]"; }

// Joins pattern pieces (one append per piece keeps GCC's -Wrestrict quiet at -O3).
std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& part : parts) out.append(part);
    return out;
}

struct Patterns {
    // Sentence marks, brackets and long dashes go wherever they stand, but apostrophes and hyphens
    // go only at the start or end of a word. That keeps names such as "o'brien" or "anna-lee"
    // whole while a free-standing " - " disappears.
    Regex social_punct{
        "[.,;:!?\\x{2026}\"\\x{201C}\\x{201D}\\x{201E}\\x{AB}\\x{BB}()\\[\\]{}*_~]+"
        "|(?:^|(?<=\\s))['\\x{2018}\\x{2019}`\\x{B4}-]+"
        "|['\\x{2018}\\x{2019}`\\x{B4}-]+(?=\\s|\\Z)"
        "|[\\x{2013}\\x{2014}]+"};
    Regex lead_quotes{"^(\\s*)['\"\\x{2018}\\x{2019}\\x{201C}\\x{201D}`]+"};
    // A run of points or dashes standing free after the first word, as in "Anna ... hello". The
    // first word may hold no hyphen here, so "Anna-Lee - hi" does not match.
    Regex free_run{"^(\\s*[^\\s.,;:!?\\x{2026}\\-\\x{2013}\\x{2014}]+)\\s+[.\\x{2026}\\-\\x{2013}\\x{2014}]+\\s+"};
    // The punctuation must touch the first word: "Anna, hello" matches, "Anna hello, there" does
    // not. DOTALL lets the rest run over line breaks.
    Regex target_one{"^\\s*([^\\s,.;:!?]+)([,.;:!?]+)(.*)\\Z", Regex::DOTALL};
    // Same idea with the punctuation touching the second word, as in "Anna Lee: hello".
    Regex target_two{"^\\s*(\\S+\\s+[^\\s,.;:!?]+)([,.;:!?]+)(.*)\\Z", Regex::DOTALL};
    // The possessive ++ matters: for a body of only "..." an ordinary + would give back one point
    // to satisfy the lookahead and strip the other two. As written, such a body does not match and
    // stays whole.
    Regex body_lead{"^\\s*[,;:.\\x{2026}\\-\\x{2013}\\x{2014}]++\\s*(?=\\S)"};
    // Case is not ignored, so only a word of plain lower-case letters matches, and it must end at
    // white space, punctuation or the end of the text. "x2 now" does not match, because a digit
    // follows the x.
    Regex body_word{"^(\\s*)([a-z][a-z'\\x{2019}\\-]*)(?=\\s|[.,!?;:]|\\Z)"};
    // The sub group is optional and needs a separator after it, so "type number" with nothing
    // behind it matches only up to "number" and leaves sub unset.
    Regex type_line{cat({"^", sep_class(), "*type", SEP(), "(?:(?P<sub>players?", SEP(),
                         "(?:names|named|name)|numbers|number)", SEP(), ")?"}),
                    Regex::IGNORECASE};
    // The same line with the leading type word absent, as in "number 25" or "player named Anna";
    // separators are captured so the line can be rebuilt as it was spoken.
    Regex bare_type{cat({"^(?P<lead>", sep_class(), "*)(?P<sub>player", SEP(), "(?:named|name)|number)(?P<sep>",
                         SEP(), ")(?P<rest>.*)"}),
                    Regex::IGNORECASE | Regex::DOTALL};
    Regex bare_words{"[^\\s.,:;!?\\x{2026}\\-\\x{2013}\\x{2014}\"\\x{201C}\\x{201D}]+"};
    Regex commas_points{"[,.]+"};
    Regex non_letters{"[^a-z]+"};
};

// The patterns are compiled on the first call; initialisation of a function-local static is
// thread-safe, so callers need no lock.
const Patterns& command_patterns() {
    static const Patterns p;
    return p;
}

// "and" and "a" are accepted inside a number ("a hundred and five") but do not make one by
// themselves; bare_type_line checks that separately.
const WordSet& type_number_words() {
    static const WordSet words = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
                                  "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen",
                                  "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty", "forty",
                                  "fifty", "sixty", "seventy", "eighty", "ninety", "hundred", "thousand",
                                  "and", "a"};
    return words;
}

// str.split(None, maxsplit)
std::vector<std::string> split_max(std::string_view text, std::size_t maxsplit) {
    std::vector<std::string> out;
    const std::u32string cps = decode_utf8(text);
    std::size_t i = 0;
    while (i < cps.size()) {
        while (i < cps.size() && py_isspace(cps[i])) ++i;
        // Trailing white space ends the loop here, so it yields no empty last piece.
        if (i >= cps.size()) break;
        // With maxsplit pieces taken, the remainder becomes one final piece: its inner spacing is
        // kept and only its end is trimmed. "anna lee hi  there " with 2 gives "anna", "lee" and
        // "hi  there".
        if (out.size() == maxsplit) {
            std::size_t e = cps.size();
            while (e > i && py_isspace(cps[e - 1])) --e;
            out.push_back(encode_utf8(std::u32string_view(cps).substr(i, e - i)));
            break;
        }
        const std::size_t start = i;
        while (i < cps.size() && !py_isspace(cps[i])) ++i;
        out.push_back(encode_utf8(std::u32string_view(cps).substr(start, i - start)));
    }
    return out;
}

}  // namespace

// Only a missing or non-array setting yields the defaults. An empty array is a valid choice and
// gives an empty set, and so does an array holding nothing but unknown keys.
WordSet normalize_remembered_channels(const Json* channels) {
    const CommandTables& t = command_tables();
    if (channels == nullptr || !channels->is_array()) return t.DEFAULT_REMEMBERED_CHANNELS;
    WordSet out;
    for (const auto& item : *channels) {
        if (!item.is_string()) continue;  // str() of any other value is no channel key
        const std::string key = item.get<std::string>();
        if (t.REMEMBERABLE_CHANNELS.count(key)) out.insert(key);
    }
    // "warning" and "alert" are remembered together: either one brings in the other, so the result
    // holds both or neither.
    if (out.count("warning")) out.insert("alert");
    if (out.count("alert")) out.insert("warning");
    return out;
}

// Each punctuation run becomes a space rather than nothing, so "anna,bob" turns into two words;
// the collapse then removes the surplus blanks.
std::string _strip_social_action_punctuation(std::string_view text) {
    return collapse_whitespace(command_patterns().social_punct.sub_literal(valid_text(text), " "));
}

// Works in a fixed order: opening quotes first, then a free run of points or dashes after the
// first word, then the punctuation attached to the name. The later patterns expect the name at the
// very start, which a leading quote would upset.
std::string _sanitize_whisper_target_punctuation(std::string_view message_in, bool one_word) {
    std::string message = valid_text(message_in);
    if (message.empty()) return message;
    const Patterns& p = command_patterns();
    message = p.lead_quotes.sub(message, [](const RegexMatch& m) { return m.group(1); }, 1);
    if (auto m = p.free_run.match(message))
        message = m->group(1) + " " + message.substr(m->end());
    const Regex& target = one_word ? p.target_one : p.target_two;
    // The name and the rest are rejoined with one space even where none was spoken: with one_word,
    // "Anna,hello" becomes "Anna hello" and "Anna!" becomes "Anna". Without a match the message
    // keeps its punctuation.
    if (auto m = target.match(message)) {
        const std::string name = py_strip(m->group(1));
        const std::string rest = py_lstrip(m->group(3));
        return rest.empty() ? name : name + " " + rest;
    }
    return message;
}

WhisperSplit _split_whisper_target_message(std::string_view message, bool one_word) {
    WhisperSplit out;
    // Stripping first and returning on an empty result leaves at least one word, which parts[0]
    // below relies on.
    out.cleaned = _sanitize_whisper_target_punctuation(py_strip(valid_text(message)), one_word);
    if (out.cleaned.empty()) return out;
    if (one_word) {
        const auto parts = split_max(out.cleaned, 1);
        out.target = parts[0];
        if (parts.size() > 1) out.body = py_strip(parts[1]);
        return out;
    }
    const auto parts = split_max(out.cleaned, 2);
    // In two-word mode a single word is no target: target stays unset and body empty, while
    // cleaned still carries the word. "Anna Lee hi there" gives the target "Anna Lee" and the body
    // "hi there".
    if (parts.size() < 2) return out;
    out.target = parts[0] + " " + parts[1];
    if (parts.size() > 2) out.body = py_strip(parts[2]);
    return out;
}

// Drops punctuation left over in front of the body, then raises its first letter: ", hello there"
// becomes "Hello there".
std::string _capitalize_whisper_body(std::string_view message_in) {
    std::string message = valid_text(message_in);
    if (message.empty()) return message;
    const Patterns& p = command_patterns();
    if (auto m = p.body_lead.match(message)) message = message.substr(m->end());
    if (auto m = p.body_word.match(message)) {
        // body_word guarantees a letter from a to z at this byte, so the arithmetic changes
        // exactly one byte and cannot split a UTF-8 sequence.
        const std::size_t at = m->start(2);
        message[at] = static_cast<char>(message[at] - 'a' + 'A');
    }
    return message;
}

// Removes at most one filler, and never the only word, so a non-empty list stays non-empty.
std::vector<std::string> strip_filler_words(const std::vector<std::string>& words) {
    if (words.size() > 1 && command_tables().LEADING_FILLER_WORDS.count(words.front()))
        return std::vector<std::string>(words.begin() + 1, words.end());
    return words;
}

// Returns the line with the type word put in front, or nothing when the words after the lead do
// not look like a short name or number. The limits keep ordinary sentences that happen to begin
// with "number" from being typed.
std::optional<std::string> bare_type_line(std::string_view text_in) {
    const std::string text = valid_text(text_in);
    const Patterns& p = command_patterns();
    const auto m = p.bare_type.match(text);
    if (!m) return std::nullopt;
    const std::string sub = m->group("sub");
    const std::string rest = m->group("rest");
    std::vector<std::string> words;
    for (const auto& w : p.bare_words.find_all(rest)) words.push_back(w.group());
    if (words.empty()) return std::nullopt;
    const std::string sub_lower = ascii_lower(sub);
    if (sub_lower == "number") {
        // One to four words, each either all decimal digits or a listed number word: "number
        // twenty five" passes, "number one priority" fails on "priority".
        if (words.size() > 4) return std::nullopt;
        bool all_joiners = true;
        for (const auto& w : words) {
            const std::u32string cps = decode_utf8(w);
            bool digits = !cps.empty();
            for (char32_t c : cps) digits = digits && py_isdecimal(c);
            const std::string lw = py_lower(w);
            if (!digits && !type_number_words().count(lw)) return std::nullopt;
            if (lw != "and" && lw != "a") all_joiners = false;
        }
        // "number and a" consists of joiners alone and holds no number.
        if (all_joiners) return std::nullopt;
    } else if (words.size() > 3) {
        return std::nullopt;
    }
    std::string written = sub;
    // The rewritten line uses "name" for "named", keeping the case and separator before it:
    // "player named Anna" becomes "Type player name Anna".
    if (sub_lower.size() >= 5 && sub_lower.compare(sub_lower.size() - 5, 5, "named") == 0)
        written = sub.substr(0, sub.size() - 5) + "name";
    return m->group("lead") + "Type " + written + m->group("sep") + rest;
}

// The position counts bytes in the cleaned copy made by valid_text, so a caller must cut that same
// cleaned text; type_line_body does so.
std::optional<TypeLineSplit> split_type_line(std::string_view text_in) {
    const std::string text = valid_text(text_in);
    const auto m = command_patterns().type_line.match(text);
    if (!m) return std::nullopt;
    if (m->start("sub") != std::string::npos) {
        const std::string after = text.substr(m->end());
        // If only blanks or punctuation follow, the words "number" or "player name" are themselves
        // the text to type. "type number ." therefore gives "raw" starting at "number", while
        // "type number 25" gives "number" starting at "25".
        if (!py_strip_chars(after, " .,:;!?\xe2\x80\xa6").empty()) {
            const bool player = ascii_lower(m->group("sub")).rfind("player", 0) == 0;
            return TypeLineSplit{player ? "name" : "number", m->end()};
        }
        return TypeLineSplit{"raw", m->start("sub")};
    }
    return TypeLineSplit{"raw", m->end()};
}

std::pair<std::optional<std::string>, std::string> type_line_body(std::string_view text_in) {
    const std::string text = valid_text(text_in);
    const auto split = split_type_line(text);
    if (!split) return {std::nullopt, text};
    return {split->mode, text.substr(split->position)};
}

namespace {

// One learned mapping that took part in a lookup, kept so it can be reported back if its word is
// used in the result.
struct Used {
    std::string kind, word, target;
};

// No service, an empty answer at either level and a thrown exception all read as "nothing
// learned", so callers handle one case.
std::optional<std::string> learned(SocialHooks* social, std::string_view kind, const std::string& word) {
    if (!social) return std::nullopt;
    try {
        auto r = social->resolve_adaptive_alias(kind, word);
        if (r && *r) return **r;
    } catch (const std::exception&) {
        // a failing lookup counts as no mapping
    }
    return std::nullopt;
}

// Searches the values, which the table does not index, hence the scan. It keeps a learned mapping
// to some other command from passing as an emote.
bool is_emote_command(const std::string& command) {
    for (const auto& [phrase, cmd] : command_tables().WOW_EMOTE_ALL_ACTIONS)
        if (cmd == command) return true;
    return false;
}

}  // namespace

// Accepts a marker word and an action word in either order. Built-in words are tried before
// learned ones, and the service's one-shot lookup is asked only when no such pair is found.
std::optional<std::string> _resolve_two_component_emote_action(std::string_view text_in, SocialHooks* social) {
    const std::string text = valid_text(text_in);
    if (text.empty()) return std::nullopt;
    const CommandTables& t = command_tables();
    std::string folded =
        casefold(collapse_whitespace(command_patterns().commas_points.sub_literal(py_strip(text), " ")));
    std::vector<std::string> words = py_split(folded);
    // Three words can still qualify if the first is a filler; two words are left alone, so a
    // filler there counts as one of the pair.
    if (words.size() == 3) words = strip_filler_words(words);
    if (words.size() != 2) return std::nullopt;

    std::vector<Used> marker_used[2], action_used[2];
    auto marker = [&](int i) -> std::optional<std::string> {
        if (t.EMOTE_MARKER_ALIASES.count(words[i])) return std::string("emote");
        auto m = learned(social, "emote_marker", words[i]);
        if (m) marker_used[i].push_back({"emote_marker", words[i], *m});
        return m;
    };
    auto action = [&](int i) -> std::optional<std::string> {
        if (const std::string* c = t.WOW_EMOTE_ALL_ACTIONS.find(words[i])) return *c;
        if (auto m = learned(social, "emote_action", words[i])) {
            action_used[i].push_back({"emote_action", words[i], *m});
            // An "emote_action" target is a phrase that still has to be looked up, whereas a
            // "command" target further down is the command itself. A phrase the table lacks ends
            // the search without trying "command".
            if (const std::string* c = t.WOW_EMOTE_ALL_ACTIONS.find(*m)) return *c;
            return std::nullopt;
        }
        if (auto m = learned(social, "command", words[i]); m && is_emote_command(*m)) {
            action_used[i].push_back({"command", words[i], *m});
            return m;
        }
        return std::nullopt;
    };
    // All four lookups run before the choice, so learned uses are collected per word; only those
    // of the winning pair are reported.
    const auto left_marker = marker(0);
    const auto right_marker = marker(1);
    const auto right_action = action(1);
    const auto left_action = action(0);

    int marker_word = -1, action_word = -1;
    std::optional<std::string> result;
    // A learned marker counts only if its target is "emote". When both orders would work, marker
    // first wins.
    if (left_marker == "emote" && right_action) {
        result = right_action;
        marker_word = 0;
        action_word = 1;
    } else if (right_marker == "emote" && left_action) {
        result = left_action;
        marker_word = 1;
        action_word = 0;
    }
    if (!result) {
        if (!social) return std::nullopt;
        try {
            auto r = social->one_shot_two_part_emote(words[0], words[1]);
            if (r && *r) return **r;
        } catch (const std::exception& e) {
            log_line(std::string("Emote one-shot warning: ") + e.what());
        }
        return std::nullopt;
    }
    // A result always comes with both word indexes set, so the -1 start values are never used
    // here. The marker's use is reported before the action's, and the first refusal ends the
    // reporting without affecting the result.
    if (social) {
        std::vector<Used> report = marker_used[marker_word];
        report.insert(report.end(), action_used[action_word].begin(), action_used[action_word].end());
        try {
            for (const auto& u : report)
                if (!social->note_correction_use(u.kind, u.word, u.target)) break;
        } catch (const std::exception&) {
            // a failed report never stops the line
        }
    }
    return result;
}

// Any one sign is enough: the name, the file name of the context path, the prompt text, or a
// channels object holding all four listed keys.
bool _is_wow_preset(const Json& preset) {
    if (!preset.is_object()) return false;
    // Missing and null fields read as empty text and other non-strings as their JSON text, so a
    // field of the wrong type cannot throw on get.
    auto text = [&](const char* key) {
        const auto it = preset.find(key);
        if (it == preset.end() || it->is_null()) return std::string();
        return it->is_string() ? it->get<std::string>() : dump_json(*it);
    };
    if (py_lower(py_strip(text("name"))) == "world of warcraft") return true;
    const std::string context = py_lower(py_strip(text("context_file")));
    if (!context.empty()) {
#ifdef _WIN32
        // Windows paths may use either slash; elsewhere a backslash is an ordinary file name
        // character.
        const std::size_t cut = context.find_last_of("/\\");
#else
        const std::size_t cut = context.find_last_of('/');
#endif
        const std::string last = cut == std::string::npos ? context : context.substr(cut + 1);
        if (last == "wow_context.json") return true;
    }
    if (py_lower(text("whisper_prompt")).find("world of warcraft") != std::string::npos) return true;
    const auto channels = preset.find("channels");
    if (channels != preset.end() && channels->is_object()) {
        bool all = true;
        for (const char* key : {"say", "type", "guild", "party"}) all = all && channels->contains(key);
        if (all) return true;
    }
    return false;
}

// The whole line must equal a stored phrase once everything outside a to z has become a space. An
// apostrophe splits a word, "that's" becoming "that s", so stored phrases must be in that form to
// match.
bool is_reject_correction_phrase(std::string_view text) {
    const std::string folded = casefold(valid_text(text));
    const std::string joined = collapse_whitespace(command_patterns().non_letters.sub_literal(folded, " "));
    return command_tables().REJECT_CORRECTION_PHRASES.count(joined) > 0;
}

}  // namespace nim
