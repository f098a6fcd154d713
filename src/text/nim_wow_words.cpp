#include "nim_wow_words.hpp"

#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "nim_wow_words_data.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace nim {

namespace {

// ---- process-wide level and overrides ----

struct Overrides {
    std::set<FixPair> off, pinned;
};

std::atomic<int> g_level{1};
std::mutex g_overrides_lock;
std::shared_ptr<const Overrides> g_overrides = std::make_shared<Overrides>();

std::shared_ptr<const Overrides> overrides() {
    std::lock_guard g(g_overrides_lock);
    return g_overrides;
}

bool fix_on(const Overrides& o, int current, std::string_view heard, std::string_view right, int level) {
    if (o.off.empty() && o.pinned.empty()) return level <= current;
    const FixPair pair{std::string(heard), std::string(right)};
    if (o.off.count(pair)) return false;
    return level <= current || o.pinned.count(pair) > 0;
}

// ---- word sets ----

using Words = std::unordered_set<std::string>;
const Words PLACE_WORDS = {"at", "in", "to", "from", "near"};
const Words CAST_WORDS = {"cast", "casts", "casted", "casting"};
const Words CLUE_WORDS_AFTER = {"set", "spell", "ability", "enchant"};
const Words TRADE_WORDS = {"lf", "buy", "lfm", "wtb", "wts", "wtt", "need", "sell", "needs", "buying", "farming",
                           "selling"};
const Words TROLL_VERB_BEFORE = {"t", "u", "to", "ur", "you", "dont", "just", "stop", "gonna", "wanna"};
const Words TROLL_VERB_AFTER = {"u", "me", "us", "her", "him", "you", "them"};
const Words HUMAN_PHRASE_AFTER = {"error", "errors", "mistake", "mistakes"};
const Words CLASS_CLUE_BEFORE = {"a", "an", "lf", "my", "any", "elf", "lfm", "orc", "our", "more", "need", "your",
                                 "dwarf", "gnome", "human", "needs", "troll", "tauren", "undead", "another",
                                 "skyborne"};

bool is_count_word(const std::string& w) {
    // digits with at most one x before or after them
    std::size_t b = 0, e = w.size();
    if (b < e && w[b] == 'x') ++b;
    else if (b < e && w[e - 1] == 'x') --e;
    if (b >= e) return false;
    for (std::size_t i = b; i < e; ++i)
        if (w[i] < '0' || w[i] > '9') return false;
    return true;
}

}  // namespace

// ---- indexes ----

namespace {

// A word character as the quick checks compare it: ASCII in lower case, the characters that
// match an ASCII letter when case is ignored (Kelvin sign, long s, dotted and dotless i) as
// that letter, and every other character as one mark that no ASCII row character equals.
char folded(char32_t c) {
    if (c < 0x80) return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    switch (c) {
        case 0x212A: return 'k';
        case 0x017F: return 's';
        case 0x0130:
        case 0x0131: return 'i';
        default: return '\x01';
    }
}

// The key a word is looked up by: lower case, folded as the row's pattern ignores case, so
// that "İronforge" and "ſtonard" find the rows of "ironforge" and "stonard".
std::string word_key(std::u32string_view word) {
    std::string key;
    key.reserve(word.size());
    for (const char32_t c : word) {
        const char f = folded(c);
        if (f != '\x01') key += f;
        else key += py_lower(encode_utf8(std::u32string(1, c)));
    }
    return key;
}

// A row's pattern as steps over characters: each word of the phrase literally (case
// ignored as Python's re does it), an apostrophe as a straight or curly one, a hyphen as a
// hyphen, one white space character or nothing; between two words a run of punctuation
// with optional white space around it, or white space alone. After the steps: an optional
// ending (a possessive, or also a plural when `plural`) and no word character.
struct RowStep {
    enum Kind : std::uint8_t { CHAR, APOSTROPHE, HYPHEN, BETWEEN } kind;
    char32_t c = 0;
};
struct RowPattern {
    std::vector<RowStep> steps;
    bool plural = false;
};

// The texts point into the rows, which outlive the tables.
struct Entry {
    std::string_view phrase;  // heard phrase or key
    std::size_t length;       // in characters
    int priority;
    std::string_view written;
    int level;                // fixes only
    std::string_view mode;    // capitals and items only
    RowPattern pattern;
    // The phrase's word characters, folded. Whatever the row's pattern matches holds exactly
    // these word characters in this order (the rest of a match is blanks and punctuation),
    // so a body whose word characters from that word on differ cannot match. Empty when the
    // phrase is not ASCII: those rows always try their pattern.
    std::string skeleton;
    // Up to 8 skeleton characters after the first word (which every row of a bucket shares)
    // as one word, with the mask of those present: most rows a body does not hold are told
    // apart by one compare.
    std::uint64_t head = 0, head_mask = 0;
    std::size_t head_at = 0;
};

bool ascii_word_char(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// Characters of a row's text (the rows are UTF-8), without decoding it.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
    return n;
}

// The rows of one first word; their entries are made the first time a body holds the word,
// so a table of tens of thousands of rows costs one pass over its first words at the start.
struct Bucket {
    std::vector<std::uint32_t> rows;  // in table order
    mutable std::once_flag once;
    mutable std::vector<Entry> entries;
};

struct Index {
    std::function<Entry(std::uint32_t)> make;  // the entry of a row
    std::unordered_map<std::string_view, Bucket> by_first;  // first word in lower case
    std::deque<std::string> lowered;                        // keys that are not a row's own text

