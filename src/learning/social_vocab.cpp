/*
 * Joins the shipped word fixes with what the database holds about them: flags, stored first uses
 * and the times of use. Both sides meet on a pair of folded keys, and a stored pair that the
 * shipped table lacks is passed over. record_use writes a fix's first use, push_overrides turns
 * flags and statuses into two sets for the word fixer, and read_vocab_mappings gathers, filters,
 * sorts and pages the lists. In the last two a flag outranks the stored status.
 */
#include "social_vocab.hpp"

#include "nim_text.hpp"
#include "nim_wow_words.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace nim {

std::string heard_key(std::string_view text) {
    std::string out;
    for (const auto& word : py_split(casefold(text))) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string target_key(std::string_view text) { return heard_key(text); }

// Letters still outside a-z after folding are dropped, so a text made up of them gives an empty
// key.
std::string search_key(std::string_view text) {
    std::string out;
    for (char c : casefold(text))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    return out;
}

std::vector<std::string> query_keys(std::string_view query) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // With no further bar, find gives npos and min makes it the end of the query. For "ab|c" the
    // parts start at 0 and 3, then at becomes 5, past the size of 4, and the loop ends. A trailing
    // bar leaves an empty last part, which is dropped.
    while (at <= query.size()) {
        const std::size_t bar = std::min(query.find('|', at), query.size());
        std::string key = search_key(query.substr(at, bar - at));
        if (!key.empty()) out.push_back(std::move(key));
        at = bar + 1;
    }
    return out;
}

bool matches(const std::vector<std::string>& keys, std::initializer_list<std::string_view> texts) {
    // No keys means no filter, so a query with nothing searchable in it, such as "|", lets every
    // line through.
    if (keys.empty()) return true;
    for (std::string_view text : texts) {
        const std::string searched = search_key(text);
        // One key found inside one text is enough, so the parts of a query are alternatives. The
        // keys must already be search keys, as the texts are reduced to that form here.
        for (const auto& key : keys)
            if (searched.find(key) != std::string::npos) return true;
    }
    return false;
}

const ShippedFix* ShippedFixes::find(const std::string& heard, const std::string& target) const {
    const auto it = index_.find({heard, target});
    // The pointer leads into rows_, which does not change once shipped() has built the table, so
    // callers may keep it.
    return it == index_.end() ? nullptr : &rows_[it->second].second;
}

const ShippedFixes& shipped() {
    // A function-local static: built once, and a second thread asking meanwhile waits.
    static const ShippedFixes table = [] {
        ShippedFixes t;
        for (const FixRow& row : FIXES) {
            ShippedFixes::Key key{heard_key(row.heard), target_key(row.right)};
            if (t.index_.count(key)) continue;
            // The index holds positions, not pointers, because rows_ may move its elements while
            // it grows. The size is read before the row is added, so it is that row's own
            // position; the key is copied here and moved only on the next line.
            t.index_.emplace(key, t.rows_.size());
            t.rows_.emplace_back(std::move(key), ShippedFix{row.heard, row.right, row.level});
        }
        return t;
    }();
    return table;
}

const ShippedFix* shipped_fix(std::string_view heard, std::string_view written) {
    return shipped().find(heard_key(heard), target_key(written));
}

int current_level() {
    const std::string level = fix_level();
    for (std::size_t i = 0; i < FIX_LEVELS.size(); ++i)
        if (level == FIX_LEVELS[i]) return static_cast<int>(i);
    // A level name that FIX_LEVELS does not hold counts as level 1.
    return 1;
}

