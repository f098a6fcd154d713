/*
 * Scores how alike two phrases sound or read, and turns those scores into decisions about which
 * command, emote or message body a heard line stands for. Text is first reduced to a key
 * (adaptive_key for wording, sound_key for a rough consonant skeleton, fine_key for one that keeps
 * vowels), and the comparing functions then work on keys, not on the raw text. Other functions
 * split a line into a command word and its remainder, or weigh evidence through bonuses, decay and
 * combined confidence. The functions keep no changing state; the lookup tables derived from
 * command_tables() are built once, on first use, so those tables must be ready before the first
 * call.
 */
#include "social_adaptive.hpp"

#include "nim_commands.hpp"
#include "nim_difflib.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <algorithm>
#include <cmath>

namespace nim {

namespace {

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// str.replace: every occurrence, left to right, without overlaps.
std::string replace_all(const std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the matched text in s, so inserted text is not scanned again in the
    // same pass. from must not be empty: pos would then stop advancing and the loop would not end.
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = s.find(from, pos);
        if (at == std::string::npos) break;
        out.append(s, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(s, pos);
    return out;
}

// Expects lower-case input: capitals, digits, spaces and accented letters are all dropped, so
// "bob2" and "bob" give the same letters.
std::string only_ascii_letters(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= 'a' && c <= 'z') out += c;
    return out;
}

// Must run before the key tables turn "c" into "k", or "ice" would be keyed with a k sound. The
// bound is i + 1 < size, because size() - 1 would wrap around on an empty string.
std::string soft_c(const std::string& s) {
    std::string out = s;
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == 'c' && (s[i + 1] == 'e' || s[i + 1] == 'i' || s[i + 1] == 'y')) out[i] = 's';
    return out;
}

// Compares with the last character kept, so a run of any length shrinks to one: "errr" becomes
// "er".
std::string collapse_repeats(const std::string& s) {
    std::string out;
    for (char c : s)
        if (out.empty() || out.back() != c) out += c;
    return out;
}

}  // namespace

// The common form for comparing wording. Runs of the six marks become one space, so "hello,world"
// and "hello world" share a key. Apostrophes and hyphens are kept. Testing single bytes is sound
// here because ASCII values do not occur inside a multi-byte UTF-8 character.
std::string adaptive_key(std::string_view text) {
    const std::string clean = sanitize_utf8(text);
    std::string spaced;
    bool in_run = false;
    for (char c : clean) {
        const bool punct = c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':';
        if (punct) {
            if (!in_run) spaced += ' ';
            in_run = true;
        } else {
            spaced += c;
            in_run = false;
        }
    }
    return collapse_whitespace(casefold(spaced));
}

// Unlike adaptive_key this keeps punctuation, so targets that differ only by a comma or full stop
// stay distinct.
std::string mapping_target_key(std::string_view text) {
    return collapse_whitespace(casefold(text));
}