    void add(std::string_view phrase, std::uint32_t row) {
        std::string_view first;
        bool ascii = true;
        for (unsigned char ch : phrase) ascii = ascii && ch < 0x80;
        if (ascii) {
            std::size_t n = 0;
            bool upper = false;
            for (; n < phrase.size() && ascii_word_char(static_cast<unsigned char>(phrase[n])); ++n)
                upper = upper || (phrase[n] >= 'A' && phrase[n] <= 'Z');
            first = phrase.substr(0, n);
            if (upper) first = lowered.emplace_back(ascii_lower(first));
        } else {
            const std::u32string cps = decode_utf8(phrase);
            std::size_t n = 0;
            while (n < cps.size() && py_is_word_char(cps[n])) ++n;
            first = lowered.emplace_back(word_key(std::u32string_view(cps).substr(0, n)));
        }
        if (first.empty()) return;  // a row that starts with no word character is never looked up
        by_first[first].rows.push_back(row);
    }

    const std::vector<Entry>* lookup(std::string_view word) const {
        const auto found = by_first.find(word);
        if (found == by_first.end()) return nullptr;
        const Bucket& b = found->second;
        std::call_once(b.once, [&] {
            b.entries.reserve(b.rows.size());
            for (std::uint32_t row : b.rows) b.entries.push_back(make(row));
        });
        return &b.entries;
    }
};

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

RowPattern row_pattern(std::string_view phrase, std::string_view written) {
    RowPattern p;
    const std::vector<std::string> words = py_split(phrase);
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w) p.steps.push_back({RowStep::BETWEEN});
        for (const char32_t c : decode_utf8(words[w])) {
            if (c == U'\'') p.steps.push_back({RowStep::APOSTROPHE});
            else if (c == U'-') p.steps.push_back({RowStep::HYPHEN});
            else p.steps.push_back({RowStep::CHAR, c});
        }
    }
    p.plural = words.size() >= 2 && !(ends_with_ci(written, "s") && !ends_with_ci(phrase, "s"));
    return p;
}

Entry entry_of(std::string_view phrase, int priority, std::string_view written, int level, std::string_view mode) {
    Entry e{phrase, characters(phrase), priority, written, level, mode, row_pattern(phrase, written), {}};
    bool ascii = true;
    for (unsigned char ch : phrase) ascii = ascii && ch < 0x80;
    if (ascii)
        for (unsigned char ch : phrase)
            if (ascii_word_char(ch)) e.skeleton += folded(ch);
    while (e.head_at < phrase.size() && ascii_word_char(static_cast<unsigned char>(phrase[e.head_at]))) ++e.head_at;
    for (std::size_t i = 0; i < 8 && e.head_at + i < e.skeleton.size(); ++i) {
        e.head |= std::uint64_t{static_cast<unsigned char>(e.skeleton[e.head_at + i])} << (8 * i);
        e.head_mask |= std::uint64_t{0xFF} << (8 * i);
    }
    return e;
}

}  // namespace