namespace {

using PairKey = std::pair<std::string, std::string>;

std::map<PairKey, std::string> vocab_flags(sql::Connection& db, std::vector<PairKey>* order = nullptr) {
    std::map<PairKey, std::string> out;
    auto st = db.query("SELECT source_key, target_key, flag FROM mapping_flags WHERE kind = ? ORDER BY rowid",
                       {std::string(VOCAB_KIND)});
    while (st.step()) {
        PairKey key{st.get_text("source_key"), st.get_text("target_key")};
        // The map sorts by key, so the row order is kept apart in this list. The test must come
        // before the assignment below, which adds the key. Should a pair come twice, it keeps its
        // first place and takes the later flag.
        if (order && !out.count(key)) order->push_back(key);
        out[key] = st.get_text("flag");
    }
    return out;
}

// A vocab_fixes row without its keys. A null first_seen is read as 0.0, while a null unlearned_at
// stays empty.
struct StoredFix {
    std::string heard, target, status;
    double first_seen = 0.0;
    std::optional<double> unlearned_at;
};

std::vector<std::pair<PairKey, StoredFix>> stored_fixes(sql::Connection& db) {
    std::vector<std::pair<PairKey, StoredFix>> out;
    auto st = db.query(
        "SELECT heard_key, target_key, heard, target, status, first_seen, unlearned_at FROM vocab_fixes ORDER BY rowid");
    while (st.step())
        out.emplace_back(PairKey{st.get_text("heard_key"), st.get_text("target_key")},
                         StoredFix{st.get_text("heard"), st.get_text("target"), st.get_text("status"),
                                   st.opt_double("first_seen").value_or(0.0), st.opt_double("unlearned_at")});
    return out;
}

std::string line_id(const std::string& heard, const std::string& written) { return heard + "\u2192" + written; }

}  // namespace

void push_overrides(sql::Connection& db) {
    std::map<PairKey, std::string> flags;
    std::vector<std::pair<PairKey, StoredFix>> stored;
    try {
        flags = vocab_flags(db);
        stored = stored_fixes(db);
    } catch (const sql::SqliteError&) {
        return;
    }
    const ShippedFixes& table = shipped();
    std::set<FixPair> off, always;
    for (const auto& [key, flag] : flags) {
        const ShippedFix* fix = table.find(key.first, key.second);
        // A flag may name a pair that the shipped table does not hold; the fixer is given nothing
        // for it.
        if (!fix) continue;
        (flag == "rejected" ? off : always).emplace(fix->heard, fix->written);
    }
    for (const auto& [key, row] : stored) {
        // The flag has already decided this pair. A rejected fix whose stored status is "active"
        // therefore goes into off alone, and no pair lands in both sets.
        if (flags.count(key)) continue;
        const ShippedFix* fix = table.find(key.first, key.second);
        if (!fix) continue;
        (row.status == "active" ? always : off).emplace(fix->heard, fix->written);
    }
    set_fix_overrides(off, always);
}

bool record_use(sql::Connection& db, const correction_use& use) {
    const ShippedFix* fix = shipped().find(heard_key(use.source_key), target_key(use.target_text));
    if (!fix) return false;
    sql::WriteScope scope(db);
    // A pair already stored is left as it is, even when its status is no longer "active", so using
    // a fix again does not relearn it. An unknown time of use is stored as 0.0.
    const long long added = db.run(
        "INSERT INTO vocab_fixes (heard_key, target_key, heard, target, status, confidence, first_seen) "
        "VALUES (?, ?, ?, ?, 'active', ?, ?) ON CONFLICT (heard_key, target_key) DO NOTHING",
        {heard_key(fix->heard), target_key(fix->written), fix->heard, fix->written, FIRST_USE_CONFIDENCE,
         use.used_at.value_or(0.0)});
    scope.done(true);
    return added > 0;
}

