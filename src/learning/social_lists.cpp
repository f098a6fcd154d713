// The pages' list readers. Each call reads the whole tables of its kinds on a connection of
// its own and sorts in memory; the tables are small (the use list keeps 200 rows).
#include "social_lists.hpp"

#include "nim_commands.hpp"
#include "nim_sqlite.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_db.hpp"
#include "social_names.hpp"
#include "social_review.hpp"
#include "social_vocab.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

namespace nim {

namespace {

struct CategoryKinds {
    std::string_view category;
    std::vector<std::string_view> kinds;
};

// Two kinds stand in two categories: "command" in emotes and commands, "intent" in channels and
// commands. Both categories read the same rows, and on_this_page later gives each row to one of
// them. The table is a function-local static, so the pointers kinds_of hands out stay good for the
// whole run.
const std::vector<CategoryKinds>& category_kinds() {
    static const std::vector<CategoryKinds> table = {
        {"names", {"name"}},
        {"vocab", {"vocab"}},
        {"channels", {"intent"}},
        {"emotes", {"emote_action", "command"}},
        {"numbers", {"number"}},
        {"commands", {"command", "social_prefix", "command_word", "intent", "emote_marker"}},
    };
    return table;
}

// Returns null for a category that is not in the table, which read_mappings answers with an empty
// list.
const std::vector<std::string_view>* kinds_of(std::string_view category) {
    for (const CategoryKinds& c : category_kinds())
        if (c.category == category) return &c.kinds;
    return nullptr;
}

// Returns null when the path is not a regular file or the open throws, so each reader can answer
// with an empty result instead of an error. The caller owns the connection and closes it by
// letting the pointer go.
std::unique_ptr<sql::Connection> open_reader(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return nullptr;
    sql::OpenOptions options;
    // A reader must not leave a new database behind just because a page was opened.
    options.create = false;
    options.busy_timeout_s = LIST_BUSY_SECONDS;
    try {
        return std::make_unique<sql::Connection>(path, options);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The set is filled on the first call from the command side of the emote table, not the words, and
// casefolded. The target is trimmed and folded the same way, so case and outer spaces do not
// matter.
bool is_emote_command(std::string_view target) {
    static const std::set<std::string, std::less<>> commands = [] {
        std::set<std::string, std::less<>> out;
        for (const auto& [word, command] : command_tables().WOW_EMOTE_ALL_ACTIONS) out.insert(casefold(command));
        return out;
    }();
    return commands.contains(casefold(py_strip(target)));
}

bool is_type_word(std::string_view target) {
    std::string t = py_strip(target);
    // Drops every leading slash, so "//Type" becomes "Type". Text that is empty or all slashes has
    // no other character to find, and the whole string is erased instead of passing npos on.
    t.erase(0, t.find_first_not_of('/') == std::string::npos ? t.size() : t.find_first_not_of('/'));
    return casefold(t) == "type";
}

// The page a command or intent line belongs to; every other kind stands on its category.
bool on_this_page(std::string_view category, std::string_view kind, std::string_view target) {
    // Comparing the two booleans splits the rows without overlap: an emote command gives true only
    // for emotes, any other command only for the commands category.
    if (kind == "command") return (category == "emotes") == is_emote_command(target);
    // The same split for intents: a target that is the type word goes to commands, every other
    // intent to channels.
    if (kind == "intent") return (category == "commands") == is_type_word(target);
    return true;
}

// One line as the readers carry it before it becomes a row.
struct Line {
    mapping_row row;
    // Set from the active column for names and from the status "active" for the other kinds;
    // recent corrections leave it false.
    bool on = false;
    std::optional<double> off_at;  // switched off at; none while not switched off
    // Only matters for a line that ends up as "proposed"; read_mappings leaves such a line out
    // when this is true.
    bool faded = true;
};

// Needs both low confidence and an age above zero. A missing confidence counts as 0.0 and a
// missing age as 0, so a row without an age never fades, however low its confidence is.
bool faded(std::optional<double> confidence, std::optional<long long> age) {
    return confidence.value_or(0.0) < PROPOSED_SHOWN_FROM && age.value_or(0) > 0;
}

// Rejected beats pinned, and pinned beats no flag, whichever side it comes from: pinned with
// rejected gives rejected. Any other flag text is dropped by the merge.
std::optional<std::string> merged_flag(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a == "rejected" || b == "rejected") return std::string("rejected");
    if (a == "pinned" || b == "pinned") return std::string("pinned");
    return std::nullopt;
}

// Twins (the same correction learned as an emote word and as a whole-line command) become
// one line: the earlier one, with the stronger flag and the state of either.
std::vector<Line> merge_linked(std::vector<Line> lines, bool list_lines) {
    std::vector<Line> out;
    // Maps each identity met so far to its index in out. Indexes are used because out grows, which
    // can move its elements.
    std::map<MappingId, std::size_t> taken;
    for (Line& line : lines) {
        // Built before the line is moved into out, since the identity is still needed as the key.
        const MappingId own{line.row.kind, line.row.source_key, line.row.target_key};
        std::optional<std::size_t> into;
        if (const auto it = taken.find(own); it != taken.end()) into = it->second;
        // Twins are looked up only when the identity itself is new; the first twin already taken
        // decides which line this one joins.
        if (!into)
            for (const MappingId& twin : linked_mappings(line.row.kind, line.row.source_key, line.row.target_key))
                if (const auto it = taken.find(twin); it != taken.end()) {
                    into = it->second;
                    break;
                }
        if (!into) {
            taken.emplace(own, out.size());
            out.push_back(std::move(line));
            continue;
        }
        // The joined line's own identity points at the same entry, so a later line linked only to
        // this one still lands there.
        taken.emplace(own, *into);
        Line& earlier = out[*into];
        // Only the flag and, for list lines, the state are merged. Source, target, keys and times
        // stay those of the earlier line, so the input order decides which wording is shown.
        earlier.row.flag = merged_flag(earlier.row.flag, line.row.flag);
        // Recent corrections carry no on or off state, so only their flags are merged.
        if (list_lines) {
            earlier.on = earlier.on || line.on;
            // A line that is on must not keep a switched-off time, or its state would contradict
            // itself. With the earlier line off since 1700 and its twin on, the result is on with
            // no time, listed as learned. When both are off, the earlier line's time wins if it
            // has one.
            earlier.off_at = earlier.on ? std::nullopt : (earlier.off_at ? earlier.off_at : line.off_at);
            // One twin that has not faded is enough to keep the merged line visible.
            earlier.faded = earlier.faded && line.faded;
        }
    }
    return out;
}

std::string folded(std::string_view s) { return casefold(s); }

// Any sort name other than az, za and new falls through to newest use first. The sorts are stable,
// so lines that compare equal keep the order they came in.
void sort_lines(std::vector<Line>& lines, std::string_view sort) {
    auto by_text = [](const Line& a, const Line& b) {
        const std::string as = folded(a.row.source), bs = folded(b.row.source);
        if (as != bs) return as < bs;
        return folded(a.row.target) < folded(b.row.target);
    };
    if (sort == "az") {
        std::stable_sort(lines.begin(), lines.end(), by_text);
    } else if (sort == "za") {
        // Swaps the arguments instead of negating the result: a negated comparison would call
        // equal lines smaller than each other, which std::stable_sort does not allow.
        std::stable_sort(lines.begin(), lines.end(), [&](const Line& a, const Line& b) { return by_text(b, a); });
    } else if (sort == "new") {
        std::stable_sort(lines.begin(), lines.end(),
                         [](const Line& a, const Line& b) { return a.row.first_seen > b.row.first_seen; });
    } else {
        std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
            // A line that was never used counts as used at 0.0, so it sorts behind those with a
            // positive use time, and such lines are ordered among themselves by newest first_seen.
            const double au = a.row.used_at.value_or(0.0), bu = b.row.used_at.value_or(0.0);
            if (au != bu) return au > bu;
            return a.row.first_seen > b.row.first_seen;
        });
    }
}

// Gives one mark per value to bind, so 3 becomes "?, ?, ?". The count must match the list given to
// kind_params for the same query.
std::string kinds_placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

sql::Params kind_params(const std::vector<std::string_view>& kinds) {
    sql::Params p;
    for (std::string_view k : kinds) p.emplace_back(std::string(k));
    return p;
}

// Naming an absent column would fail the whole query, so the readers ask first and leave optional
// columns out of the SELECT.
bool has_column(sql::Connection& db, std::string_view table, std::string_view column) {
    const auto columns = db.table_columns(table);
    return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// Names come from learned_aliases and the other kinds from adaptive_mappings, both brought into
// the same Line form. Rows come in rowid order, which matters because read_mappings keeps the
// first of any duplicates. Database errors are left to the caller.
std::vector<Line> read_learned_lines(sql::Connection& db, const std::vector<std::string_view>& kinds) {
    std::vector<Line> lines;
    const bool names = std::find(kinds.begin(), kinds.end(), "name") != kinds.end();
    if (names) {
        const bool off_col = has_column(db, "learned_aliases", "unlearned_at");
        const bool age_col = has_column(db, "learned_aliases", "opportunity_age");
        auto st = db.query(std::string("SELECT heard_text, canonical_name, active, first_seen, confidence") +
                           (off_col ? ", unlearned_at" : "") + (age_col ? ", opportunity_age" : "") +
                           " FROM learned_aliases ORDER BY rowid");
        while (st.step()) {
            Line l;
            l.row.kind = "name";
            l.row.source = st.get_text("heard_text");
            l.row.target = st.get_text("canonical_name");
            // The name query brings no keys, so both are worked out from the texts here. They form
            // the identity under which flags and uses are looked up.
            l.row.source_key = structural_name_key(l.row.source);
            l.row.target_key = mapping_target_key(l.row.target);
            l.row.first_seen = st.opt_double("first_seen").value_or(0.0);
            l.on = st.opt_int("active").value_or(0) == 1;
            // A name that is off without a recorded time keeps off_at empty and is therefore
            // listed as proposed, not unlearned.
            if (!l.on && off_col) l.off_at = st.opt_double("unlearned_at");
            l.faded = faded(st.opt_double("confidence"), age_col ? st.opt_int("opportunity_age") : std::nullopt);
            lines.push_back(std::move(l));
        }
    }
    std::vector<std::string_view> typed;
    // Names were read above, and vocab has a reader of its own.
    for (std::string_view k : kinds)
        if (k != "name" && k != VOCAB_KIND) typed.push_back(k);
    // For the names category nothing is left here, and the second table is not touched.
    if (!typed.empty()) {
        const bool off_col = has_column(db, "adaptive_mappings", "unlearned_at");
        auto st = db.query(std::string("SELECT correction_type, source_key, source_text, target_text, status, "
                                       "first_seen, confidence, opportunity_age") +
                               (off_col ? ", unlearned_at" : "") + " FROM adaptive_mappings WHERE correction_type IN (" +
                               kinds_placeholders(typed.size()) + ") ORDER BY rowid",
                           kind_params(typed));
        while (st.step()) {
            Line l;
            l.row.kind = st.get_text("correction_type");
            l.row.source_key = st.get_text("source_key");
            l.row.source = st.get_text("source_text");
            l.row.target = st.get_text("target_text");
            l.row.target_key = mapping_target_key(l.row.target);
            l.row.first_seen = st.opt_double("first_seen").value_or(0.0);
            const std::string status = st.get_text("status");
            l.on = status == "active";
            if (status == "unlearned") l.off_at = (off_col ? st.opt_double("unlearned_at") : std::nullopt).value_or(1.0);
            l.faded = faded(st.opt_double("confidence"), st.opt_int("opportunity_age"));
            lines.push_back(std::move(l));
        }
    }
    return lines;
}

// The player's flags and the newest use of each mapping of the kinds; both empty when
// either cannot be read, so the list still shows.
void read_flags_and_uses(sql::Connection& db, const std::vector<std::string_view>& kinds,
                         std::map<MappingId, std::string>& flags, std::map<MappingId, double>& uses) {
    try {
        const std::string in = " WHERE kind IN (" + kinds_placeholders(kinds.size()) + ")";
        auto f = db.query("SELECT kind, source_key, target_key, flag FROM mapping_flags" + in, kind_params(kinds));
        while (f.step())
            flags[{f.get_text("kind"), f.get_text("source_key"), f.get_text("target_key")}] = f.get_text("flag");
        auto u = db.query("SELECT kind, source_key, target_key, MAX(used_at) AS used FROM correction_uses" + in +
                              " GROUP BY kind, source_key, target_key",
                          kind_params(kinds));
        while (u.step())
            if (auto used = u.opt_double("used")) uses[{u.get_text("kind"), u.get_text("source_key"), u.get_text("target_key")}] = *used;
    } catch (const std::exception&) {
        // The second query can fail after the first has filled the flags, so both maps are emptied
        // rather than leaving half a result.
        flags.clear();
        uses.clear();
    }
}

// The vocab list is sorted by text only: za is passed on, and every other sort, including used and
// new, becomes az.
std::vector<mapping_row> vocab_rows(const fs::path& path, const std::optional<std::string>& which, std::string_view sort,
                                    long long limit, std::string_view query) {
    return read_vocab_list(path, which, sort == "za" ? "za" : "az", query, limit).rows;
}

}  // namespace

// The order of the checks is the rule: the player's flag outranks the learned state, so an active
// mapping flagged rejected is listed as rejected. A flag with any other text is ignored.
std::string mapping_list(bool on, const std::optional<std::string>& flag, bool switched_off) {
    if (flag == "rejected" || flag == "pinned") return *flag;
    if (on) return "learned";
    if (switched_off) return "unlearned";
    return "proposed";
}

// Joins key and shown target with an arrow. In the unlearned list the whole seconds of the
// switch-off go in front: key "brb", target "be right back" and time 1700.9 give
// "unlearned@1700:brb→be right back". Switching the same mapping off again at another second
// therefore gives a new id.
std::string mapping_id(std::string_view source_key, std::string_view shown_target, std::string_view list,
                       std::optional<double> switched_off_at) {
    std::string id = std::string(source_key) + "\u2192" + std::string(shown_target);
    if (list == "unlearned") {
        const double at = switched_off_at.value_or(1.0);
        // Casting NaN or infinity to an integer is undefined, so such a time falls back to 1, the
        // same value a missing time gets.
        const long long whole = std::isfinite(at) ? static_cast<long long>(std::trunc(at)) : 1;
        id = "unlearned@" + std::to_string(whole) + ":" + id;
    }
    return id;
}

std::vector<mapping_row> read_mappings(const fs::path& path, std::string_view category,
                                       const std::optional<std::string>& which, std::string_view sort, long long limit,
                                       std::string_view query) {
    const std::vector<std::string_view>* kinds = kinds_of(category);
    if (!kinds) return {};
    if (category == "vocab") return vocab_rows(path, which, sort, limit, query);
    auto db = open_reader(path);
    if (!db) return {};
    std::vector<Line> lines;
    std::map<MappingId, std::string> flags;
    std::map<MappingId, double> uses;
    try {
        // Failing to read the mappings themselves empties the list, while failing to read flags or
        // uses only leaves those fields unset.
        lines = read_learned_lines(*db, *kinds);
    } catch (const std::exception&) {
        return {};
    }
    read_flags_and_uses(*db, *kinds, flags, uses);
    // All rows are in memory by now, so the connection is closed before the sorting and merging.
    db.reset();

    std::set<MappingId> seen;
    std::vector<Line> kept;
    kept.reserve(lines.size());
    for (Line& l : lines) {
        const MappingId id{l.row.kind, l.row.source_key, l.row.target_key};
        // For rows with the same identity the first one read wins, and later ones are dropped
        // without merging their state.
        if (!seen.insert(id).second) continue;
        if (!on_this_page(category, l.row.kind, l.row.target)) continue;
        if (const auto f = flags.find(id); f != flags.end()) l.row.flag = f->second;
        if (const auto u = uses.find(id); u != uses.end()) l.row.used_at = u->second;
        // Must come after on_this_page, which tests the stored target; the shown form is what the
        // id, search and text sort use from here on.
        l.row.target = display_target(l.row.kind, l.row.target);
        kept.push_back(std::move(l));
    }
    // Merging keeps the earlier of two twins, so sorting by use first makes the most recently used
    // one survive. The order the caller asked for is applied at the end.
    sort_lines(kept, "used");
    kept = merge_linked(std::move(kept), true);

    const std::vector<std::string> keys = query_keys(query);
    std::vector<Line> listed;
    listed.reserve(kept.size());
    for (Line& l : kept) {
        // Worked out after the merge, because a twin can change the flag, the on state and the
        // switched-off time.
        l.row.list = mapping_list(l.on, l.row.flag, l.off_at.has_value());
        // Applies even when the proposed list itself is asked for. A faded line that is pinned or
        // rejected is in another list and stays.
        if (l.row.list == "proposed" && l.faded) continue;
        l.row.id = mapping_id(l.row.source_key, l.row.target, l.row.list, l.off_at);
        if (which && *which != l.row.list) continue;
        if (!query.empty() && !matches(keys, {l.row.source, l.row.target})) continue;
        listed.push_back(std::move(l));
    }
    sort_lines(listed, sort);
    std::vector<mapping_row> out;
    // A limit of zero or less still gives one row. The cut comes after filtering and sorting, so
    // it takes the first rows of the final order.
    const std::size_t n = static_cast<std::size_t>(std::max(1LL, limit));
    for (Line& l : listed) {
        if (out.size() >= n) break;
        out.push_back(std::move(l.row));
    }
    return out;
}

vocab_page read_vocab_list(const fs::path& path, const std::optional<std::string>& which, std::string_view sort,
                           std::string_view query, long long limit, long long offset) {
    auto db = open_reader(path);
    if (!db) return {};
    try {
        // The total is returned beside the lines, and read_mapping_counts relies on it while
        // asking for a single line. A negative offset counts as 0.
        VocabList list = read_vocab_mappings(*db, which, sort, query, limit, std::max(0LL, offset));
        return vocab_page{std::move(list.lines), list.total};
    } catch (const std::exception&) {
        return {};
    }
}

// Lists each used mapping once, by its newest use, newest first. The limit is applied in the query
// before twins are merged, so 10 rows holding one pair of twins come back as 9.
std::vector<recent_correction_row> read_recent_corrections(const fs::path& path, long long limit) {
    auto db = open_reader(path);
    if (!db) return {};
    std::vector<Line> lines;
    try {
        // Without the flags table the query selects NULL under the same name, so the rows can be
        // read the same way.
        const bool flags = !db->table_columns("mapping_flags").empty();
        auto st = db->query(
            std::string("SELECT u.kind, u.source_key, u.target_key, u.source_text, u.target_text, u.used_at") +
                (flags ? ", f.flag" : ", NULL AS flag") +
                " FROM correction_uses u JOIN (SELECT MAX(id) AS id FROM correction_uses "
                "GROUP BY kind, source_key, target_key) newest ON newest.id = u.id" +
                (flags ? " LEFT JOIN mapping_flags f ON f.kind = u.kind AND f.source_key = u.source_key AND "
                         "f.target_key = u.target_key"
                       : "") +
                " ORDER BY u.id DESC LIMIT ?",
            {std::max(1LL, limit)});
        while (st.step()) {
            Line l;
            l.row.kind = st.get_text("kind");
            l.row.source_key = st.get_text("source_key");
            l.row.target_key = st.get_text("target_key");
            l.row.source = st.get_text("source_text");
            l.row.target = display_target(l.row.kind, st.get_text("target_text"));
            l.row.used_at = st.opt_double("used_at");
            l.row.flag = st.opt_text("flag");
            lines.push_back(std::move(l));
        }
    } catch (const std::exception&) {
        return {};
    }
    db.reset();
    std::vector<recent_correction_row> out;
    // The rows arrive newest first, so for twins the more recent use gives the text and time, and
    // only the flag is combined.
    for (Line& l : merge_linked(std::move(lines), false)) {
        mapping_row& r = l.row;
        // With an empty list name the id has no unlearned prefix, whatever state the mapping is in
        // now.
        std::string id = mapping_id(r.source_key, r.target, "");
        out.push_back(recent_correction_row{r.kind, r.source_key, r.target_key, r.source, r.target, r.used_at, r.flag,
                                            std::move(id)});
    }
    return out;
}

// Gives every category each list name, with an empty array and a zero total, so a page finds the
// full shape even when the database is missing.
Json empty_mapping_counts() {
    Json lists = Json::object(), totals = Json::object();
    for (std::string_view c : MAPPING_CATEGORIES) {
        Json l = Json::object(), t = Json::object();
        for (std::string_view name : MAPPING_LISTS) {
            l[std::string(name)] = Json::array();
            t[std::string(name)] = 0;
        }
        lists[std::string(c)] = l;
        totals[std::string(c)] = t;
    }
    return Json{{"lists", lists}, {"totals", totals}, {"recent", Json::array()}};
}

// Fills the empty shape category by category. Every read opens its own connection, so a write in
// between can show in one category and not in another.
Json read_mapping_counts(const fs::path& path) {
    Json counts = empty_mapping_counts();
    for (std::string_view c : MAPPING_CATEGORIES) {
        const std::string category(c);
        const std::vector<mapping_row> rows =
            category == "vocab" ? read_vocab_list(path, std::nullopt, "az", "", COUNTS_READ_LIMIT).rows
                                : read_mappings(path, category, std::nullopt, "used", COUNTS_READ_LIMIT);
        Json& lists = counts["lists"][category];
        // Each row's id goes under its list; a list name not in the prepared shape is skipped
        // rather than added.
        for (const mapping_row& r : rows)
            if (lists.contains(r.list)) lists[r.list].push_back(r.id);
        for (std::string_view name : MAPPING_LISTS)
            counts["totals"][category][std::string(name)] = lists[std::string(name)].size();
    }
    // Replaces the number of ids read, which COUNTS_READ_LIMIT caps, with the reader's own total;
    // one line is requested since only the total is used.
    counts["totals"]["vocab"]["proposed"] = read_vocab_list(path, std::string("proposed"), "az", "", 1).total;
    // A use without a time is kept as null, so the array has one entry per recent correction.
    for (const recent_correction_row& r : read_recent_corrections(path, RECENT_USES_COUNTED))
        counts["recent"].push_back(r.used_at ? Json(*r.used_at) : Json());
    return counts;
}

std::vector<recent_correction_row> SocialContextDB::recent_corrections(long long limit) {
    return read_recent_corrections(path, limit);
}

// Gives no limit or query, so the defaults declared for read_mappings apply.
std::vector<mapping_row> SocialContextDB::mappings(std::string_view category, const std::optional<std::string>& which,
                                                   std::string_view sort) {
    return read_mappings(path, category, which, sort);
}

Json SocialContextDB::mapping_counts() { return read_mapping_counts(path); }

// Flag and use time become null when unset, so every key is present in each object.
Json to_json(const mapping_row& r) {
    return Json{{"kind", r.kind},         {"source_key", r.source_key}, {"target_key", r.target_key},
                {"source", r.source},     {"target", r.target},         {"flag", r.flag ? Json(*r.flag) : Json()},
                {"used_at", r.used_at ? Json(*r.used_at) : Json()},     {"first_seen", r.first_seen},
                {"list", r.list},         {"id", r.id}};
}

Json to_json(const recent_correction_row& r) {
    return Json{{"kind", r.kind},     {"source_key", r.source_key}, {"target_key", r.target_key},
                {"source", r.source}, {"target", r.target},         {"used_at", r.used_at ? Json(*r.used_at) : Json()},
                {"flag", r.flag ? Json(*r.flag) : Json()},          {"id", r.id}};
}

}  // namespace nim