struct WordTables::Indexes {
    Index fixes, capitals, items;
    std::atomic<bool> prepared{false};
};

WordTables::WordTables(std::span<const FixRow> fixes, std::span<const CapitalRow> capitals,
                       std::span<const char* const> items)
    : indexes_(std::make_unique<Indexes>()) {
    Indexes& x = *indexes_;
    x.fixes.make = [fixes](std::uint32_t row) {
        const FixRow& r = fixes[row];
        return entry_of(r.heard, r.priority, r.right, r.level, "");
    };
    x.capitals.make = x.items.make = [capitals](std::uint32_t row) {
        const CapitalRow& r = capitals[row];
        return entry_of(r.key, 0, r.written, 0, r.mode);
    };
    x.fixes.by_first.reserve(fixes.size() / 4);
    for (std::uint32_t row = 0; row < fixes.size(); ++row) x.fixes.add(fixes[row].heard, row);
    std::unordered_set<std::string_view> item_names(items.begin(), items.end());
    for (std::uint32_t row = 0; row < capitals.size(); ++row) {
        x.capitals.add(capitals[row].key, row);
        if (item_names.count(capitals[row].written)) x.items.add(capitals[row].key, row);
    }
}

WordTables::~WordTables() = default;

const WordTables& WordTables::shipped() {
    static const WordTables tables(FIXES, CAPITALS, ITEM_NAMES);
    return tables;
}

namespace {

// ---- row patterns ----

bool between_mark(char32_t c) {
    switch (c) {
        case U'.': case U',': case U';': case U':': case U'!': case U'?': case 0x2026: case U'"':
        case 0x201C: case 0x201D: case 0xAB: case 0xBB: case U'(': case U')': case 0x2013: case 0x2014:
        case U'-': return true;
        default: return false;
    }
}

struct RowMatch {
    std::size_t end;     // in characters
    std::size_t ending;  // where the ending starts, npos when there is none
};

// The row's pattern anchored at `at`, trying its choices in the order a backtracking regex
// engine does (greedy runs longest first, alternatives in order), so the match is the one
// the pattern's regular expression would give.
std::optional<RowMatch> match_row(const RowPattern& p, std::u32string_view s, std::size_t at) {
    const std::size_t n = s.size();
    const auto is = [&](std::size_t i, char32_t c) { return i < n && py_ignorecase_equal(s[i], c); };
    const auto apostrophe = [&](std::size_t i) { return i < n && (s[i] == U'\'' || s[i] == 0x2019); };
    const auto space = [&](std::size_t i) { return i < n && py_isspace(s[i]); };
    const auto free_after = [&](std::size_t i) { return i >= n || !py_is_word_char(s[i]); };
    const auto run = [&](std::size_t i, auto&& pred) {
        std::size_t k = i;
        while (k < n && pred(s[k])) ++k;
        return k - i;
    };
    const auto step = [&](auto&& self, std::size_t k, std::size_t i) -> std::optional<RowMatch> {
        if (k == p.steps.size()) {
            if (apostrophe(i) && is(i + 1, U's') && free_after(i + 2)) return RowMatch{i + 2, i};
            if (p.plural) {
                if (is(i, U'e') && is(i + 1, U's') && free_after(i + 2)) return RowMatch{i + 2, i};
                if (is(i, U's') && free_after(i + 1)) return RowMatch{i + 1, i};
            }
            if (free_after(i)) return RowMatch{i, std::string::npos};
            return std::nullopt;
        }
        const RowStep& st = p.steps[k];
        switch (st.kind) {
            case RowStep::CHAR:
                if (is(i, st.c)) return self(self, k + 1, i + 1);
                return std::nullopt;
            case RowStep::APOSTROPHE:
                if (apostrophe(i)) return self(self, k + 1, i + 1);
                return std::nullopt;
            case RowStep::HYPHEN:
                if ((i < n && s[i] == U'-') || space(i))
                    if (auto m = self(self, k + 1, i + 1)) return m;
                return self(self, k + 1, i);
            case RowStep::BETWEEN: {
                const auto sp = [](char32_t c) { return py_isspace(c); };
                const std::size_t lead = run(i, sp);
                // white space, one or more marks, white space
                for (std::size_t a = lead + 1; a-- > 0;) {
                    const std::size_t marks = run(i + a, between_mark);
                    for (std::size_t b = marks; b >= 1; --b) {
                        const std::size_t j = i + a + b;
                        for (std::size_t c = run(j, sp) + 1; c-- > 0;)
                            if (auto m = self(self, k + 1, j + c)) return m;
                    }
                }
                // white space alone
                for (std::size_t a = lead; a >= 1; --a)
                    if (auto m = self(self, k + 1, i + a)) return m;
                return std::nullopt;
            }
        }
        return std::nullopt;
    };
    return step(step, 0, at);
}

}  // namespace