VocabList read_vocab_mappings(sql::Connection& db, const std::optional<std::string>& which, std::string_view sort,
                              std::string_view query, long long limit, long long offset) {
    static const std::set<std::string, std::less<>> LISTS = {"pinned", "rejected", "learned", "unlearned",
                                                             "proposed"};
    VocabList out;
    // An unknown list name gives an empty answer with a total of 0.
    if (which && !LISTS.count(*which)) return out;
    std::vector<PairKey> flag_order;
    const auto flags = vocab_flags(db, &flag_order);
    std::map<PairKey, double> used;
    {
        auto st = db.query("SELECT source_key, target_key, MAX(used_at) AS used_at FROM correction_uses "
                           "WHERE kind = ? GROUP BY source_key, target_key",
                           {std::string(VOCAB_KIND)});
        while (st.step()) used[{st.get_text("source_key"), st.get_text("target_key")}] = st.get_double("used_at");
    }
    const auto stored = stored_fixes(db);
    const ShippedFixes& table = shipped();
    const auto keys = query_keys(query);

    auto line = [&](const PairKey& key, const std::string& heard, const std::string& written, const std::string& list) {
        mapping_row row;
        row.kind = VOCAB_KIND;
        row.source_key = key.first;
        row.target_key = key.second;
        row.source = heard;
        row.target = written;
        if (const auto f = flags.find(key); f != flags.end()) row.flag = f->second;
        if (const auto u = used.find(key); u != used.end()) row.used_at = u->second;
        row.list = list;
        // The id joins the folded heard key to the written word in its own spelling, so "foo bar"
        // and "Foobar" give "foo bar→Foobar".
        row.id = line_id(key.first, written);
        return row;
    };

    std::vector<mapping_row> lines;
    if (!which || *which == "pinned" || *which == "rejected") {
        for (const auto& key : flag_order) {
            const std::string& flag = flags.at(key);
            if (which && *which != flag) continue;
            const ShippedFix* fix = table.find(key.first, key.second);
            if (!fix) continue;
            lines.push_back(line(key, fix->heard, fix->written, flag));
        }
    }
    if (!which || *which == "learned" || *which == "unlearned") {
        for (const auto& [key, fix] : stored) {
            // Flagged pairs are listed by the block above, so skipping them here keeps a pair from
            // showing twice.
            if (flags.count(key) || !table.find(key.first, key.second)) continue;
            const std::string list = fix.status == "active" ? "learned" : "unlearned";
            if (which && *which != list) continue;
            mapping_row row = line(key, fix.heard, fix.target, list);
            row.first_seen = fix.first_seen;
            if (list == "unlearned") {
                // The time is cut to a whole number, with 1 standing in when there is none. A time
                // of 1700.9 gives the prefix "unlearned@1700:", which sets the id apart from the
                // one the pair has as a learned fix.
                const long long whole = fix.unlearned_at ? static_cast<long long>(std::trunc(*fix.unlearned_at)) : 1;
                row.id = "unlearned@" + std::to_string(whole) + ":" + row.id;
            }
            lines.push_back(std::move(row));
        }
    }
    if (which && *which == "proposed") {
        std::set<PairKey> stored_keys;
        for (const auto& [key, fix] : stored) stored_keys.insert(key);
        const int level = current_level();
        for (const auto& [key, fix] : table.rows()) {
            // Proposed fixes are on at the current level and have neither a flag nor a stored row.
            // At level 1 the rows of levels 0 and 1 qualify.
            if (fix.level > level || flags.count(key) || stored_keys.count(key)) continue;
            if (!matches(keys, {fix.written, fix.heard})) continue;
            lines.push_back(line(key, fix.heard, fix.written, "proposed"));
        }
    }
    if (!keys.empty()) {
        std::erase_if(lines, [&](const mapping_row& r) { return !matches(keys, {r.target, r.source}); });
    }
    // Folded sort keys once per line, not per comparison.
    std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> order;
    order.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        order.push_back({{casefold(lines[i].target), casefold(lines[i].source)}, i});
    const bool descending = sort == "za";
    // Descending order swaps the operands rather than reversing the result, so lines that compare
    // equal keep the order they were gathered in both ways.
    std::stable_sort(order.begin(), order.end(), [descending](const auto& a, const auto& b) {
        return descending ? b.first < a.first : a.first < b.first;
    });
    // Counted after the filter but before paging, so it covers all pages.
    out.total = lines.size();
    const std::size_t from = static_cast<std::size_t>(std::max<long long>(offset, 0));
    // A limit below 1 still gives one line, and a negative offset starts at the first. With 4
    // lines, offset 3 and limit 2 return one line and a total of 4.
    const std::size_t count = static_cast<std::size_t>(std::max<long long>(limit, 1));
    for (std::size_t i = from; i < order.size() && out.lines.size() < count; ++i)
        out.lines.push_back(std::move(lines[order[i].second]));
    return out;
}

}  // namespace nim
