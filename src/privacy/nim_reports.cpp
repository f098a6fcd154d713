/*
 * Takes names, addresses and spoken words out of bug report data and puts placeholders in their
 * place. Text is first folded to a plain form in which names are searched, and matches are mapped
 * back to the original bytes. NameScrubber builds on that and numbers the players; its
 * placeholders and counters grow with use, so one instance has to serve a whole report for the
 * numbers to agree. Log lines go through scrub_log_line, which replaces machine names and paths,
 * then players, then quoted speech. Times are handled apart: _sessions builds the timeline that
 * _clock_offsets measures against.
 */
#include "nim_reports.hpp"

#include "nim_difflib.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "nim_files.hpp"
#include "nim_socket.hpp"

namespace nim::reports {

// Entries have to be lower case because is_filler compares them with the casefolded word.
// name_part_unknown skips these words at the front of a phrase, and field refuses to give one a
// number.
const std::vector<std::string> _FILLER = {
    "a",  "an", "the", "my", "your", "his", "her", "our",  "their", "to", "at",
    "for", "with", "and", "or", "of", "in", "on", "is", "it", "me", "you",
    "him", "us", "them", "this", "that", "i", "hey", "hi", "please"};
// fold_text turns each of these into a plain apostrophe. The backtick is the one ASCII character
// among them, which is why fold_text's ASCII shortcut has to leave it out. word_re repeats the set
// in its pattern, so the two have to be kept in step.
const std::u32string _APOSTROPHES = U"\u2019\u2018\u02BC\u00B4\u0060";
// Folded to a plain hyphen, which is_sep then treats as a gap between name parts.
const std::u32string _DASHES = U"\u2010\u2011\u2012\u2013\u2014\u2212";
// Letters that Unicode decomposition does not split into a base letter and a mark. fold_text looks
// them up after casefolding, so the lower-case forms are enough.
const std::vector<std::pair<char32_t, std::string>> _TRANSLIT = {
    {U'\u00E6', "ae"}, {U'\u0153', "oe"}, {U'\u00F8', "o"}, {U'\u00DF', "ss"}, {U'\u0111', "d"},
    {U'\u00F0', "d"},  {U'\u0142', "l"},  {U'\u00FE', "th"}, {U'\u0131', "i"}};

namespace {

// One code point of valid UTF-8 at pos; pos moves past it.
char32_t next_cp(std::string_view s, std::size_t& pos) {
    // pos has to be below s.size(), since this byte is read without a check.
    const auto b = static_cast<unsigned char>(s[pos]);
    // The lead byte gives the length and the mask removes its length bits. For the bytes C3 A9 the
    // length is 2, and (0x03 << 6) | 0x29 gives 0xE9.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n && pos + i < s.size(); ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos = std::min(s.size(), pos + n);
    return cp;
}

std::string cp_utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

// ASCII is decided without a category lookup. Beyond it just category Lu counts, so title-case
// letters are not upper case here.
bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z' ? true : c < 0x80 ? false : unicode_category(c) == "Lu"; }

bool starts_upper(std::string_view s) {
    if (s.empty()) return false;
    std::size_t pos = 0;
    return is_upper(next_cp(s, pos));
}

bool is_sep(char32_t c) { return c == U'-' || py_isspace(c); }

// Split at runs of white space and hyphens, empty parts dropped.
std::vector<std::string> split_parts(std::string_view s) {
    std::vector<std::string> parts;
    std::string cur;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t at = pos;
        char32_t c = next_cp(s, pos);
        if (is_sep(c)) {
            if (!cur.empty()) parts.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next part
            // is collected.
            cur.clear();
        } else {
            cur.append(s.substr(at, pos - at));
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

// Joins the first n parts at most; name_key passes the largest size_t to take them all.
std::string join(const std::vector<std::string>& parts, std::size_t n, const char* sep = " ") {
    std::string out;
    for (std::size_t i = 0; i < n && i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool is_filler(std::string_view word) {
    const std::string f = casefold(word);
    return std::find(_FILLER.begin(), _FILLER.end(), f) != _FILLER.end();
}

bool all_sep(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();)
        if (!is_sep(next_cp(s, pos))) return false;
    return true;
}

const Regex& word_re() {
    // A run of letters, joined to further runs by single apostrophes.
    static const Regex re("[^\\W\\d_]+(?:['\u2019\u2018\u02BC\u00B4`][^\\W\\d_]+)*");
    return re;
}

const Regex& placeholder_at_re() {
    static const Regex re("(?:Player|Own|Heard)[0-9]+");
    return re;
}

const Regex& shown_re() {
    static const Regex re("(Player|Own|Heard)([0-9]+)");
    return re;
}

// Half-open range of byte offsets into the text that was searched.
struct Word {
    std::size_t start, end;
};

// The words of a text that do not begin where a placeholder stands.
std::vector<Word> words_of(std::string_view text) {
    std::vector<Word> out;
    for (const auto& m : word_re().find_all(text)) {
        // word_re takes letters only, so in "Player12" it finds "Player". Without this test the
        // later passes would treat an inserted placeholder as a word and could replace it again. A
        // plain "Players" is kept, since no digit follows "Player".
        if (placeholder_at_re().match(text, m.start())) continue;
        out.push_back({m.start(), m.end()});
    }
    return out;
}

double ratio_u32(const std::u32string& a, const std::u32string& b) { return similarity_ratio(a, b); }

// difflib's quick_ratio: an upper bound of the ratio from the letters both hold.
double quick_ratio(std::u32string a, std::u32string b) {
    // With both copies sorted, one walk through them counts the letters they share, repeats
    // included. "abc" and "abd" share 2 of 6, which gives 2 * 2 / 6, about 0.67.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::size_t i = 0, j = 0, common = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) ++common, ++i, ++j;
        else if (a[i] < b[j]) ++i;
        else ++j;
    }
    const std::size_t total = a.size() + b.size();
    // Two empty strings count as equal, which also avoids a division by zero.
    return total ? 2.0 * static_cast<double>(common) / static_cast<double>(total) : 1.0;
}

// The key a name is compared by in name_part: its sound key, or its name key without one.
std::u32string part_key(std::string_view text) {
    std::string k = sound_key(text);
    if (k.empty()) k = name_key(text);
    return decode_utf8(k);
}

}  // namespace

// Returns the folded text with one span per folded code point, giving the source bytes it came
// from. For invalid UTF-8 the spans refer to a sanitized copy and not to raw, so a caller that
// uses them has to sanitize first, as _replace_folded does.
Folded fold_text(std::string_view raw) {
    Folded out;
    std::string sanitized;
    std::string_view text = raw;
    if (!valid_utf8(raw)) {
        sanitized = sanitize_utf8(raw);
        text = sanitized;
    }
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && c != '`';
    });
    out.text.reserve(text.size());
    out.spans.reserve(text.size());
    // In pure ASCII each byte is one code point, so the spans are simply i to i + 1.
    if (ascii) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            out.text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            out.spans.emplace_back(i, i + 1);
        }
        return out;
    }
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = next_cp(text, pos);
        std::string piece;
        if (c < 0x80 && c != U'`') {
            piece.push_back(c >= U'A' && c <= U'Z' ? static_cast<char>(c - U'A' + U'a') : static_cast<char>(c));
        } else if (_APOSTROPHES.find(c) != std::u32string::npos) {
            piece = "'";
        } else if (_DASHES.find(c) != std::u32string::npos) {
            piece = "-";
        } else {
            std::string mapped;
            // Casefolding one code point can give several, so each result is looked up by itself.
            // Decomposition comes afterwards, to separate accents that are then dropped.
            for (char32_t f : casefold(std::u32string(1, c))) {
                auto t = std::find_if(_TRANSLIT.begin(), _TRANSLIT.end(), [f](const auto& e) { return e.first == f; });
                if (t != _TRANSLIT.end()) mapped += t->second;
                else append_utf8(mapped, f);
            }
            for (char32_t d : decode_utf8(nfkd(mapped)))
                if (!is_combining_mark(d)) append_utf8(piece, d);
        }
        out.text += piece;
        for (std::size_t n = utf8_length(piece); n > 0; --n) out.spans.emplace_back(start, pos);
    }
    return out;
}