void WordTables::prepare(const std::function<bool()>& stop) const {
    if (indexes_->prepared.load()) return;
    for (const Index* idx : {&indexes_->fixes, &indexes_->capitals, &indexes_->items})
        for (const auto& [first, bucket] : idx->by_first) {
            if (stop && stop()) return;
            idx->lookup(first);
        }
    indexes_->prepared.store(true);
}

bool WordTables::prepared() const { return indexes_->prepared.load(); }

namespace {

// ---- one body being worked on ----

using ByteSpan = std::pair<std::size_t, std::size_t>;

bool overlaps(const ByteSpan& a, const ByteSpan& b) { return a.first < b.second && b.first < a.second; }

struct Text {
    std::string body;
    std::u32string cps;
    std::vector<std::size_t> byte_at;  // byte offset of each character, and the end
    std::vector<std::pair<std::size_t, std::size_t>> words;  // character spans of \w runs
    std::string skeleton;                // every word character, folded
    std::vector<std::size_t> skeleton_at;  // where each word begins in it
    std::size_t skeleton_end = 0;          // the skeleton's length before its padding

    explicit Text(std::string b) : body(std::move(b)), cps(decode_utf8(body)) {
        byte_at.reserve(cps.size() + 1);
        std::size_t at = 0;
        for (char32_t c : cps) {
            byte_at.push_back(at);
            at += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        }
        byte_at.push_back(at);
        for (std::size_t i = 0; i < cps.size();) {
            if (!py_is_word_char(cps[i])) {
                ++i;
                continue;
            }
            const std::size_t s = i;
            skeleton_at.push_back(skeleton.size());
            while (i < cps.size() && py_is_word_char(cps[i])) skeleton += folded(cps[i++]);
            words.emplace_back(s, i);
        }
        skeleton_end = skeleton.size();
        skeleton.append(8, '\0');  // room to read 8 bytes at any word; no row has a NUL
    }
    // The 8 skeleton bytes from `at` on, as the rows' heads hold them.
    std::uint64_t skeleton_word(std::size_t at) const {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < 8; ++i)
            w |= std::uint64_t{static_cast<unsigned char>(skeleton[at + i])} << (8 * i);
        return w;
    }
    std::size_t char_at(std::size_t byte) const {
        return static_cast<std::size_t>(std::lower_bound(byte_at.begin(), byte_at.end(), byte) - byte_at.begin());
    }
    std::string word(std::size_t k) const {
        return py_lower(encode_utf8(std::u32string_view(cps).substr(words[k].first, words[k].second - words[k].first)));
    }
    // The two words before a character offset (nearest first) and the first word after one.
    void context(std::size_t start, std::size_t end, std::string& prev, std::string& prev2, std::string& next) const {
        prev.clear();
        prev2.clear();
        next.clear();
        // words are in order and do not overlap: binary searches keep long bodies quick
        const auto before = std::partition_point(words.begin(), words.end(),
                                                 [&](const auto& w) { return w.second <= start; });
        const std::size_t k = static_cast<std::size_t>(before - words.begin());
        if (k >= 1) prev = word(k - 1);
        if (k >= 2) prev2 = word(k - 2);
        const auto after = std::partition_point(words.begin(), words.end(),
                                                [&](const auto& w) { return w.first < end; });
        if (after != words.end()) next = word(static_cast<std::size_t>(after - words.begin()));
    }
};

