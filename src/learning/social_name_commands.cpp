/*
 * Turns the text of a line that whispers, invites, befriends or types a player name into the spans
 * where a misheard name may stand, and scores those spans against known players.
 * parse_name_command finds the command by the leading words or by the caller's lookup, then
 * collects spans of growing width from one starting word. pick_candidate holds these against the
 * rows of candidate_rows, by sound first and by letters second. The rest comparison tells whether
 * two tries carry the same message. NameAttempts keeps the tries: they are added, marked sent or
 * dropped, read while the window runs and handed out by take_due after it.
 */
#include "social_name_commands.hpp"

#include <algorithm>

#include "nim_difflib.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"
#include "social_names.hpp"

namespace nim {
namespace {

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 21> SMALL_NUMBERS = {"0",  "1",  "2",  "3",  "4",  "5",  "6",
                                                            "7",  "8",  "9",  "10", "11", "12", "13",
                                                            "14", "15", "16", "17", "18", "19", "20"};

// Drops the straight and the curly apostrophe alike, so both spellings of a word compare the same.
// It works on code points because the curly one takes several bytes in UTF-8.
std::string without_apostrophes(std::string_view word) {
    std::u32string out;
    for (char32_t c : decode_utf8(word))
        if (c != U'\'' && c != U'\u2019') out += c;
    return encode_utf8(out);
}

// Letters only (any alphabet), or a number from 0 to 20 in digits.
bool _name_part(std::string_view word) {
    const std::string bare = without_apostrophes(word);
    if (in_list(SMALL_NUMBERS, bare)) return true;
    const std::u32string u = decode_utf8(bare);
    // The empty check matters: all_of is true for an empty text, so a token of nothing but
    // apostrophes would otherwise pass as a name part.
    return !u.empty() && std::all_of(u.begin(), u.end(), [](char32_t c) { return py_isalpha(c); });
}

// An empty gap passes as well, since all_of holds for it. A full stop or another sign between two
// words ends the name.
bool name_gap(std::u32string_view gap) {
    return std::all_of(gap.begin(), gap.end(), [](char32_t c) {
        return c == U' ' || c == U',' || c == U'-' || c == U'\'' || c == U'\u2019';
    });
}

std::optional<std::string> _command_word(const std::vector<std::string>& words, std::size_t count) {
    // Looks at the first count words only, so count must not exceed the number of words. The tests
    // below run in order of rank: a prefix that holds both "whisper" and "invite" gives "whisper".
    auto holds = [&](std::string_view w) { return std::find(words.begin(), words.begin() + count, w) != words.begin() + count; };
    if (holds("w") || holds("whisper")) return "whisper";
    if (holds("invite")) return "invite";
    if (holds("friend")) return "friend";
    if (holds("player") || holds("players")) return "name";
    return std::nullopt;
}

// Stops at the last word even when that is a filler, so an index that was valid on entry stays
// valid and the caller can use it as a token index.
std::size_t _skip_filler(const std::vector<std::string>& words, std::size_t i) {
    while (i + 1 < words.size() && in_list(TARGET_FILLER_WORDS, words[i])) ++i;
    return i;
}

struct CommandLine {
    std::u32string text;
    std::vector<NameToken> tokens;
    std::vector<std::string> words;  // case-folded token texts
    explicit CommandLine(std::string_view t) : text(decode_utf8(t)), tokens(_name_token_matches(t)) {
        for (const auto& tok : tokens) words.push_back(casefold(tok.text));
    }
    // Takes code point offsets as the tokens carry them, with b just after the last character.
    // Byte offsets would cut non-ASCII text in the wrong place.
    std::string slice(std::size_t a, std::size_t b) const {
        return encode_utf8(std::u32string_view(text).substr(a, b - a));
    }
};

// The command word the lookup gives for the first size words, largest size first.
std::optional<std::pair<std::string, std::size_t>> looked_up(const CommandLine& line, const NamePrefixLookup& lookup,
                                                             std::size_t largest) {
    // size is unsigned, so the loop has to end at 1 and not test for below zero. largest must not
    // exceed the token count, as tokens[size - 1] is read unchecked.
    for (std::size_t size = largest; size >= 1; --size) {
        const auto answer = lookup(line.slice(line.tokens[0].start, line.tokens[size - 1].end));
        if (answer && (*answer == "invite" || *answer == "friend")) return std::make_pair(*answer, size);
    }
    return std::nullopt;
}

std::string sound_of(std::string_view text) { return sound_key(text); }

}  // namespace

bool is_non_name_word(std::string_view folded_word) { return in_list(NON_NAME_WORDS, folded_word); }

std::optional<NameCommand> parse_name_command(std::string_view text, const NamePrefixLookup* lookup) {
    const CommandLine line(text);
    const std::size_t n = line.words.size();
    if (n < 3) return std::nullopt;
    std::size_t prefix = _leading_prefix(line.words);
    std::optional<std::string> command = _command_word(line.words, prefix);
    if (!command && lookup && *lookup) {
        // At most n - 2 words may be taken as the command, which leaves two for the shortest name.
        // With four words the lookup is asked about the first two and then the first one.
        if (auto found = looked_up(line, *lookup, std::min<std::size_t>(3, n - 2))) {
            command = found->first;
            prefix = found->second;
        }
    }
    if (!command || n - prefix < 2) return std::nullopt;
    NameCommand out{*command, {}};
    // The replacement starts before the fillers while the heard name starts after them. With a
    // prefix of one word, "invite uh john smith" has start 7 at "uh", and heard is "john smith".
    const std::size_t start = line.tokens[prefix].start;
    const std::size_t first = _skip_filler(line.words, prefix);
    for (std::size_t width : NAME_SPAN_WIDTHS) {
        const std::size_t last = first + width - 1;
        if (last >= n) break;
        bool parts = true;
        for (std::size_t k = first; k <= last; ++k) parts = parts && _name_part(line.tokens[k].text);
        // A wider span would hold the same unfit word, so there is no point in going on. The same
        // goes for a bad gap below.
        if (!parts) break;
        // Only the gap before the newest word is tested. The widths grow by one from 2, so the
        // narrower rounds have already tested the gaps before it.
        if (!name_gap(std::u32string_view(line.text).substr(line.tokens[last - 1].end,
                                                            line.tokens[last].start - line.tokens[last - 1].end)))
            break;
        bool everyday = true;
        for (std::size_t k = first; k <= last; ++k)
            everyday = everyday && is_non_name_word(casefold(without_apostrophes(line.tokens[k].text)));
        // Goes on instead of stopping, because a wider span may still take in a word that is not
        // an everyday one.
        if (everyday) continue;
        NameSpan span;
        span.start = start;
        span.end = line.tokens[last].end;
        span.heard = line.slice(line.tokens[first].start, span.end);
        span.key = structural_name_key(span.heard);
        span.rest = line.slice(span.end, line.text.size());
        out.spans.push_back(std::move(span));
    }
    return out;
}

// Finds where the target begins without judging whether it looks like a name. One word after the
// command is enough here, so the limits are one lower than in parse_name_command.
std::optional<std::size_t> name_target_offset(std::string_view text, const NamePrefixLookup* lookup) {
    const CommandLine line(text);
    const std::size_t n = line.words.size();
    if (n < 2) return std::nullopt;
    std::size_t prefix = _leading_prefix(line.words);
    std::optional<std::string> command = _command_word(line.words, prefix);
    // "add" counts as a friend command here but not in parse_name_command, and only when no other
    // command word stands in the prefix.
    if (!command && std::find(line.words.begin(), line.words.begin() + prefix, "add") != line.words.begin() + prefix)
        command = "friend";
    if (!command && lookup && *lookup) {
        if (auto found = looked_up(line, *lookup, std::min<std::size_t>(3, n - 1))) {
            command = found->first;
            prefix = found->second;
        }
    }
    if (!command || prefix >= n) return std::nullopt;
    return line.tokens[_skip_filler(line.words, prefix)].start;
}

RestComparison rest_compare(std::string_view a, std::string_view b) {
    RestComparison out;
    const std::string ka = adaptive_key(a), kb = adaptive_key(b);
    const std::vector<std::string> wa = py_split(ka), wb = py_split(kb);
    out.words = {wa.size(), wb.size()};
    // Two rests without any words are equal as well, so two bare commands count as the same
    // message.
    out.exact = wa == wb;
    auto letters = [](const std::string& key) {
        std::size_t count = 0;
        for (char32_t c : decode_utf8(key))
            if (c != U' ') ++count;
        return count;
    };
    // The shorter side decides how much there is to compare, and the spaces between words do not
    // count. The cast-iron case is an exact match, which needs no minimum.
    out.letters = std::min(letters(ka), letters(kb));
    const std::string sa = sound_of(a), sb = sound_of(b);
    out.rest_sound = (sa.empty() || sb.empty()) ? 0.0 : similarity_ratio(sa, sb);
    if (out.exact)
        out.nearly_same = true;
    else if (wa.size() <= 1 || wb.size() <= 1 || out.letters <= REST_EXACT_LETTERS)
        out.nearly_same = false;
    else
        out.nearly_same = !sa.empty() && !sb.empty() && out.rest_sound >= REST_SOUND_SIMILARITY;
    return out;
}

bool rest_nearly_same(std::string_view a, std::string_view b) { return rest_compare(a, b).nearly_same; }

bool names_sound_alike(std::string_view a, std::string_view b) {
    const std::string sa = sound_of(a), sb = sound_of(b);
    return !sa.empty() && !sb.empty() && similarity_ratio(sa, sb) >= RETRY_NAME_SOUND;
}

std::string _spell_numbers(std::string_view text) {
    std::string out;
    for (const auto& token : _name_token_matches(text)) {
        if (!out.empty()) out += ' ';
        // The position in SMALL_NUMBERS is also the position in _NUMBER_NAME_EQUIV, so the two
        // tables must keep the same order. Tokens are joined by one space, whatever stood between
        // them.
        const auto it = std::find(SMALL_NUMBERS.begin(), SMALL_NUMBERS.end(), token.text);
        out += it == SMALL_NUMBERS.end() ? token.text
                                         : std::string(_NUMBER_NAME_EQUIV[std::size_t(it - SMALL_NUMBERS.begin())]);
    }
    return out;
}

std::u32string heard_sound_key(std::string_view heard) { return decode_utf8(sound_of(_spell_numbers(heard))); }

double name_key_sound_score(std::u32string_view key, std::string_view candidate_sound) {
    // Keys of fewer than four code points score zero, because so few sounds match too many names
    // by chance.
    if (key.size() < NAME_ONE_SHOT_MIN_KEY || utf8_length(candidate_sound) < NAME_ONE_SHOT_MIN_KEY) return 0.0;
    return similarity_ratio(key, decode_utf8(candidate_sound));
}

double name_sound_score(std::string_view heard, std::string_view candidate_sound) {
    return name_key_sound_score(heard_sound_key(heard), candidate_sound);
}

// The ratio is twice the matched characters over both lengths, and no more can match than the keys
// share. Keys of 4 and 6 with 3 letters in common give 2 * 3 / 10 = 0.6, which is below 0.85 and
// needs no full match.
double name_sound_bound(std::u32string_view key, std::string_view candidate_sound) {
    const std::size_t lb = utf8_length(candidate_sound);
    if (key.size() < NAME_ONE_SHOT_MIN_KEY || lb < NAME_ONE_SHOT_MIN_KEY) return 0.0;
    const double total = static_cast<double>(key.size() + lb);
    // the letters both keys hold, each counted as often as the rarer side has it
    std::array<int, 128> counts{};
    std::size_t common = 0;
    bool ascii = true;
    for (char32_t c : key) {
        if (c >= 128) {
            ascii = false;
            break;
        }
        ++counts[c];
    }
    if (ascii) {
        for (unsigned char c : candidate_sound) {
            if (c >= 128) {
                ascii = false;
                break;
            }
            if (counts[c] > 0) {
                --counts[c];
                ++common;
            }
        }
    }
    // The count may have stopped halfway, so it is replaced by the shorter length. That is the
    // most that could match, which keeps the result an upper bound.
    if (!ascii) common = std::min(key.size(), lb);
    return 2.0 * static_cast<double>(common) / total;
}

// Digits are not letters and would vanish from the heard text, so small numbers are spelled out
// first.
double name_letter_score(std::string_view heard, std::string_view display_name) {
    auto letters = [](std::string_view text) {
        std::u32string out;
        for (char32_t c : casefold(decode_utf8(text)))
            if (py_isalpha(c)) out += c;
        return out;
    };
    return similarity_ratio(letters(_spell_numbers(heard)), letters(display_name));
}

std::vector<NameCandidate> candidate_rows(const std::vector<ranking_row>& rankings, bool include_own) {
    std::vector<NameCandidate> out;
    for (const auto& row : rankings) {
        if (row.name.find('|') != std::string::npos) continue;
        // The player's own rows pass on include_own alone, whatever their score; the others need
        // the minimum score.
        if (row.is_own ? !include_own : row.score < NAME_CANDIDATE_MIN_SCORE) continue;
        if (_name_token_matches(row.name).size() < 2) continue;
        out.push_back({casefold(collapse_whitespace(row.name)), row.name, row.score, sound_of(row.name)});
    }
    // The stable sort leaves rows of equal score in the order the rankings gave them.
    std::stable_sort(out.begin(), out.end(), [](const NameCandidate& a, const NameCandidate& b) { return a.score > b.score; });
    return out;
}

std::optional<NamePick> pick_candidate(const std::vector<NameSpan>& spans, const std::vector<NameCandidate>& candidates,
                                       const NameExclusions& excluded) {
    std::optional<NamePick> pick;
    for (const auto& span : spans) {
        const std::set<std::string> barred = excluded ? excluded(span.key) : std::set<std::string>{};
        const std::u32string key = heard_sound_key(span.heard);
        for (const auto& candidate : candidates) {
            // most of a long list cannot reach the needed score: skip it before the full match
            if (name_sound_bound(key, candidate.sound) < NAME_ONE_SHOT_SOUND) continue;
            if (barred.count(candidate.key)) continue;
            const double sound = name_key_sound_score(key, candidate.sound);
            if (sound < NAME_ONE_SHOT_SOUND) continue;
            if (name_letter_score(span.heard, candidate.name) < NAME_ONE_SHOT_MIN_LETTERS) continue;
            // A clearly better sound wins, and within the tie margin the higher-ranked player
            // does. Against a pick at 0.90, a sound of 0.94 wins outright, while 0.88 wins only
            // with a higher score. The last case lets another span of the same player replace the
            // pick on any better sound.
            const bool take = !pick || sound > pick->sound + NAME_RANK_TIE ||
                              (sound >= pick->sound - NAME_RANK_TIE && candidate.score > pick->candidate.score) ||
                              (candidate.key == pick->candidate.key && sound > pick->sound);
            if (take) pick = NamePick{span, candidate, sound};
        }
    }
    return pick;
}

NameAttempts::NameAttempts(Window window) : window_(std::move(window)) {}

// The window is asked for anew on each call, so a changed setting also applies to attempts already
// stored.
double NameAttempts::window() const { return window_ ? window_() : NAME_ONE_SHOT_WINDOW_SECONDS; }

void NameAttempts::add(NameAttempt attempt) { attempts_.push_back(std::move(attempt)); }

std::vector<NameAttempt> NameAttempts::live(double pressed_at) const {
    const double w = window();
    std::vector<NameAttempt> out;
    // An attempt exactly w seconds old is still live, and take_due uses the strict opposite test,
    // so a sent attempt is never both live and due at one moment.
    for (const auto& a : attempts_)
        if (a.sent && pressed_at - a.time <= w) out.push_back(a);
    return out;
}

void NameAttempts::mark_sent() {
    for (auto& a : attempts_) a.sent = true;
}

void NameAttempts::drop_unsent() {
    std::erase_if(attempts_, [](const NameAttempt& a) { return !a.sent; });
}

std::set<std::pair<std::string, std::string>> NameAttempts::pending_pairs() const {
    std::set<std::pair<std::string, std::string>> out;
    // Attempts not yet sent are included, unlike in live.
    for (const auto& a : attempts_) out.emplace(a.heard_key, a.player_key);
    return out;
}

std::vector<NameAttempt> NameAttempts::drop_mapping(std::string_view heard_key, std::string_view player_key) {
    std::vector<NameAttempt> out, kept;
    // Removes matching attempts whether sent or not. Each one moves to exactly one of the two
    // lists, and both keep the order.
    for (auto& a : attempts_) (a.heard_key == heard_key && a.player_key == player_key ? out : kept).push_back(std::move(a));
    attempts_ = std::move(kept);
    return out;
}

std::vector<NameAttempt> NameAttempts::take_due(double now) {
    const double w = window();
    std::vector<NameAttempt> out, kept;
    for (auto& a : attempts_) {
        if (!a.sent) {
            if (now - a.time <= w) kept.push_back(std::move(a));  // a due one was never sent: no credit
        } else (now - a.time > w ? out : kept).push_back(std::move(a));
    }
    attempts_ = std::move(kept);
    return out;
}

std::vector<NameAttempt> NameAttempts::same_message(double pressed_at, std::string_view command,
                                                    std::string_view rest) const {
    std::vector<NameAttempt> out;
    for (auto& a : live(pressed_at))
        if (a.command == command && rest_nearly_same(a.rest, rest)) out.push_back(std::move(a));
    return out;
}

}  // namespace nim