// Works on code points, so accented letters count as parts of words. The words keep their case and
// their own apostrophe character; callers that compare them go through _words_key or another key.
std::vector<std::string> _adaptive_words(std::string_view text) {
    std::vector<std::string> words;
    const std::u32string cps = decode_utf8(text);
    auto apostrophe = [](char32_t c) { return c == U'\'' || c == U'\u2019'; };
    std::size_t i = 0;
    while (i < cps.size()) {
        if (!py_isalnum(cps[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < cps.size() && py_isalnum(cps[i])) ++i;
        // An apostrophe joins only when a letter or digit follows, so "don't" is one word while
        // the closing mark in "players'" is left out.
        while (i + 1 < cps.size() && apostrophe(cps[i]) && py_isalnum(cps[i + 1])) {
            ++i;
            while (i < cps.size() && py_isalnum(cps[i])) ++i;
        }
        words.push_back(encode_utf8(std::u32string_view(cps).substr(start, i - start)));
    }
    return words;
}

std::string _words_key(std::string_view text) {
    std::string out;
    for (const auto& w : _adaptive_words(text)) {
        if (!out.empty()) out += ' ';
        out += casefold(w);
    }
    return out;
}

// Keeps the first letter and the consonants, so "eight" and "ate" both become "at". Text without a
// letter a-z gives an empty key, which _sound_score treats as no match.
std::string sound_key(std::string_view text) {
    std::string s = only_ascii_letters(adaptive_key(text));
    // Measured before the rewriting below, which changes the length. Short words leave too few
    // consonants to tell apart, so they also keep their first vowel.
    const bool short_text = !s.empty() && s.size() <= SHORT_SOUND_LETTERS;
    s = soft_c(s);
    // "eigh" has to go before "igh"; the other way round "eight" would become "eit" and lose its
    // match with "ate".
    s = replace_all(s, "eigh", "a");
    s = replace_all(s, "igh", "i");
    // Order matters: pairs such as "ch", "ck" and "qu" must be handled before the single "c" and
    // "q" rows, which would otherwise break them up.
    static const std::pair<const char*, const char*> rows[] = {
        {"ph", "f"}, {"sh", "s"}, {"ch", "k"}, {"ck", "k"}, {"qu", "kw"}, {"wh", "w"}, {"x", "ks"}, {"z", "s"},
        {"v", "f"},  {"c", "k"},  {"q", "k"},  {"d", "t"},  {"b", "p"},   {"g", "k"},  {"y", "i"}};
    for (const auto& [from, to] : rows) s = replace_all(s, from, to);
    if (s.empty()) return "";
    std::string out(1, s[0]);
    // When the word starts with a vowel, that letter is already in the key, so no second one is
    // kept.
    bool keep_vowel = short_text && !is_vowel(s[0]);
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (is_vowel(c) && keep_vowel) {
            out += c;
            keep_vowel = false;
            continue;
        }
        if (is_vowel(c) || c == 'h' || c == 'w') continue;
        out += c;
    }
    // Collapsing comes last because dropping vowels brings equal consonants together: "error"
    // gives "errr" and then "er".
    return collapse_repeats(out);
}

double _sound_score(std::string_view heard, std::string_view said) {
    if (heard.empty() || said.empty()) return 0.0;
    double score = similarity_ratio(heard, said);
    // Three-letter keys lose a large share of their score to one wrong letter. With the same
    // middle vowel and exactly one outer letter different, as in "kat" and "pat", the score is
    // raised to at least 0.8. If both outer letters differ there is no lift.
    if (heard.size() == 3 && said.size() == 3 && heard[1] == said[1] && is_vowel(heard[1]) &&
        ((heard[0] != said[0]) != (heard[2] != said[2])))
        score = std::max(score, 0.8);
    return score;
}

// A closer key than sound_key, since vowels stay: "meet" and "meat" both become "mit", and
// "knight" and "night" both become "nikt".
std::string fine_key(std::string_view text) {
    std::string s = soft_c(only_ascii_letters(casefold(text)));
    // The "kn" row stands before "c" to "k" on purpose: "picnic" becomes "piknik" and keeps its
    // inner k, which a later "kn" row would remove.
    static const std::pair<const char*, const char*> rows[] = {
        {"ph", "f"}, {"sh", "s"}, {"ch", "k"}, {"ck", "k"}, {"qu", "kw"}, {"wh", "w"}, {"kn", "n"},
        {"wr", "r"}, {"x", "ks"}, {"z", "s"},  {"v", "f"},  {"c", "k"},   {"q", "k"},  {"d", "t"},
        {"b", "p"},  {"g", "k"},  {"y", "i"},  {"th", "t"}, {"ee", "i"},  {"ea", "i"}, {"oo", "u"},
        {"ou", "u"}, {"ai", "a"}, {"ow", "o"}, {"oa", "o"}, {"ue", "u"},  {"ew", "u"}};
    for (const auto& [from, to] : rows) s = replace_all(s, from, to);
    // Drops a silent final e, so "made" and "mat" both end as "mat". The length test spares
    // two-letter words such as "me".
    if (s.size() > 2 && s.back() == 'e') s.pop_back();
    s.erase(std::remove(s.begin(), s.end(), 'h'), s.end());
    return collapse_repeats(s);
}

// Vowels weigh half as much as consonants, as they are the letters speech blurs first.
double _fine_cost(char letter) { return is_vowel(letter) ? 0.5 : 1.0; }

// Weighted edit distance over two rows, scaled by the heavier key. "mit" against "mat" differs by
// one vowel: 1 - 0.5 / 2.5 = 0.8. "mit" against "pit" differs by a consonant: 1 - 1 / 2.5 = 0.6.
// Expects finished keys, not raw text.
double fine_key_score(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0.0;
    std::vector<double> prev(b.size() + 1), cur(b.size() + 1);
    prev[0] = 0.0;
    for (std::size_t j = 1; j <= b.size(); ++j) prev[j] = prev[j - 1] + _fine_cost(b[j - 1]);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = prev[0] + _fine_cost(a[i - 1]);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const char x = a[i - 1], y = b[j - 1];
            const double sub = x == y ? 0.0 : (is_vowel(x) && is_vowel(y)) ? 0.5 : 1.0;
            cur[j] = std::min({prev[j] + _fine_cost(x), cur[j - 1] + _fine_cost(y), prev[j - 1] + sub});
        }
        // After the swap prev holds the row just filled, which is why the result is read from prev
        // and not from cur.
        std::swap(prev, cur);
    }
    double ta = 0.0, tb = 0.0;
    for (char c : a) ta += _fine_cost(c);
    for (char c : b) tb += _fine_cost(c);
    // The distance can exceed the heavier key: "aia" (1.5) against "pk" (2.0) costs 2.5, so the
    // result is held at 0.
    return std::max(0.0, 1.0 - prev[b.size()] / std::max(ta, tb));
}