struct Candidate {
    ByteSpan span;
    std::size_t length;  // the phrase's length in characters
    int priority;
    std::string replacement;
    FixPair pair;
    std::string matched;
    std::string name;  // the matched text without its ending
    bool possessive = false;
    std::string plural_ending;
    const Entry* entry;
};

template <typename Accept>
std::vector<Candidate> find_candidates(const Text& t, const Index& idx, Accept&& accept) {
    std::vector<Candidate> out;
    for (std::size_t k = 0; k < t.words.size(); ++k) {
        const auto [ws, we] = t.words[k];
        const std::vector<Entry>* entries = idx.lookup(word_key(std::u32string_view(t.cps).substr(ws, we - ws)));
        if (!entries) continue;
        std::uint64_t next = 0;
        std::size_t next_at = std::string::npos;
        for (const Entry& e : *entries) {
            if (!e.skeleton.empty()) {
                const std::size_t at = t.skeleton_at[k] + e.head_at;
                if (at > t.skeleton_end) continue;
                if (at != next_at) next = t.skeleton_word(next_at = at);
                if ((next & e.head_mask) != e.head) continue;
                if (t.skeleton.compare(t.skeleton_at[k], e.skeleton.size(), e.skeleton) != 0) continue;
            }
            const auto m = match_row(e.pattern, t.cps, ws);
            if (!m) continue;
            Candidate c;
            c.span = {t.byte_at[ws], t.byte_at[m->end]};
            c.length = e.length;
            c.priority = e.priority;
            c.entry = &e;
            const std::size_t name_end = t.byte_at[m->ending == std::string::npos ? m->end : m->ending];
            const std::string_view ending = std::string_view(t.body).substr(name_end, c.span.second - name_end);
            c.name = t.body.substr(c.span.first, name_end - c.span.first);
            if (!ending.empty()) {
                if (ending.size() > 1 && (ending[0] == '\'' || static_cast<unsigned char>(ending[0]) == 0xE2)) {
                    c.possessive = true;
                } else {
                    const bool sibilant = ends_with_ci(e.written, "s") || ends_with_ci(e.written, "x") ||
                                          ends_with_ci(e.written, "z") || ends_with_ci(e.written, "ch") ||
                                          ends_with_ci(e.written, "sh");
                    c.plural_ending = sibilant ? "es" : "s";
                }
            }
            if (!accept(c)) continue;
            // the texts only a chosen candidate needs
            c.pair = {std::string(e.phrase), std::string(e.written)};
            c.matched = t.body.substr(c.span.first, c.span.second - c.span.first);
            c.replacement = std::string(e.written) + (c.possessive ? std::string(ending) : c.plural_ending);
            out.push_back(std::move(c));
        }
    }
    return out;
}

bool all_capitals(const std::string& s) {
    bool cased = false;
    for (char32_t c : decode_utf8(s)) {
        const std::string one = encode_utf8(std::u32string(1, c));
        const std::string lower = py_lower(one), upper = py_upper(one);
        if (lower != upper) {
            cased = true;
            if (one == lower) return false;
        }
    }
    return cased;
}

bool mode_accepts(std::string_view mode, const Text& t, const Candidate& c) {
    if (mode == "always") return true;
    std::string prev, prev2, next;
    t.context(t.char_at(c.span.first), t.char_at(c.span.second), prev, prev2, next);
    if (mode == "after_place_word") return PLACE_WORDS.count(prev) || (prev == "the" && PLACE_WORDS.count(prev2));
    if (mode == "with_clue_word") return CAST_WORDS.count(prev) || CLUE_WORDS_AFTER.count(next);
    if (mode == "after_trade_word") return TRADE_WORDS.count(prev) || is_count_word(prev);
    if (mode == "class_clue") return CLASS_CLUE_BEFORE.count(prev) || is_count_word(prev);
    if (mode == "troll") return !TROLL_VERB_BEFORE.count(prev) && !TROLL_VERB_AFTER.count(next);
    if (mode == "human") return prev != "only" && !HUMAN_PHRASE_AFTER.count(next);
    return true;
}