std::string name_key(std::string_view text) {
    std::string marked;
    marked.reserve(text.size());
    bool in_run = false;
    for (char c : text) {
        if (c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':' || c == '"') {
            if (!in_run) marked.push_back(' ');
            in_run = true;
        } else {
            marked.push_back(c);
            in_run = false;
        }
    }
    std::string folded = fold_text(marked).text;
    folded.erase(std::remove(folded.begin(), folded.end(), '\''), folded.end());
    return join(split_parts(folded), static_cast<std::size_t>(-1));
}

// Describes a name by counts alone, so none of its letters are in the result.
Json name_features(std::string_view raw) {
    const std::string name = sanitize_utf8(raw);
    long long letters = 0, accents = 0;
    for (char32_t c : decode_utf8(name)) {
        if (!py_isalpha(c)) continue;
        ++letters;
        // Hangul syllables decompose by rule, not by a mapping of their own.
        const bool hangul = c >= 0xAC00 && c <= 0xD7A3;
        const std::string one = cp_utf8(c);
        if (!hangul && nfkd(one) != one) ++accents;
    }
    Json doc = Json::object();
    doc["letters"] = letters;
    doc["words"] = static_cast<long long>(py_split(name).size());
    doc["accents"] = accents;
    doc["sound_key"] = static_cast<long long>(utf8_length(sound_key(name)));
    return doc;
}

// Builds the pattern for one name in folded form. "D'Arc Elan" becomes d'?arc, then one or more
// spaces or hyphens, then elan, so it also finds "darc-elan". A name of separators alone gives an
// empty pattern, which _full_pattern drops.
std::string _name_pattern(std::string_view name) {
    const std::string folded = fold_text(py_strip(sanitize_utf8(name))).text;
    std::string out;
    bool first = true;
    for (const auto& part : split_parts(folded)) {
        if (!first) out += std::string("[") + PY_SPACE_CLASS + "\\-]+";
        first = false;
        for (std::size_t pos = 0; pos < part.size();) {
            std::size_t at = pos;
            char32_t c = next_cp(part, pos);
            out += c == U'\'' ? std::string("'?") : regex_escape(part.substr(at, pos - at));
        }
    }
    return out;
}

namespace {

// The lookbehinds stop a match inside a longer word, also after an apostrophe: "arc" is not found
// in "d'arc". [^\W_] is a letter or digit, so an underscore counts as a boundary.
const char* const NAME_HEAD = "(?<![^\\W_])(?<![^\\W_]')(?P<name>";
// An ending such as "'s" is matched in a group of its own, outside the name, so that replacing the
// name leaves the ending in the text. "anna" matches in "anna's" and "annas" but not in "annabel".
const char* const NAME_TAIL = ")(?P<suffix>'s|s'|es|s)?(?!'[^\\W_])(?![^\\W_])";
constexpr std::size_t PATTERN_CHUNK = 12000;  // pattern text per compiled part

// Compiles alternatives [from, to) as one pattern, halving where it would be too large.
void compile_parts(const std::vector<std::string>& alts, std::size_t from, std::size_t to, std::vector<Regex>& out) {
    std::string body;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) body += "|";
        body += alts[i];
    }
    try {
        out.emplace_back(NAME_HEAD + body + NAME_TAIL);
    } catch (const RegexError&) {
        // A single alternative cannot be halved, so its error goes on to the caller. With two or
        // more, both halves hold at least one, so the recursion ends. The left half is added first
        // to keep the order of the names.
        if (to - from < 2) throw;
        const std::size_t mid = from + (to - from) / 2;
        compile_parts(alts, from, mid, out);
        compile_parts(alts, mid, to, out);
    }
}

}  // namespace

std::optional<NamePattern> _full_pattern(const std::vector<std::string>& names) {
    std::vector<std::string> alts;
    for (const auto& n : names) {
        std::string p = _name_pattern(n);
        if (!p.empty()) alts.push_back(std::move(p));
    }
    // An empty alternation would match the empty text, so having no usable names is reported as no
    // pattern at all.
    if (alts.empty()) return std::nullopt;
    std::vector<Regex> parts;
    std::size_t from = 0, length = 0;
    for (std::size_t i = 0; i < alts.size(); ++i) {
        // Testing length > 0 keeps an alternative longer than the limit from closing an empty
        // chunk; it gets a chunk to itself. Sizes of 7000 and 6000 split in two, since 7001 + 6000
        // is over 12000.
        if (length > 0 && length + alts[i].size() > PATTERN_CHUNK) {
            compile_parts(alts, from, i, parts);
            from = i;
            length = 0;
        }
        length += alts[i].size() + 1;
    }
    compile_parts(alts, from, alts.size(), parts);
    return NamePattern(std::move(parts));
}