double fine_score(std::string_view heard, std::string_view said) {
    return fine_key_score(fine_key(heard), fine_key(said));
}

// Either score is enough to pass. Spaces are removed for the letter score, so "in vite" and
// "invite" match fully. Text made of digits has no sound key and passes on its letters alone. If
// either side is blank, a default result is returned.
SoundsAlike sounds_alike(std::string_view heard, std::string_view said) {
    auto letters = [](std::string_view t) {
        std::string k = adaptive_key(t);
        k.erase(std::remove(k.begin(), k.end(), ' '), k.end());
        return k;
    };
    const std::string a = letters(heard), b = letters(said);
    if (a.empty() || b.empty()) return {};
    SoundsAlike r;
    r.letter_score = similarity_ratio(a, b);
    r.sound_score = _sound_score(sound_key(heard), sound_key(said));
    r.passes = r.sound_score >= SOUND_ALIKE_KEY_THRESHOLD || r.letter_score >= SOUND_ALIKE_LETTER_THRESHOLD;
    return r;
}

// Both scores must be low. Pairs that neither pass nor fall this low form a middle band, where
// _sound_adjusted leaves the weight as it is.
bool clearly_unlike(double letter_score, double sound_score) {
    return sound_score < SOUND_UNLIKE_KEY_BELOW && letter_score < SOUND_UNLIKE_LETTER_BELOW;
}

double _sound_adjusted(double weight, bool alike, double letter_score, double sound_score) {
    // The bonus lifts a weight to 0.96 at most, the same value adaptive_active_threshold asks for.
    // A weight already at or above that is returned as is, not pulled down.
    if (alike) return weight < 0.96 ? std::min(0.96, weight + SOUND_ALIKE_BONUS) : weight;
    if (clearly_unlike(letter_score, sound_score)) return std::max(0.0, weight - SOUND_UNLIKE_PENALTY);
    return weight;
}

// ---- typed-mapping rules ----

const std::map<std::string, std::string, std::less<>>& _EMOTE_WORDS_BY_ACTION() {
    // Turns the phrase-to-command table round. The first phrase met for a command is kept, unless
    // a later one equals the command without its slashes: for "/dance" the phrase "dance" replaces
    // any other wording.
    static const auto table = [] {
        std::map<std::string, std::string, std::less<>> out;
        for (const auto& [phrase, command] : command_tables().WOW_EMOTE_ALL_ACTIONS) {
            const std::string key = casefold(py_strip(command));
            std::size_t slashes = 0;
            while (slashes < key.size() && key[slashes] == '/') ++slashes;
            auto it = out.find(key);
            if (it == out.end()) out.emplace(key, phrase);
            else if (phrase == key.substr(slashes) && it->second != key.substr(slashes)) it->second = phrase;
        }
        return out;
    }();
    return table;
}

std::string _emote_word_for_action(std::string_view action) {
    const auto& table = _EMOTE_WORDS_BY_ACTION();
    auto it = table.find(casefold(py_strip(action)));
    return it == table.end() ? std::string() : it->second;
}

// Gives one emote a single form whether it was stored as a slash command or as a word. Commands
// without an emote entry, and other kinds, come back unchanged.
std::pair<std::string, std::string> merged_emote_kind(std::string_view kind, std::string_view target) {
    if (kind == "command") {
        const auto& table = _EMOTE_WORDS_BY_ACTION();
        if (auto it = table.find(casefold(py_strip(target))); it != table.end()) return {"emote_action", it->second};
    }
    return {std::string(kind), std::string(target)};
}

