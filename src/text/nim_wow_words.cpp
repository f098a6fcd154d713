#include "nim_wow_words.hpp"

#include "nim_regex.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "nim_wow_words_data.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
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

bool is_number_word(const std::string& w) {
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

// A row's pattern, compiled the first time a body holds the row's first word.
struct Pattern {
    std::once_flag once;
    std::unique_ptr<const Regex> regex;
};

struct Entry {
    std::string phrase;   // heard phrase or key
    std::size_t length;   // in characters
    int priority;
    std::string written;
    int level;            // fixes only
    std::string mode;     // capitals and items only
    Pattern* pattern;     // shared by the rows of one (phrase, written) pair
};

struct Index {
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::vector<std::size_t>> by_first;
    bool add(Entry e) {
        const std::u32string cps = decode_utf8(e.phrase);
        std::size_t n = 0;
        while (n < cps.size() && py_is_word_char(cps[n])) ++n;
        if (n == 0) return false;  // a row that starts with no word character is never looked up
        by_first[py_lower(encode_utf8(std::u32string_view(cps).substr(0, n)))].push_back(entries.size());
        entries.push_back(std::move(e));
        return true;
    }
};

}  // namespace

struct WordTables::Indexes {
    Index fixes, capitals, items;
    std::deque<Pattern> patterns;
};

WordTables::WordTables(std::span<const FixRow> fixes, std::span<const CapitalRow> capitals,
                       std::span<const char* const> items)
    : indexes_(std::make_unique<Indexes>()) {
    Indexes& x = *indexes_;
    for (const FixRow& r : fixes) {
        Pattern* p = &x.patterns.emplace_back();
        if (!x.fixes.add({r.heard, utf8_length(r.heard), r.priority, r.right, r.level, "", p})) x.patterns.pop_back();
    }
    std::unordered_set<std::string_view> item_names(items.begin(), items.end());
    for (const CapitalRow& r : capitals) {
        Pattern* p = &x.patterns.emplace_back();
        if (!x.capitals.add({r.key, utf8_length(r.key), 0, r.written, 0, r.mode, p})) {
            x.patterns.pop_back();
            continue;
        }
        if (item_names.count(r.written)) x.items.add({r.key, utf8_length(r.key), 0, r.written, 0, r.mode, p});
    }
}

WordTables::~WordTables() = default;

const WordTables& WordTables::shipped() {
    static const WordTables tables(FIXES, CAPITALS, ITEM_NAMES);
    return tables;
}

namespace {

// ---- row patterns ----

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string row_pattern(const std::string& phrase, const std::string& written) {
    static const std::string between =
        "(?:\\s*[.,;:!?\\x{2026}\"\\x{201C}\\x{201D}\\x{AB}\\x{BB}()\\x{2013}\\x{2014}\\-]+\\s*|\\s+)";
    std::string out;
    const std::vector<std::string> words = py_split(phrase);
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w) out += between;
        for (const char32_t c : decode_utf8(words[w])) {
            if (c == U'\'') out += "['\\x{2019}]";
            else if (c == U'-') out += "(?:-|\\s)?";
            else out += regex_escape(encode_utf8(std::u32string(1, c)));
        }
    }
    const bool plural = words.size() >= 2 && !(ends_with_ci(written, "s") && !ends_with_ci(phrase, "s"));
    out += plural ? "(?P<end>['\\x{2019}]s|es|s)?" : "(?P<end>['\\x{2019}]s)?";
    out += "(?!\\w)";
    return out;
}

const Regex& pattern_for(const Entry& e) {
    std::call_once(e.pattern->once, [&] {
        e.pattern->regex = std::make_unique<const Regex>(row_pattern(e.phrase, e.written), Regex::IGNORECASE);
    });
    return *e.pattern->regex;
}

// ---- one body being worked on ----

using ByteSpan = std::pair<std::size_t, std::size_t>;

bool overlaps(const ByteSpan& a, const ByteSpan& b) { return a.first < b.second && b.first < a.second; }

struct Text {
    std::string body;
    std::u32string cps;
    std::vector<std::size_t> byte_at;  // byte offset of each character, and the end
    std::vector<std::pair<std::size_t, std::size_t>> words;  // character spans of \w runs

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
            while (i < cps.size() && py_is_word_char(cps[i])) ++i;
            words.emplace_back(s, i);
        }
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
    for (const auto& [ws, we] : t.words) {
        std::string key = py_lower(encode_utf8(std::u32string_view(t.cps).substr(ws, we - ws)));
        const auto found = idx.by_first.find(key);
        if (found == idx.by_first.end()) continue;
        for (std::size_t id : found->second) {
            const Entry& e = idx.entries[id];
            const auto m = pattern_for(e).match(t.body, t.byte_at[ws]);
            if (!m) continue;
            Candidate c;
            c.span = {m->start(), m->end()};
            c.length = e.length;
            c.priority = e.priority;
            c.pair = {e.phrase, e.written};
            c.matched = m->group();
            c.entry = &e;
            const std::string ending = m->group("end");
            c.name = c.matched.substr(0, c.matched.size() - ending.size());
            c.replacement = e.written;
            if (!ending.empty()) {
                if (ending.size() > 1 && (ending[0] == '\'' || static_cast<unsigned char>(ending[0]) == 0xE2)) {
                    c.possessive = true;
                    c.replacement += ending;
                } else {
                    const bool sibilant = ends_with_ci(e.written, "s") || ends_with_ci(e.written, "x") ||
                                          ends_with_ci(e.written, "z") || ends_with_ci(e.written, "ch") ||
                                          ends_with_ci(e.written, "sh");
                    c.plural_ending = sibilant ? "es" : "s";
                    c.replacement += c.plural_ending;
                }
            }
            if (accept(c)) out.push_back(std::move(c));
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

bool mode_accepts(const std::string& mode, const Text& t, const Candidate& c) {
    if (mode == "always") return true;
    std::string prev, prev2, next;
    t.context(t.char_at(c.span.first), t.char_at(c.span.second), prev, prev2, next);
    if (mode == "after_place_word") return PLACE_WORDS.count(prev) || (prev == "the" && PLACE_WORDS.count(prev2));
    if (mode == "with_clue_word") return CAST_WORDS.count(prev) || CLUE_WORDS_AFTER.count(next);
    if (mode == "after_trade_word") return TRADE_WORDS.count(prev) || is_number_word(prev);
    if (mode == "class_clue") return CLASS_CLUE_BEFORE.count(prev) || is_number_word(prev);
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
    for (auto& c : candidates) c.replacement = "[" + c.entry->written + "]" + c.plural_ending;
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