std::vector<RegexMatch> NamePattern::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    if (parts_.size() == 1) return parts_[0].find_all(subject);
    // The parts are searched side by side and their matches merged from left to right, as one
    // combined pattern would find them. Each part's next match is kept here until the position has
    // moved past its start.
    std::vector<std::optional<RegexMatch>> next(parts_.size());
    std::vector<bool> done(parts_.size(), false), searched(parts_.size(), false);
    std::size_t pos = 0;
    while (pos <= subject.size()) {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            if (done[i]) continue;
            if (!next[i] || next[i]->start() < pos) {
                // The first search of each part reads the whole subject's UTF-8.
                next[i] = searched[i] ? parts_[i].search_again(subject, pos) : parts_[i].search(subject, pos);
                searched[i] = true;
                if (!next[i]) {
                    done[i] = true;
                    continue;
                }
            }
            // The strict comparison gives equal starts to the earlier part. Names are handed over
            // longest first, so the longer name wins.
            if (!best || next[i]->start() < next[*best]->start()) best = i;
        }
        if (!best) break;
        RegexMatch m = *next[*best];
        // Names never match empty, so the next search starts at the end.
        pos = m.end() > m.start() ? m.end() : m.end() + 1;
        out.push_back(std::move(m));
    }
    return out;
}

// Searches the folded text but cuts and copies the unfolded one, so what surrounds a name keeps
// its case and accents. Only the name group is replaced: "Anna's" becomes "Player1's".
std::string _replace_folded(std::string_view raw, const NamePattern& pattern,
                            const std::function<std::optional<std::string>(const RegexMatch&)>& repl) {
    std::string sanitized;
    std::string_view text = raw;
    if (!valid_utf8(raw)) {
        sanitized = sanitize_utf8(raw);
        text = sanitized;
    }
    const Folded f = fold_text(text);
    // Byte offset in the folded text -> index of its code point.
    std::vector<std::size_t> cp_at(f.text.size() + 1, 0);
    {
        std::size_t idx = 0;
        for (std::size_t pos = 0; pos < f.text.size();) {
            std::size_t at = pos;
            next_cp(f.text, pos);
            // Every byte of a code point maps to that code point's index. A two-byte letter
            // followed by "a" gives 0, 0, 1, and the line after the loop adds 2 for a match that
            // ends at the end of the text.
            for (std::size_t b = at; b < pos; ++b) cp_at[b] = idx;
            ++idx;
        }
        cp_at[f.text.size()] = idx;
    }
    std::string out;
    std::size_t done = 0;
    for (const auto& m : pattern.find_all(f.text)) {
        const std::size_t g = 1;  // the name
        if (!m.matched(g) || m.end(g) <= m.start(g)) continue;
        const std::size_t first = cp_at[m.start(g)];
        // The match end is exclusive, so one less is the last code point that belongs to the name.
        const std::size_t last = cp_at[m.end(g)] - 1;
        const std::size_t start = f.spans[first].first;
        const std::size_t end = f.spans[last].second;
        // Two folded letters can share one source character, so a match may begin inside a
        // character that has already been replaced; it is skipped to keep the copy positions
        // moving forward.
        if (start < done) continue;
        auto replacement = repl(m);
        // Since done is not moved, the original name is copied along with the next stretch of
        // text.
        if (!replacement) continue;
        out.append(text.substr(done, start - done));
        out += *replacement;
        done = end;
    }
    out.append(text.substr(done));
    return out;
}

// ---- NameScrubber ----

NameScrubber::NameScrubber(const std::vector<std::pair<std::string, bool>>& players,
                           const std::vector<std::pair<std::string, std::string>>& aliases,
                           const std::vector<std::pair<std::string, std::string>>& shown) {
    // The first spelling seen for a key stays the player's display name; later spellings with the
    // same key resolve to it. index_order_ keeps the order of arrival.
    auto index = [this](const std::string& display) {
        if (name_index_.emplace(name_key(display), display).second) index_order_.push_back(display);
    };
    for (const auto& [raw, is_own] : players) {
        if (raw.empty() || raw.find('|') != std::string::npos) continue;
        const std::string display = sanitize_utf8(raw);
        index(display);
        if (is_own && std::find(own_.begin(), own_.end(), display) == own_.end()) own_.push_back(display);
    }
    for (const auto& [raw_heard, raw_canon] : aliases) {
        if (raw_heard.empty() || raw_canon.empty()) continue;
        const std::string heard = sanitize_utf8(raw_heard), canon = sanitize_utf8(raw_canon);
        const std::string hk = name_key(heard);
        // An alias that folds to the player's own key adds nothing, because the name index finds
        // it already.
        if (hk == name_key(canon)) continue;
        auto it = std::find_if(heard_of_.begin(), heard_of_.end(), [&](const auto& e) { return e.first == heard; });
        if (it != heard_of_.end()) it->second = canon;
        else heard_of_.emplace_back(heard, canon);
        heard_index_.emplace(hk, canon);
        index(canon);
    }
    // Takes over placeholders that were given out before, so the same players keep them. The
    // counters rise to the highest number seen: after Player7 the next new player is Player8.
    for (const auto& [ph, raw_name] : shown) {
        if (raw_name.empty()) continue;
        auto m = shown_re().fullmatch(ph);
        if (!m) continue;
        const std::string digits = m->group(2);
        // Eighteen digits fit in 64 bits, so std::stoull cannot overflow below.
        if (digits.size() > 18) continue;  // not a number a build could have given
        const std::string name = sanitize_utf8(raw_name);
        const std::string prefix = m->group(1);
        const std::uint64_t number = std::stoull(digits);
        if (prefix == "Heard") {
            if (std::none_of(unknown_heard_.begin(), unknown_heard_.end(), [&](const auto& e) { return e.first == name; }))
                unknown_heard_.emplace_back(name, ph);
            heards_ = std::max(heards_, number);
        } else {
            const std::string canon = canonical(name).value_or(name);
            if (!find_placeholder(canon)) placeholders_.emplace_back(canon, ph);
            auto& counter = prefix == "Own" ? owns_ : players_;
            counter = std::max(counter, number);
        }
    }
    for (const auto& display : index_order_) {
        const auto parts = split_parts(display);
        if (parts.size() < 2) continue;
        for (const auto& part : parts) {
            const std::string key = name_key(part);
            // A single part of a longer name also stands for its player, unless its key is under 5
            // characters or is a full name by itself. Of "Stormy Vale" only "stormy" is kept,
            // since "vale" has 4.
            if (utf8_length(key) < 5 || name_index_.count(key)) continue;
            auto [it, fresh] = halves_.emplace(key, display);
            // A part shared by different players is kept with no owner and does not regain one.
            // Next to "Stormy Hill" the word "Stormy" can no longer be assigned, and
            // replace_halves writes "[name]" for it.
            if (!fresh && it->second && *it->second != display) it->second.reset();
        }
    }
    std::vector<std::string> names = index_order_;
    for (const auto& e : heard_of_) names.push_back(e.first);
    std::vector<std::pair<std::size_t, std::string>> keyed;
    for (auto& n : names) keyed.emplace_back(utf8_length(name_key(n)), std::move(n));
    // Alternatives are tried in order, so a short name placed first would take the start of a
    // longer one. Sorting by key length puts the longer first, and the stable sort keeps equal
    // lengths in order of arrival.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    names.clear();
    for (auto& k : keyed) names.push_back(std::move(k.second));
    pattern_ = _full_pattern(names);
}