std::vector<ByteSpan> shifted(const std::vector<ByteSpan>& spans, const std::vector<const Candidate*>& chosen) {
    std::vector<ByteSpan> out;
    for (const auto& s : spans) {
        long long delta = 0;
        for (const Candidate* c : chosen)
            if (c->span.second <= s.first)
                delta += static_cast<long long>(c->replacement.size()) -
                         static_cast<long long>(c->span.second - c->span.first);
        out.emplace_back(static_cast<std::size_t>(static_cast<long long>(s.first) + delta),
                         static_cast<std::size_t>(static_cast<long long>(s.second) + delta));
    }
    return out;
}

// Rebuilds the body with the chosen replacements; answers the new spans of them.
std::vector<ByteSpan> rebuild(std::string& body, std::vector<const Candidate*>& chosen) {
    std::sort(chosen.begin(), chosen.end(),
              [](const Candidate* a, const Candidate* b) { return a->span.first < b->span.first; });
    std::string out;
    std::vector<ByteSpan> written;
    std::size_t last = 0;
    for (const Candidate* c : chosen) {
        out.append(body, last, c->span.first - last);
        written.emplace_back(out.size(), out.size() + c->replacement.size());
        out += c->replacement;
        last = c->span.second;
    }
    out.append(body, last, std::string::npos);
    body = std::move(out);
    return written;
}

// One step: choose among the candidates and apply them.
void choose_and_apply(std::string& body, std::vector<Candidate> candidates, std::vector<ByteSpan>& protect,
                      std::vector<ByteSpan>& tracked, std::vector<FixPair>* applied) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.length != b.length) return a.length > b.length;
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.span.first < b.span.first;
    });
    std::vector<const Candidate*> chosen;
    for (const Candidate& c : candidates) {
        bool skip = false;
        for (const auto& p : protect) skip = skip || overlaps(c.span, p);
        for (const Candidate* o : chosen) skip = skip || overlaps(c.span, o->span);
        if (skip) continue;
        chosen.push_back(&c);
        if (applied && c.matched != c.replacement &&
            std::find(applied->begin(), applied->end(), c.pair) == applied->end())
            applied->push_back(c.pair);
    }
    if (chosen.empty()) return;
    std::vector<ByteSpan> moved = shifted(protect, chosen);
    tracked = shifted(tracked, chosen);
    const std::vector<ByteSpan> written = rebuild(body, chosen);
    moved.insert(moved.end(), written.begin(), written.end());
    protect = std::move(moved);
}

void bracket_items(const Index& items, std::string& body, std::vector<ByteSpan>& spans,
                   const std::vector<ByteSpan>& names) {
    const Text t(body);
    std::vector<Candidate> candidates = find_candidates(t, items, [&](const Candidate& c) {
        if (c.possessive) return false;
        if (all_capitals(c.name) && utf8_length(c.name) > 1) return false;
        if (c.span.first > 0 && body[c.span.first - 1] == '[') return false;
        if (c.span.second < body.size() && body[c.span.second] == ']') return false;
        for (const auto& n : names)
            if (overlaps(c.span, n)) return false;
        for (const auto& s : spans)
            if (overlaps(c.span, s) && !(c.span.first <= s.first && s.second <= c.span.second)) return false;
        return c.entry->mode == "always" || mode_accepts(c.entry->mode, t, c);
    });
    for (auto& c : candidates) c.replacement = "[" + std::string(c.entry->written) + "]" + c.plural_ending;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.length != b.length) return a.length > b.length;
        return a.span.first < b.span.first;
    });
    std::vector<const Candidate*> chosen;
    for (const Candidate& c : candidates) {
        bool skip = false;
        for (const auto& n : names) skip = skip || overlaps(c.span, n);
        for (const Candidate* o : chosen) skip = skip || overlaps(c.span, o->span);
        if (!skip) chosen.push_back(&c);
    }
    if (chosen.empty()) return;
    std::vector<ByteSpan> kept;
    for (const auto& s : spans) {
        bool inside = false;
        for (const Candidate* c : chosen) inside = inside || (c->span.first <= s.first && s.second <= c->span.second);
        if (!inside) kept.push_back(s);
    }
    std::vector<ByteSpan> moved = shifted(kept, chosen);
    const std::vector<ByteSpan> written = rebuild(body, chosen);
    moved.insert(moved.begin(), written.begin(), written.end());
    spans = std::move(moved);
}

}  // namespace