namespace {

bool is_first_word_separator(char32_t c) {
    return py_isspace(c) || c == U',' || c == U'.' || c == U':' || c == U';' || c == U'!' || c == U'?' || c == U'-';
}

std::vector<std::string> split_blank(const std::string& key) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < key.size()) {
        std::size_t end = key.find(' ', start);
        if (end == std::string::npos) end = key.size();
        if (end > start) out.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Words of letters a-z and digits, case-folded, "dual" read as "duel".
std::vector<std::string> command_words(std::string_view text) {
    const std::string folded = casefold(text);
    std::vector<std::string> out;
    std::string word;
    // The empty check lets a run of separators end a word once without adding blank ones.
    const auto flush = [&] {
        if (word.empty()) return;
        for (const auto& [heard, meant] : _SAME_COMMAND_WORDS)
            if (word == heard) word = meant;
        out.push_back(word);
        word.clear();
    };
    for (char c : folded) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) word += c;
        else flush();
    }
    // The last word has no separator after it, so it must be flushed here.
    flush();
    return out;
}

}  // namespace

// Kinds outside ADAPTIVE_TYPES need 1.0, which a confidence from _noisy_or cannot reach, as that
// is capped at 0.999.
double adaptive_active_threshold(std::string_view kind) {
    for (const char* k : ADAPTIVE_TYPES)
        if (kind == k) return 0.96;
    return 1.0;
}

const std::set<std::string, std::less<>>& RAID_MARKER_ACTIONS() {
    static const auto actions = [] {
        std::set<std::string, std::less<>> out;
        for (const auto& [phrase, command] : command_tables().RAID_MARKER_NAMES) out.insert(command);
        return out;
    }();
    return actions;
}

// The first part is a key for lookups, while the remainder keeps its case and punctuation: "Guild,
// Hello there!" gives "guild" and "Hello there!". A hyphen also separates, so "re-invite bob"
// splits after "re".
std::pair<std::string, std::string> _adaptive_first_and_rest(std::string_view text) {
    const std::u32string s = decode_utf8(text);
    std::size_t i = 0;
    while (i < s.size() && py_isspace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_first_word_separator(s[i])) ++i;
    // Reached for blank text and also when the text opens with a mark such as a comma, because
    // only white space is skipped at the front.
    if (i == start) return {"", ""};
    const std::string first = encode_utf8(std::u32string_view(s).substr(start, i - start));
    while (i < s.size() && is_first_word_separator(s[i])) ++i;
    return {adaptive_key(first), collapse_whitespace(encode_utf8(std::u32string_view(s).substr(i)))};
}

// Succeeds only when exactly two pieces with a key remain, so "Bob, Invite" gives "bob" and
// "invite", while one or three words give nothing. Pieces whose key is empty are not counted.
std::optional<std::pair<std::string, std::string>> _adaptive_two_components(std::string_view text) {
    const std::string trimmed = py_strip(sanitize_utf8(text));
    std::string spaced;
    bool in_run = false;
    for (char c : trimmed) {
        if (c == ',' || c == '.') {
            if (!in_run) spaced += ' ';
            in_run = true;
        } else {
            spaced += c;
            in_run = false;
        }
    }
    std::vector<std::string> keys;
    for (const auto& piece : py_split(spaced))
        if (auto k = adaptive_key(piece); !k.empty()) keys.push_back(k);
    if (keys.size() != 2) return std::nullopt;
    return std::pair(keys[0], keys[1]);
}

std::string strip_leading_filler(std::string_view text) {
    const std::string key = adaptive_key(text);
    const auto words = split_blank(key);
    // Removes one filler word at most, and leaves a filler word that stands alone so the result
    // does not become empty. The + 1 skips the single space that follows it in the key.
    if (words.size() > 1 && command_tables().LEADING_FILLER_WORDS.count(words[0])) return key.substr(words[0].size() + 1);
    return key;
}

// Rises in a straight line with the sound score, which is first held to 0..1, and stops at
// RETRY_WEIGHT_CAP.
double retry_weight(double sound) {
    const double s = std::clamp(sound, 0.0, 1.0);
    return std::min(RETRY_WEIGHT_CAP, RETRY_WEIGHT_BASE * (RETRY_SOUND_FLOOR + RETRY_SOUND_SLOPE * s));
}