const std::string* NameScrubber::find_placeholder(const std::string& name) const {
    for (const auto& e : placeholders_)
        if (e.first == name) return &e.second;
    return nullptr;
}

// Real names are looked up before heard spellings, so an alias cannot take over another player's
// actual name.
std::optional<std::string> NameScrubber::canonical(std::string_view text) const {
    if (text.empty()) return std::nullopt;
    const std::string key = name_key(text);
    if (auto it = name_index_.find(key); it != name_index_.end()) return it->second;
    if (auto it = heard_index_.find(key); it != heard_index_.end()) return it->second;
    return std::nullopt;
}

// A number is given at first use and recorded, so later calls with the same canonical name return
// the same text. Own characters and other players are counted apart.
std::string NameScrubber::placeholder(const std::string& canonical_name) {
    if (const auto* ph = find_placeholder(canonical_name)) return *ph;
    const bool is_own = std::find(own_.begin(), own_.end(), canonical_name) != own_.end();
    auto& counter = is_own ? owns_ : players_;
    const std::string ph = (is_own ? "Own" : "Player") + std::to_string(++counter);
    placeholders_.emplace_back(canonical_name, ph);
    return ph;
}

std::string NameScrubber::replace_halves(std::string_view text) {
    std::string out;
    std::size_t done = 0;
    for (const auto& w : words_of(text)) {
        const std::string_view word = text.substr(w.start, w.end - w.start);
        const Folded f = fold_text(word);
        std::optional<std::size_t> cut;  // written length of the word less its ending
        const std::optional<std::string>* half = nullptr;
        auto try_stem = [&](std::size_t len) {
            auto it = halves_.find(name_key(word.substr(0, len)));
            if (it == halves_.end()) return false;
            half = &it->second;
            cut = len;
            return true;
        };
        // The whole word is tried before any ending is removed, so a part that itself ends in "s"
        // is not cut short.
        if (!try_stem(word.size())) {
            const std::size_t n = utf8_length(f.text);
            // The longer ending has to come first. In "Stormy's" a plain "s" would leave
            // "Stormy'", whose key also fits because apostrophes are dropped, and the cut would
            // fall after the apostrophe.
            for (const char* ending : {"'s", "es", "s"}) {
                const std::size_t k = std::char_traits<char>::length(ending);
                if (f.text.size() <= k || f.text.compare(f.text.size() - k, k, ending) != 0) continue;
                // The span turns the folded position of the ending into a byte offset in the
                // written word: for "Stormy's" that is index 6, byte 6. An offset of 0 would leave
                // an empty stem.
                if (n < k || f.spans[n - k].first == 0) continue;
                if (try_stem(f.spans[n - k].first)) break;
            }
        }
        if (!cut) continue;
        out.append(text.substr(done, w.start - done));
        out += *half ? placeholder(**half) : std::string("[name]");
        // Copying resumes right after the stem, so the ending stays in the text.
        done = w.start + *cut;
    }
    out.append(text.substr(done));
    return out;
}

// Full names are replaced first, then single parts, then unknown heard names. Parts replaced
// before full names would break those up, leaving the rest of a name in the text.
std::string NameScrubber::text(std::string_view raw) {
    if (raw.empty()) return std::string(raw);
    std::string out = sanitize_utf8(raw);
    if (pattern_) {
        out = _replace_folded(out, *pattern_, [this](const RegexMatch& m) -> std::optional<std::string> {
            auto c = canonical(m.group("name"));
            return c ? placeholder(*c) : std::string("[name]");
        });
    }
    if (!halves_.empty()) out = replace_halves(out);
    if (!unknown_heard_.empty()) out = unknown_text(out);
    return out;
}