std::string normalize_fix_level(const std::optional<std::string>& name) {
    if (!name) return DEFAULT_FIX_LEVEL;
    const std::string v = py_lower(py_strip(*name));
    for (const char* level : FIX_LEVELS)
        if (v == level) return v;
    return DEFAULT_FIX_LEVEL;
}

std::string set_fix_level(const std::optional<std::string>& name) {
    const std::string level = normalize_fix_level(name);
    for (std::size_t i = 0; i < FIX_LEVELS.size(); ++i)
        if (level == FIX_LEVELS[i]) g_level.store(static_cast<int>(i));
    return level;
}

std::string fix_level() { return FIX_LEVELS[static_cast<std::size_t>(g_level.load())]; }

void set_fix_overrides(const std::set<FixPair>& off, const std::set<FixPair>& pinned) {
    auto o = std::make_shared<Overrides>();
    for (const auto& [heard, right] : off) o->off.emplace(py_lower(heard), right);
    for (const auto& [heard, right] : pinned) o->pinned.emplace(py_lower(heard), right);
    std::lock_guard g(g_overrides_lock);
    g_overrides = std::move(o);
}

bool fix_is_on(std::string_view heard, std::string_view right, int level) {
    return fix_on(*overrides(), g_level.load(), heard, right, level);
}

FixedBody fix_message_body(std::string_view body, const std::vector<Span>& protected_spans,
                           std::vector<FixPair>* applied, bool brackets) {
    return fix_message_body(WordTables::shipped(), body, protected_spans, applied, brackets);
}

FixedBody fix_message_body(const WordTables& tables, std::string_view body_in, const std::vector<Span>& protected_spans,
                           std::vector<FixPair>* applied, bool brackets) {
    const WordTables::Indexes& idx = tables.indexes();
    FixedBody out;
    out.body = sanitize_utf8(body_in);
    if (out.body.empty()) {
        out.spans = protected_spans;
        return out;
    }
    // character spans to byte spans
    std::vector<ByteSpan> names;
    {
        const Text t(out.body);
        const std::size_t n = t.cps.size();
        for (const auto& [s, e] : protected_spans) {
            if (s >= e || s >= n) continue;
            names.emplace_back(t.byte_at[s], t.byte_at[std::min(e, n)]);
        }
    }
    std::vector<ByteSpan> protect = names;
    const auto o = overrides();
    const int level = g_level.load();

    {
        const Text t(out.body);
        auto candidates = find_candidates(t, idx.fixes, [&](const Candidate& c) {
            return fix_on(*o, level, c.entry->phrase, c.entry->written, c.entry->level);
        });
        choose_and_apply(out.body, std::move(candidates), protect, names, applied);
    }
    {
        const Text t(out.body);
        auto candidates = find_candidates(t, idx.capitals, [&](const Candidate& c) {
            if (c.name == c.entry->written) return false;
            if (all_capitals(c.name) && utf8_length(c.name) > 1) return false;
            return mode_accepts(c.entry->mode, t, c);
        });
        choose_and_apply(out.body, std::move(candidates), protect, names, nullptr);
    }
    if (brackets) bracket_items(idx.items, out.body, protect, names);

    const Text t(out.body);
    std::sort(protect.begin(), protect.end());
    for (const auto& [s, e] : protect) out.spans.emplace_back(t.char_at(s), t.char_at(e));
    return out;
}

}  // namespace nim