// Several words may lead to one answer; each answer keeps its best word's score. Returns nothing
// when the heard text has no key, when each answer is excluded, or when the best score is under
// the threshold.
std::optional<std::pair<std::string, double>> one_shot_pick(std::string_view heard, const OneShotTargets& targets,
                                                            double threshold, const std::vector<std::string>& excluded,
                                                            const std::map<std::string, long long, std::less<>>* uses) {
    const std::string heard_key = fine_key(heard);
    if (heard_key.empty()) return std::nullopt;
    std::set<std::string, std::less<>> blocked;
    for (const auto& e : excluded) blocked.insert(adaptive_key(e));
    struct Answer {
        std::string text;
        double score;
    };
    std::vector<Answer> answers;  // in order of first appearance
    for (const auto& entry : targets) {
        const std::string& word = entry.first;
        const std::string& answer = entry.second;
        if (blocked.count(adaptive_key(answer))) continue;
        const double score = fine_key_score(heard_key, fine_key(word));
        auto it = std::find_if(answers.begin(), answers.end(), [&](const Answer& a) { return a.text == answer; });
        if (it == answers.end()) answers.push_back({answer, score});
        else it->score = std::max(it->score, score);
    }
    if (answers.empty()) return std::nullopt;
    double best = answers.front().score;
    for (const auto& a : answers) best = std::max(best, a.score);
    if (best < threshold) return std::nullopt;
    // Answers close to the best compete on past use instead of score alone, but none below the
    // threshold gets in. With a near-tie margin of zero or more the best answer clears this floor
    // itself, so pick is set by the end of the loop.
    const double floor = std::max(threshold, best - ONE_SHOT_NEAR_TIE);
    const auto uses_of = [&](const std::string& answer) -> long long {
        if (!uses) return 0;
        auto it = uses->find(answer);
        return it == uses->end() ? 0 : it->second;
    };
    const Answer* pick = nullptr;
    for (const auto& a : answers) {
        if (a.score < floor) continue;
        // More uses win, then the higher score. Both tests are strict, so a full tie stays with
        // the answer that appeared first.
        if (!pick || uses_of(a.text) > uses_of(pick->text) ||
            (uses_of(a.text) == uses_of(pick->text) && a.score > pick->score))
            pick = &a;
    }
    return std::pair(pick->text, pick->score);
}

// Wants at least two words, the last sounding like a correction noun, and turns down lines that
// already are a known correction phrase. The 0.75 limit lets through the 0.8 that _sound_score
// gives short keys with one wrong consonant.
bool _reject_line_ok(std::string_view line) {
    const auto words = _adaptive_words(line);
    if (words.size() < 2 || is_reject_correction_phrase(line)) return false;
    const std::string last = sound_key(words.back());
    for (const auto& noun : command_tables().REJECT_CORRECTION_NOUNS)
        if (_sound_score(last, sound_key(noun)) >= 0.75) return true;
    return false;
}

bool _line_did_something(const journal_expression& line) {
    if (line.kind == "voice_action" || line.kind == "emote") return true;
    // Other kinds count only when explicit. Typed lines and lines for the emote channel do not,
    // and a missing channel is read as an empty one.
    return line.explicit_ && line.kind != "type" && adaptive_key(line.channel.value_or("")) != "emote";
}

std::string _command_wording(const journal_expression& line) {
    std::string wording = adaptive_key(line.processed.empty() ? line.raw : line.processed);
    // Each lead ends in a space, so "slashing" is untouched, and the break means just one lead is
    // removed.
    for (const char* lead : {"slash ", "flash ", "clash "}) {
        if (wording.rfind(lead, 0) == 0) {
            wording = wording.substr(std::string_view(lead).size());
            break;
        }
    }
    if (line.kind == "emote") {
        const auto words = split_blank(wording);
        const auto& markers = command_tables().EMOTE_MARKER_ALIASES;
        // The marker may stand before or after the emote word; the other word is returned. Longer
        // wordings are left whole.
        if (words.size() == 2) {
            if (markers.count(words[0])) return words[1];
            if (markers.count(words[1])) return words[0];
        }
    }
    return wording;
}