std::string NameScrubber::unknown_text(std::string_view raw) {
    if (raw.empty()) return std::string(raw);
    // Entries are only ever appended to unknown_heard_, so its size is enough to tell whether the
    // cached pattern is still current.
    if (!unknown_built_for_ || *unknown_built_for_ != unknown_heard_.size()) {
        unknown_built_for_ = unknown_heard_.size();
        unknown_by_key_.clear();
        std::vector<std::pair<std::size_t, std::string>> capital;
        for (const auto& [name, ph] : unknown_heard_) {
            unknown_by_key_.emplace(name_key(name), ph);
            const auto cps = decode_utf8(name);
            // Names without a capital letter are left out of the pattern, so a lower-case word
            // that was heard is not replaced throughout running text.
            if (std::any_of(cps.begin(), cps.end(), is_upper)) capital.emplace_back(cps.size(), name);
        }
        std::stable_sort(capital.begin(), capital.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> names;
        for (auto& c : capital) names.push_back(std::move(c.second));
        unknown_pattern_ = _full_pattern(names);
    }
    if (!unknown_pattern_) return sanitize_utf8(raw);
    return _replace_folded(raw, *unknown_pattern_, [this](const RegexMatch& m) -> std::optional<std::string> {
        auto it = unknown_by_key_.find(name_key(m.group("name")));
        if (it == unknown_by_key_.end()) return std::nullopt;
        return it->second;
    });
}

// Built at the first call and then reused. Its sources are filled in the constructor alone, so the
// cache does not go stale. Grouping by key length lets _sound_match pass over a whole group with
// one calculation.
const std::map<std::size_t, std::vector<NameScrubber::Target>>& NameScrubber::sound_targets() const {
    if (targets_) return *targets_;
    targets_ = std::make_unique<std::map<std::size_t, std::vector<Target>>>();
    auto add = [this](std::string_view source, const std::string& player) {
        std::u32string key = decode_utf8(sound_key(source));
        if (key.size() < NAME_SOUND_MIN_KEY) return;
        (*targets_)[key.size()].push_back({std::move(key), player});
    };
    for (const auto& display : index_order_) add(display, display);
    // Parts shared by different players have no owner and are left out.
    for (const auto& [key, display] : halves_)
        if (display) add(key, *display);
    for (const auto& [heard, canon] : heard_of_) add(heard, canon);
    return *targets_;
}

std::optional<NameScrubber::SoundMatch> NameScrubber::_sound_match(std::string_view heard) const {
    const std::u32string k = decode_utf8(sound_key(heard));
    if (k.size() < NAME_SOUND_MIN_KEY) return std::nullopt;
    std::optional<SoundMatch> best;
    for (const auto& [n, group] : sound_targets()) {
        // The ratio is twice the matching length over the total, and no more than the shorter key
        // can match. Lengths 4 and 8 give at most 8 / 12, about 0.67, so a group that cannot reach
        // the threshold is skipped before quick_ratio and the full comparison.
        const double bound = 2.0 * static_cast<double>(std::min(k.size(), n)) / static_cast<double>(k.size() + n);
        if (bound < NAME_SOUND_THRESHOLD) continue;
        for (const auto& t : group) {
            if (quick_ratio(k, t.key) < NAME_SOUND_THRESHOLD) continue;
            const double r = ratio_u32(k, t.key);
            if (r < NAME_SOUND_THRESHOLD) continue;
            // Two players above the threshold make the sound ambiguous. The result is then none,
            // even if one of them is closer.
            if (best && best->player != t.player) return std::nullopt;  // sounds like several players
            if (!best || r > best->ratio) best = SoundMatch{r, t.player};
        }
    }
    return best;
}

std::string NameScrubber::sound_text(std::string_view raw) {
    if (raw.empty() || name_index_.empty()) return std::string(raw);
    const std::string text = sanitize_utf8(raw);
    const auto words = words_of(text);
    std::string out;
    std::size_t done = 0;
    for (std::size_t i = 0; i < words.size();) {
        std::optional<SoundMatch> best;
        std::size_t best_width = 0;
        // Tries one to three words from here. Each has to begin with a capital, and only spaces or
        // hyphens may lie between them; once a word fails, a wider window would contain the same
        // failure, so the loop stops.
        for (std::size_t w = 1; w <= 3 && i + w <= words.size(); ++w) {
            const Word& last = words[i + w - 1];
            if (!starts_upper(std::string_view(text).substr(last.start, last.end - last.start))) break;
            if (w > 1 && !all_sep(std::string_view(text).substr(words[i + w - 2].end, last.start - words[i + w - 2].end)))
                break;
            auto m = _sound_match(std::string_view(text).substr(words[i].start, last.end - words[i].start));
            // On equal ratios the wider window wins, so that a full name is replaced as a whole.
            if (m && (!best || m->ratio >= best->ratio)) {
                best = m;
                best_width = w;
            }
        }
        if (!best) {
            ++i;
            continue;
        }
        out.append(text, done, words[i].start - done);
        out += placeholder(best->player);
        done = words[i + best_width - 1].end;
        i += best_width;
    }
    out.append(text, done, std::string::npos);
    return out;
}

// Guesses the name in a phrase without a known player: filler words at the front are skipped,
// always leaving one word, and a second word is added if it has a capital. "to Anna Lee now" gives
// "Anna Lee", and "to anna now" gives "anna".
std::string NameScrubber::name_part_unknown(std::string_view phrase) const {
    auto words = py_split(phrase);
    if (words.size() <= 1) return py_strip(phrase);
    std::size_t first = 0;
    while (words.size() - first > 1 && is_filler(words[first])) ++first;
    std::string out = words[first];
    if (first + 1 < words.size() && starts_upper(words[first + 1])) out += " " + words[first + 1];
    return out;
}

std::string NameScrubber::name_part(std::string_view raw, const std::optional<std::string>& canonical_name) const {
    const std::string phrase = sanitize_utf8(raw);
    const auto words = py_split(phrase);
    if (words.size() <= 1) return py_strip(phrase);
    if (!canonical_name) return name_part_unknown(phrase);
    const std::u32string player_key = part_key(*canonical_name);
    // Finds which opening words of the phrase sound most like the player. One word more than the
    // name has is allowed, since a name can be heard as more words than it is written with; the
    // phrase's own length is the upper limit.
    const std::size_t most = std::min(py_split(*canonical_name).size() + 1, words.size());
    double best = -1.0;
    std::size_t best_n = 1;
    for (std::size_t n = 1; n <= most; ++n) {
        const double r = ratio_u32(part_key(join(words, n)), player_key);
        // The small margin keeps the shorter beginning when a longer one is no better, rounding
        // noise included. best starts below zero, so the first word is taken at the start.
        if (r > best + 1e-9) {
            best = r;
            best_n = n;
        }
    }
    return join(words, best_n);
}

// Tries the whole value first and only then the part that looks like a name.
std::optional<std::string> NameScrubber::heard_player(std::string_view value) const {
    if (auto c = canonical(value)) return c;
    return canonical(name_part_unknown(value));
}

// Turns the value of one field into a placeholder. Text that belongs to no known player gets a
// Heard number, which is reused when the same name returns; with heards_ at 4 a new one becomes
// Heard5.
std::string NameScrubber::field(std::string_view raw, bool heard) {
    if (raw.empty()) return std::string(raw);
    const std::string value = sanitize_utf8(raw);
    const auto player = heard ? heard_player(value) : canonical(value);
    if (player) {
        if (heard) {
            const std::string part = name_part(value, player);
            // Notes each distinct way a player was heard, unless it folds to the real name.
            // heard_as gives positions in these lists, so field has to see a value before heard_as
            // can find it.
            if (name_key(part) != name_key(*player)) {
                auto it = std::find_if(heard_used_.begin(), heard_used_.end(), [&](const auto& e) { return e.first == *player; });
                if (it == heard_used_.end()) heard_used_.emplace_back(*player, std::vector<std::string>{part});
                else if (std::find(it->second.begin(), it->second.end(), part) == it->second.end()) it->second.push_back(part);
            }
        }
        return placeholder(*player);
    }
    const std::string name = heard ? name_part_unknown(value) : py_strip(value);
    // Filler words and names with a key under 3 characters get the general mark, as a numbered
    // name of that kind would replace ordinary words when unknown_text runs.
    if (is_filler(name) || utf8_length(name_key(name)) < 3) return "[name]";
    for (const auto& e : unknown_heard_)
        if (e.first == name) return e.second;
    const std::string ph = "Heard" + std::to_string(++heards_);
    unknown_heard_.emplace_back(name, ph);
    return ph;
}

// The position counts from 1. Nothing is returned for an unknown player or a spelling that field
// has not recorded.
std::optional<std::size_t> NameScrubber::heard_as(std::string_view value) const {
    const auto player = heard_player(value);
    if (!player) return std::nullopt;
    const std::string part = name_part(value, player);
    for (const auto& [canon, spellings] : heard_used_) {
        if (canon != *player) continue;
        for (std::size_t i = 0; i < spellings.size(); ++i)
            if (spellings[i] == part) return i + 1;
    }
    return std::nullopt;
}

std::string NameScrubber::heard_name(std::string_view value) const {
    const auto player = heard_player(value);
    return player ? name_part(value, player) : name_part_unknown(value);
}

// ---- log lines and settings ----

const std::vector<std::string> SAFE_SETTINGS = {
    "buttons", "enabled", "game", "talkSpeed", "rememberChannelMinutes", "rememberLastChannel",
    "lastChannel", "emoteWords", "emoteWordsOn", "itemBrackets", "modelSize", "transcriptionLanguage",
    "translateToEnglish", "showNotifications", "confirmMode", "confirmSeconds",
    // the PC app's choices (never personal data)
    "voice_enabled", "voice_model", "talk_speed", "remember_channel_minutes", "vocab_fix_level",
    "require_wow_front", "deck_link", "start_hidden", "item_brackets", "emote_words", "emote_words_on", "preroll",
    "ptt_keyboard", "ptt_controller"};
// Account names that do not identify a person. Replacing a word such as "user" or "root" wherever
// it stands would make log lines unreadable. in_folded casefolds the text but not the list, so
// entries have to be lower case.
const std::vector<std::string> _PLAIN_USERS = {
    "all users", "default user", "deck", "root", "user", "admin", "guest", "steam", "public", "default",
    "wineuser", "steamuser", "administrator"};
const std::vector<std::string> _IGNORED_HOSTS = {"steam-deck", "localhost", "steamdeck"};

namespace {

bool in_folded(const std::vector<std::string>& list, std::string_view text) {
    const std::string f = casefold(text);
    return std::find(list.begin(), list.end(), f) != list.end();
}

// Crash output of our own programs and of the Deck plugin's Python side: the source file
// name stays, its folders go.
const char* const FRAME_HEAD = R"(^(\s*File ")(?:[^"]*[\\/])?([\w.\-]+\.(?:cpp|hpp|cc|h|py))(", line [0-9]+))";

const Regex& frame_re() {
    static const Regex re(FRAME_HEAD);
    return re;
}

// Recognises a frame line after its folders have been cut. scrub_line and redact_log_line leave
// such a line's file name alone.
const Regex& bare_frame_re() {
    static const Regex re(R"x(^\s*File "[\w.\-]+\.(?:cpp|hpp|cc|h|py)", line [0-9]+)x");
    return re;
}

// Three forms are matched: a Unix path from a known root or "~", a drive letter path, and a double
// backslash path. Inner folders may contain spaces, while the last part ends at white space.
const Regex& path_re() {
    static const Regex re(
        R"((?:~|/(?:home|root|tmp|var|run|mnt|media|opt|usr|srv|etc|proc))(?:/[^/\r\n'",;]{1,60}(?=/))*(?:/[^\s'",;)\]]*)?)"
        R"(|(?<!\w)[A-Za-z]:[\\/](?:[^\\/\r\n'",;:]{1,60}[\\/])*[^\s\\/'",;)\]]*)"
        R"(|\\\\[^\s'",;)\]]+)");
    return re;
}

const Regex& ipv4_re() {
    static const Regex re(R"(\b[0-9]{1,3}(?:\.[0-9]{1,3}){3}(?::[0-9]+)?\b)");
    return re;
}

// Accepts eight full groups or a form with "::". A clock time such as 12:34:56 has neither and is
// left alone.
const Regex& ipv6_re() {
    static const Regex re(
        R"((?<![\w:.])(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){7})"
        R"(|(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?::(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?)"
        R"()(?:%\w+)?(?![\w:]))");
    return re;
}

// The name is matched as short as possible, up to " (", " to allow" or the end of the line. The
// lookahead skips a name that scrub_line has already replaced.
const Regex& companion_peer_re() {
    static const Regex re(R"((paired with |connected to |unpaired from |hold A on )(?!\[PC name\])(.+?)(?= \(| to allow|$))",
                          Regex::IGNORECASE);
    return re;
}

const Regex& child_process_re() {
    static const Regex re(R"(Child process\s*:)");
    return re;
}

// An apostrophe between letters or digits does not end a single-quoted text, so 'don't go' is one
// quotation. The possessive quantifiers keep a quotation without an end from causing long
// backtracking.
const Regex& quoted_re() {
    static const Regex re(
        R"((?<![^\W_])'(?P<s>(?:[^'\\\r\n]++|\\.|(?<=[^\W_])'(?=[^\W_]))*+)'(?![^\W_]))"
        R"x(|"(?P<d>(?:[^"\\]++|\\.)*+)")x",
        Regex::DOTALL);
    return re;
}

const Regex& plain_quoted_re() {
    static const Regex re(R"([a-z0-9_.:+\-]*)");
    return re;
}

const Regex& combo_re() {
    static const Regex re(R"((?:[ABXY]|[LR][1-5]|SELECT|START|STEAM|QAM|DPAD_[A-Z]+)(?:\+(?:[ABXY]|[LR][1-5]|SELECT|START|STEAM|QAM|DPAD_[A-Z]+))*)");
    return re;
}

// Marks the points in a line after which free speech or message text follows.
const Regex& marker_re() {
    static const Regex re(
        R"((?:transcribed|Sending to [^:]*|Transcription correction|\w+ Live API error|Voice whisper target switched to)\s*:\s*)",
        Regex::IGNORECASE);
    return re;
}

const Regex& whisper_re() {
    static const Regex re(R"((Sending to whisper )([^:]*):)", Regex::IGNORECASE);
    return re;
}

const Regex& one_placeholder_re() {
    static const Regex re(R"((?:Player|Own|Heard)[0-9]+|\[name\])");
    return re;
}

const Regex& clock_re() {
    static const Regex re(R"([0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}(?:[.,][0-9]+)?)");
    return re;
}

// Each name wherever it stands, case ignored, longest first, never inside a longer word.
// A report build scrubs every line with the same names, so the last pattern is kept.
std::string replace_names(std::string_view line, const NameSet& names, std::string_view with) {
    // One cache for every thread: a thread-local one with a destructor corrupts MinGW's heap
    // at the thread's end.
    struct Cached {
        NameSet names;
        std::shared_ptr<const Regex> re;
    };
    static std::mutex mutex;
    static Cached cache[2];
    std::shared_ptr<const Regex> re;
    {
        std::lock_guard lock(mutex);
        // User names have a slot of their own. scrub_line asks for both sets on each line, and
        // with a single slot the two would evict each other and recompile every time.
        Cached& slot = cache[with == "[user]" ? 1 : 0];
        if (!slot.re || slot.names != names) {
            std::vector<std::pair<std::size_t, std::string>> sorted;
            for (const auto& n : names)
                if (!n.empty() && valid_utf8(n)) sorted.emplace_back(utf8_length(n), n);
            std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            std::string alts;
            for (const auto& [len, n] : sorted) {
                if (!alts.empty()) alts += "|";
                alts += regex_escape(n);
            }
            // No names: a pattern that never matches.
            slot.re = std::make_shared<const Regex>(
                alts.empty() ? std::string("(?!)") : "(?<![^\\W_])(?:" + alts + ")(?![^\\W_])", Regex::IGNORECASE);
            slot.names = names;
        }
        // The copy keeps the pattern alive after the lock is released, so the search runs outside
        // it even if another thread refills the slot.
        re = slot.re;
    }
    return re->sub_literal(line, with);
}

bool is_combo(std::string_view inside) { return combo_re().fullmatch(inside).has_value(); }

std::string inside_of(const RegexMatch& m) { return m.matched(1) ? m.group("s") : m.group("d"); }

}  // namespace

// Works from a list of permitted keys, so a new setting stays out until it is added to
// SAFE_SETTINGS. Anything but an object gives an empty object.
Json safe_settings(const Json& settings) {
    Json out = Json::object();
    if (!settings.is_object()) return out;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (std::find(SAFE_SETTINGS.begin(), SAFE_SETTINGS.end(), it.key()) == SAFE_SETTINGS.end()) continue;
        if (it.key() == "lastChannel") {
            // The channel value can carry a name after its kind, so just the kind is passed on.
            auto kind = _channel_kind(it.value());
            out[it.key()] = kind ? Json(*kind) : Json(nullptr);
        } else {
            out[it.key()] = it.value();
        }
    }
    return out;
}