bool _says_command_words(std::string_view heard, std::string_view command) {
    const auto h = command_words(heard);
    const auto c = command_words(command);
    // The heard line must be longer than the command: "please invite bob" holds "invite bob", but
    // "invite bob" by itself gives false. The words must be adjacent and in order.
    if (c.empty() || h.size() <= c.size()) return false;
    for (std::size_t i = 0; i + c.size() <= h.size(); ++i)
        if (std::equal(c.begin(), c.end(), h.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    return false;
}

// Finds where the message starts when the name before it may have been heard as one to three
// words. For "big bob hello there" and the message "hello there", skipping two words matches
// exactly and scores 1.0. The result is rebuilt from words, so punctuation between them is lost.
std::string _whisper_body_after_name(std::string_view rest, std::string_view message) {
    const auto words = _adaptive_words(rest);
    if (words.size() < 2) return "";
    const std::string message_key = _words_key(message);
    std::string best;
    double best_score = 0.0;
    for (std::size_t skip = 1; skip <= 3 && skip < words.size(); ++skip) {
        std::string candidate;
        for (std::size_t i = skip; i < words.size(); ++i) {
            if (!candidate.empty()) candidate += ' ';
            candidate += words[i];
        }
        const double score = _words_key(candidate) == message_key ? 1.0 : _payload_similarity(candidate, message);
        // Strictly greater, so on a tie the shorter name wins, and a body with no likeness at all
        // leaves the result empty.
        if (score > best_score) {
            best = candidate;
            best_score = score;
        }
    }
    return best;
}

// Tens and units are joined by a space, as in "forty two", and _valid_number_0_99 compares against
// this exact form. Numbers outside 0 to 99 come back as digits.
std::string _number_words_0_99(long long n) {
    static const char* const ones[] = {"zero",    "one",     "two",       "three",    "four",
                                       "five",    "six",     "seven",     "eight",    "nine",
                                       "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                       "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    static const char* const tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
    if (n < 0 || n > 99) return std::to_string(n);
    if (n < 20) return ones[n];
    if (n % 10 == 0) return tens[n / 10];
    return std::string(tens[n / 10]) + " " + ones[n % 10];
}

std::optional<int> _valid_number_0_99(std::string_view text) {
    const std::string key = adaptive_key(text);
    // At most two digits reach stoi, so it cannot overflow; "07" gives 7. "100" falls through to
    // the word forms, matches none and gives nothing.
    if (!key.empty() && key.size() <= 2 && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoi(key);
    for (int n = 0; n < 100; ++n)
        if (_number_words_0_99(n) == key) return n;
    return std::nullopt;
}

// Without a recognised typing mode the first word is taken as the command and dropped, and the
// rest is keyed.
std::string _typed_words(std::string_view line) {
    const auto [mode, body] = type_line_body(line);
    if (!mode) return adaptive_key(_adaptive_first_and_rest(line).second);
    return adaptive_key(body);
}

bool already_means_something(std::string_view text) {
    const std::string key = adaptive_key(text);
    if (key.empty()) return false;
    const auto& t = command_tables();
    // A retired channel word does not count here, but the checks below can still recognise it.
    for (const char* channel : ADAPTIVE_INTENT_TARGETS)
        if (key == channel && !t.RETIRED_CHANNEL_WORDS.count(key)) return true;
    return t.KNOWN_COMMAND_PHRASES.count(key) > 0 || t.EMOTE_MARKER_ALIASES.count(key) > 0 ||
           _valid_number_0_99(key).has_value();
}

double _noisy_or(double confidence, double weight) {
    const double c = std::clamp(confidence, 0.0, 0.999);
    const double w = std::clamp(weight, 0.0, 0.99);
    return std::min(0.999, 1.0 - (1.0 - c) * (1.0 - w));
}

double _candidate_decay_factor(double count) {
    // Fractions are cut off, and negative, infinite or NaN counts become 0, which means no decay.
    // Past the grace count the factor halves with each further half-life.
    const double n = std::isfinite(count) ? std::max(0.0, std::trunc(count)) : 0.0;
    if (n <= ADAPTIVE_OPPORTUNITY_GRACE) return 1.0;
    return std::pow(0.5, (n - ADAPTIVE_OPPORTUNITY_GRACE) / ADAPTIVE_OPPORTUNITY_HALF_LIFE);
}

double _payload_similarity(std::string_view a, std::string_view b) {
    const std::string ka = adaptive_key(a);
    const std::string kb = adaptive_key(b);
    // Two blank texts score 0 instead of counting as a perfect match.
    if (ka.empty() || kb.empty()) return 0.0;
    return similarity_ratio(std::string_view(ka), std::string_view(kb));
}

}  // namespace nim