// Keeps the text before the first colon or white space, in lower case: "Whisper:Anna" gives
// "whisper". Null, empty text and text that begins with a separator give no kind.
std::optional<std::string> _channel_kind(const Json& channel) {
    if (channel.is_null()) return std::nullopt;
    const std::string text = channel.is_string() ? sanitize_utf8(channel.get<std::string>()) : dump_json(channel);
    if (text.empty()) return std::nullopt;
    std::string head;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t at = pos;
        char32_t c = next_cp(text, pos);
        if (c == U':' || py_isspace(c)) break;
        head.append(text, at, pos - at);
    }
    if (head.empty()) return std::nullopt;
    return py_lower(head);
}

NameSet _user_names(const std::vector<std::string>& lines, const std::vector<std::string>& more) {
    std::vector<std::string> candidates;
    for (const char* var : {"USER", "USERNAME", "DECKY_USER"})
        if (const char* v = std::getenv(var)) candidates.emplace_back(v);
    if (const char* home = std::getenv("HOME"); home && *home) {
        const std::filesystem::path h = std::filesystem::path(home).lexically_normal();
        // A home path that ends in a slash has no file name after normalising, so the last folder
        // is then taken from its parent path.
        candidates.push_back(h.has_filename() ? h.filename().string() : h.parent_path().filename().string());
    }
    candidates.insert(candidates.end(), more.begin(), more.end());
    static const Regex home_re(R"(/home/([^/\s'",;]+)/)");
    static const Regex users_re(R"([A-Za-z]:[\\/](?i:Users)[\\/]([^\\/\r\n'",;:]{1,60})[\\/])");
    for (const auto& raw : lines) {
        const std::string line = sanitize_utf8(raw);
        for (const auto& m : home_re.find_all(line)) candidates.push_back(m.group(1));
        for (const auto& m : users_re.find_all(line)) candidates.push_back(m.group(1));
    }
    NameSet out;
    static const Regex parts_re(std::string("[") + PY_SPACE_CLASS + "._\\-]+");
    for (const auto& raw : candidates) {
        const std::string name = py_strip(sanitize_utf8(raw));
        // Names under 3 characters would also hit ordinary short words. Parts of a name need at
        // least 4: "blue.fox" adds itself and "blue" but not "fox".
        if (utf8_length(name) < 3 || in_folded(_PLAIN_USERS, name)) continue;
        out.insert(name);
        for (const auto& part : parts_re.split(name))
            if (utf8_length(part) >= 4 && !in_folded(_PLAIN_USERS, part)) out.insert(part);
    }
    return out;
}

NameSet pc_names(const std::filesystem::path& settings_folder) {
    std::vector<std::string> names;
    // A file that cannot be read or has another shape must not stop the report; names gathered
    // before an exception are kept, and the host name is still added below.
    try {
        if (auto text = read_file(settings_folder / "companion.json")) {
            if (auto doc = parse_json(*text); doc && doc->is_object()) {
                auto pc = doc->find("pc");
                if (pc != doc->end() && pc->is_object()) {
                    auto name = pc->find("pc_name");
                    if (name != pc->end() && !name->is_null())
                        names.push_back(name->is_string() ? name->get<std::string>() : dump_json(*name));
                }
                // The PC's own store names this PC and the Decks paired with it.
                auto own = doc->find("pc_name");
                if (own != doc->end() && own->is_string()) names.push_back(own->get<std::string>());
                auto decks = doc->find("decks");
                if (decks != doc->end() && decks->is_object())
                    for (const auto& record : *decks)
                        if (record.is_object() && record.contains("name") && record["name"].is_string())
                            names.push_back(record["name"].get<std::string>());
            }
        }
    } catch (const std::exception&) {
        // An unreadable link state names no one.
    }
#ifdef _WIN32
    if (const char* host = std::getenv("COMPUTERNAME")) names.emplace_back(host);
#else
    const std::string host = local_host_name();
    if (!in_folded(_IGNORED_HOSTS, host)) names.push_back(host);
#endif
    NameSet out;
    for (const auto& raw : names) {
        const std::string name = py_strip(sanitize_utf8(raw));
        if (utf8_length(name) >= 2 && !in_folded(_IGNORED_HOSTS, name)) out.insert(name);
    }
    return out;
}

// Names are replaced first, while the line is still whole. The frame step has to come before the
// path step, which would otherwise swallow the source file name along with its folders.
std::string scrub_line(std::string_view raw, const NameSet& user_names, const NameSet& pc_names) {
    std::string line = sanitize_utf8(raw);
    line = replace_names(line, pc_names, "[PC name]");
    line = replace_names(line, user_names, "[user]");
    line = frame_re().sub(line, [](const RegexMatch& m) { return m.group(1) + m.group(2) + m.group(3); }, 1);
    if (!bare_frame_re().match(line)) line = path_re().sub_literal(line, "[path]");
    line = ipv4_re().sub_literal(line, "[address]");
    line = ipv6_re().sub(line, [](const RegexMatch& m) {
        // A bare "::" is no address, whatever zone follows it.
        const std::string s = m.group();
        // The zone after "%" is left out of the test because its letters could pass for hex
        // digits: "::%eth0" stays, "::1" becomes "[address]".
        const std::string addr = s.substr(0, s.find('%'));
        const bool hex = std::any_of(addr.begin(), addr.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
        return hex ? std::string("[address]") : s;
    });
    // Phrases such as "connected to" are common, so the replacement is limited to lines that
    // mention the companion.
    if (casefold(line).find("companion") != std::string::npos)
        line = companion_peer_re().sub(line, [](const RegexMatch& m) { return m.group(1) + "[PC name]"; });
    return line;
}

// Keeps how much was said but not what: "come here now" becomes "[3 words]". Text that is exactly
// one placeholder stays as it is, since it holds no name any more.
std::string _words_placeholder(std::string_view text) {
    const std::string t = py_strip(sanitize_utf8(text));
    if (one_placeholder_re().fullmatch(t)) return t;
    const std::size_t n = py_split(t).size();
    return "[" + std::to_string(n) + " word" + (n == 1 ? "" : "s") + "]";
}

std::string redact_log_line(std::string_view raw) {
    std::string line = sanitize_utf8(raw);
    if (bare_frame_re().match(line)) return line;
    // In these lines quoted lower-case tokens and button combinations are kept, and other
    // quotations are reduced to a word count.
    if (child_process_re().search(line)) {
        return quoted_re().sub(line, [](const RegexMatch& m) {
            const std::string inside = inside_of(m);
            if (plain_quoted_re().fullmatch(inside) || is_combo(inside)) return m.group();
            return _words_placeholder(inside);
        });
    }
    // Everything after the first marker is reduced to a count, quoted or not: "transcribed: hello
    // there" becomes "transcribed: [2 words]". Quotations in the part before it are handled next.
    if (auto m = marker_re().search(line)) line = line.substr(0, m->end()) + _words_placeholder(line.substr(m->end()));
    return quoted_re().sub(line, [](const RegexMatch& m) {
        const std::string inside = inside_of(m);
        return is_combo(inside) ? m.group() : _words_placeholder(inside);
    });
}

// The marker step keeps what stands before the colon, and there a whisper line names its receiver.
// A target that is not already a placeholder becomes "[name]".
std::string _whisper_target(std::string_view raw) {
    return whisper_re().sub(sanitize_utf8(raw), [](const RegexMatch& m) {
        const std::string target = m.group(2);
        const std::string kept = one_placeholder_re().fullmatch(py_strip(target)) ? target : std::string("[name]");
        return m.group(1) + kept + ":";
    });
}

// Players have to be replaced before the speech is redacted, because a quotation that is just one
// placeholder then survives. Without a scrubber that step is skipped, and _whisper_target still
// covers the receiver.
std::string scrub_log_line(std::string_view line, const NameSet& user_names, const NameSet& pc_names,
                           NameScrubber* scrubber) {
    std::string out = scrub_line(line, user_names, pc_names);
    if (scrubber) out = scrubber->text(out);
    return _whisper_target(redact_log_line(out));
}

Sessions _sessions(const Json& entries) {
    Sessions out;
    struct Span {
        std::optional<double> start, end;
    };
    std::vector<Span> spans;
    if (!entries.is_array()) return out;
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        auto s = e.find("session");
        // Entries without a session share the empty id. Dumping as JSON keeps the number 5 and the
        // string "5" apart.
        const std::string id = s == e.end() || s->is_null() ? std::string() : dump_json(*s);
        auto it = std::find_if(out.labels.begin(), out.labels.end(), [&](const auto& l) { return l.first == id; });
        // Taken before the list grows, which may invalidate the iterator. For a new session the
        // distance equals the old size, which is exactly the index of the entry added next.
        std::size_t index = static_cast<std::size_t>(it - out.labels.begin());
        if (it == out.labels.end()) {
            out.labels.emplace_back(id, "S" + std::to_string(out.labels.size() + 1));
            spans.emplace_back();
        }
        auto kind = e.find("kind");
        auto at = e.find("at");
        if (kind == e.end() || !kind->is_string() || at == e.end() || !at->is_number()) continue;
        const double t = at->get<double>();
        if (!std::isfinite(t)) continue;
        // The earliest start counts, but for the end it is the last one in the order of the
        // entries.
        if (*kind == "session_start") spans[index].start = spans[index].start ? std::min(*spans[index].start, t) : t;
        else if (*kind == "session_end") spans[index].end = t;
    }
    // A session without a start time keeps its label but does not appear on the timeline. The sort
    // by start afterwards is what _session_label relies on.
    for (std::size_t i = 0; i < spans.size(); ++i)
        if (spans[i].start) out.timeline.push_back({out.labels[i].second, *spans[i].start, spans[i].end});
    std::stable_sort(out.timeline.begin(), out.timeline.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return out;
}

std::optional<double> _stamp(std::string_view text, const Clock& clock) {
    if (text.size() < 19) return std::nullopt;
    // Returns -1 when a character is not a digit, which the range tests below then reject. Reading
    // by fixed position needs the 19 characters checked above; fractions of a second are ignored.
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > days[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value tells the C library's time functions that it is not known whether daylight
    // saving applies.
    tm.tm_isdst = -1;
    return clock.from_local(tm);
}

namespace {
std::string whole_seconds(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", py_round(seconds));
    // A small negative value such as -0.3 rounds to negative zero, which would print as "-0".
    return std::string(buf) == "-0" ? "0" : buf;
}
}  // namespace

// With the timeline sorted by start, the last span that began by then is the right one. For S1
// from 100 to 160, a time of 130 gives "S1 +30s", 175 gives "S1 end +15s" and 90 gives "before
// WoW".
std::string _session_label(const std::vector<SessionSpan>& timeline, double at) {
    const SessionSpan* hit = nullptr;
    for (const auto& s : timeline)
        if (s.start <= at) hit = &s;
    if (!hit) return "before WoW";
    if (hit->end && *hit->end < at) return hit->label + " end +" + whole_seconds(at - *hit->end) + "s";
    return hit->label + " +" + whole_seconds(at - hit->start) + "s";
}

LogLines _clock_offsets(const LogLines& logs, const std::vector<SessionSpan>& timeline, const Clock& clock) {
    // The first pass finds the earliest time over all logs, so that offsets in different logs
    // share one zero and can be compared.
    std::optional<double> zero;
    for (const auto& [name, lines] : logs)
        for (const auto& line : lines)
            for (const auto& m : clock_re().find_all(line))
                if (auto t = _stamp(m.group(), clock)) zero = zero ? std::min(*zero, *t) : *t;
    LogLines out;
    out.reserve(logs.size());
    for (const auto& [name, lines] : logs) {
        std::vector<std::string> done;
        done.reserve(lines.size());
        for (const auto& line : lines) {
            done.push_back(clock_re().sub(line, [&](const RegexMatch& m) {
                auto t = _stamp(m.group(), clock);
                // Digits in the shape of a time that form no real date become "[time]", so the
                // original text is not kept.
                if (!t) return std::string("[time]");
                if (!timeline.empty()) return _session_label(timeline, *t);
                // zero is set here, since the first pass read the same lines and found this time
                // too. With no timeline, a time 42 seconds after the earliest becomes "+42s".
                return "+" + whole_seconds(*t - *zero) + "s";
            }));
        }
        out.emplace_back(name, std::move(done));
    }
    return out;
}

}  // namespace nim::reports
