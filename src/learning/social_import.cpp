// The import of WoW's chat log and the session's push-to-talk journal into the learning
// database: counts, friend states, adjacency points, own characters and name signals.
#include "nim_files.hpp"
#include "nim_json_bounded.hpp"
#include "nim_paths.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_db.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nim {

namespace {

using sql::WriteScope;

// Expands a leading "~" or "~/" from HOME and leaves "~name" as it stands. The canonical form
// matters because its text becomes part of the meta keys: a log reached through a link or a
// relative path must find the same stored offset. canonical throws when the file does not exist.
fs::path resolve_log_path(const fs::path& file) {
    fs::path p = file;
    using Char = fs::path::value_type;
    const fs::path::string_type& s = file.native();
    if (!s.empty() && s[0] == Char('~') && (s.size() == 1 || s[1] == Char('/'))) {
        if (const auto home = env_folder("HOME"))
            p = *home / fs::path(s.size() > 2 ? s.substr(2) : fs::path::string_type());
    }
    return fs::canonical(fs::absolute(p));
}

InFile open_log(const fs::path& p) {
    std::error_code ec;
    InFile file(p, ec);
    if (!file.is_open()) throw NimError("cannot open the chat log " + p.string() + ": " + ec.message());
    return file;
}

FileInfo log_info(const InFile& file, const std::string& path_text) {
    std::error_code ec;
    const auto info = file.info(ec);
    if (!info) throw NimError("cannot read the chat log " + path_text);
    return *info;
}

std::string log_key(const std::string& path, const char* what) { return "log::" + path + "::" + what; }

// The whole text must be a number: "12x" and a value too large for long long both give nothing. A
// minus sign is accepted, so callers that need a position must check the range themselves.
std::optional<long long> parse_decimal(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text->c_str(), &end, 10);
    if (errno || *end) return std::nullopt;
    return v;
}

std::optional<std::string> field_text(const Json& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Infinite and NaN values count as missing, so times taken from the journal can be compared and
// sorted.
std::optional<double> field_number(const Json& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Python's `a or b`: the first text that is present and not empty.
std::string first_text(const Json& line, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (auto v = field_text(line, k); v && !v->empty()) return *v;
    return {};
}

std::string event_of(const Json& line) { return field_text(line, "event").value_or(""); }

constexpr std::string_view TRAILING_PUNCT = ".!?,;:";

std::string strip_trailing_punct(std::string s) {
    while (!s.empty() && TRAILING_PUNCT.find(s.back()) != std::string_view::npos) s.pop_back();
    return s;
}

// Only spaces and the ends of the text bound a word, so "ann, hi" does not hold "ann". The search
// goes on after a hit inside a longer word: in "anna ann" the hit at 0 fails on its right side and
// the one at 5 succeeds.
bool holds_word(const std::string& text, const std::string& word) {
    if (word.empty()) return false;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool left = at == 0 || text[at - 1] == ' ';
        const std::size_t end = at + word.size();
        const bool right = end == text.size() || text[end] == ' ';
        if (left && right) return true;
    }
    return false;
}

bool all_ascii(std::string_view bytes) {
    // The cast is needed where char is signed: a byte of 0x80 or more would be negative there and
    // pass as ASCII.
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Calls each with every line of valid UTF-8 text, split at the same boundaries as
// py_splitlines (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS), without decoding the text.
template <class F>
void for_each_line(std::string_view text, F&& each) {
    std::size_t start = 0, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Length in bytes of the line break at i, or 0 when there is none. The multi-byte breaks
        // are compared in full, so another character that starts with 0xc2 or 0xe2 does not end a
        // line.
        std::size_t len = 0;
        if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) len = 1;
        else if (c == '\r') len = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        else if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) len = 2;
        else if (c == 0xe2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
            len = 3;
        if (!len) {
            ++i;
            continue;
        }
        each(text.substr(start, i - start));
        i += len;
        start = i;
    }
    // Text after the last break is still a line, but a text that ends in a break yields no extra
    // empty one.
    if (start < n) each(text.substr(start));
}

// Parses the lines of one piece of the log, invalid bytes read as U+FFFD.
void parse_lines(std::string_view bytes, const std::set<std::string, std::less<>>& own, double reference,
                 const Clock& clock, StampCache& cache, std::vector<Event>& out) {
    // Only a piece that is not valid UTF-8 is rewritten; a valid one is parsed where it lies.
    std::string fixed;
    // Views either the caller's bytes or fixed, which is declared outside the branch so that it
    // outlives the loop below.
    std::string_view text = bytes;
    if (!all_ascii(bytes) && !valid_utf8(bytes)) {
        fixed = sanitize_utf8(bytes);
        text = fixed;
    }
    for_each_line(text, [&](std::string_view line) {
        if (auto ev = parse_event(line, own, reference, clock, &cache)) out.push_back(std::move(*ev));
    });
}

// The import's players: each event's player as an index, each key worked out once.
struct Players {
    // The position of a key here is the player's index throughout the import: the tally rows, the
    // own flags, the friend lines and the incoming whispers are all laid out by it.
    std::vector<std::string> keys;
    std::vector<std::uint32_t> of;  // per event

    explicit Players(const std::vector<Event>& events) {
        // The views point into the events' names, so the events must not move while this runs. Two
        // maps are used because names that differ in spelling may share one key: each spelling
        // calls player_key once, and by_key then gives them the same index.
        std::unordered_map<std::string_view, std::uint32_t> by_name;
        std::unordered_map<std::string, std::uint32_t> by_key;
        of.reserve(events.size());
        for (const Event& ev : events) {
            auto named = by_name.find(ev.name);
            if (named == by_name.end()) {
                auto [it, fresh] = by_key.try_emplace(player_key(ev.name), static_cast<std::uint32_t>(keys.size()));
                if (fresh) keys.push_back(it->first);
                named = by_name.emplace(ev.name, it->second).first;
            }
            of.push_back(named->second);
        }
    }
};

// The columns of one player's session row the import adds to.
constexpr std::size_t ADJACENCY = COUNT_COLUMNS.size();
// The extra slot at the end, index ADJACENCY, holds the adjacency points, which are fractions; the
// slots before it hold whole counts in the order of COUNT_COLUMNS.
constexpr std::size_t COLUMNS = COUNT_COLUMNS.size() + 1;

// An event kind is counted when it has the same name as a column. Any other kind gives nothing,
// and the import leaves it out of the counts.
std::optional<std::size_t> column_of(std::string_view kind) {
    for (std::size_t i = 0; i < COUNT_COLUMNS.size(); ++i)
        if (kind == COUNT_COLUMNS[i]) return i;
    return std::nullopt;
}

// What the import adds to each (player, session) row, summed in memory as the events are
// gone through and written once per row at the end.
struct SessionRow {
    std::array<double, COLUMNS> amount{};
    double first = 0.0, last = 0.0;
    // Tells an untouched row from one whose times or sums happen to be 0.
    bool used = false;
};

struct Tally {
    std::vector<SessionRow> rows;
    explicit Tally(std::size_t players) : rows(players) {}
    void add(std::uint32_t player, std::size_t column, double when, double amount) {
        SessionRow& r = rows[player];
        // The first event seeds both times; otherwise the initial 0.0 would win every minimum.
        // Events at 100 and then 90 give first 90 and last 100.
        if (!r.used) r.first = r.last = when, r.used = true;
        r.amount[column] += amount;
        r.first = std::min(r.first, when);
        r.last = std::max(r.last, when);
    }
};

// Player rows: the latest display name, the earliest and latest time, own kept once set.
void ensure_players(sql::Connection& db, const std::vector<Event>& events, const Players& players,
                    const std::vector<char>* only = nullptr) {
    struct Row {
        const std::string* display = nullptr;
        double first = 0.0, last = 0.0;
        bool own = false;
    };
    std::vector<Row> rows(players.keys.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The filter holds one flag per event, not per player, so it must be as long as events.
        if (only && !(*only)[i]) continue;
        const Event& ev = events[i];
        Row& r = rows[players.of[i]];
        // A missing display name marks a row that no event has reached yet, so this test must come
        // before the name is set on the next line.
        if (!r.display) r.first = r.last = ev.when;
        // The last event in log order gives the name, even when its time is earlier than
        // another's.
        r.display = &ev.name;
        r.first = std::min(r.first, ev.when);
        r.last = std::max(r.last, ev.when);
        r.own = r.own || ev.own;
    }
    // With a NULL on either side the two-argument MIN would give NULL, so the CASE takes the side
    // that has a time. MAX over is_own keeps a stored 1 when this import brings a 0.
    const std::string sql =
        "INSERT INTO players (name_key, display_name, first_seen, last_seen, is_own) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(name_key) DO UPDATE SET display_name = excluded.display_name, "
        "first_seen = CASE WHEN players.first_seen IS NULL THEN excluded.first_seen "
        "WHEN excluded.first_seen IS NULL THEN players.first_seen "
        "ELSE MIN(players.first_seen, excluded.first_seen) END, "
        "last_seen = MAX(COALESCE(players.last_seen, 0), COALESCE(excluded.last_seen, 0)), "
        "is_own = MAX(players.is_own, excluded.is_own)";
    sql::Statement each(db, sql);  // prepared once: a log may name thousands of players
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& r = rows[k];
        // No event that passed the filter belongs to this player, so the stored row stays as it
        // is.
        if (!r.display) continue;
        each.bind({players.keys[k], *r.display, r.first, r.last, r.own ? 1LL : 0LL});
        while (each.step()) {
        }
        // The statement must be reset before the next player's values can be bound to it.
        each.reset();
    }
}

// One statement per row: every column's sum added, the seen times merged.
void write_tally(sql::Connection& db, long long session_id, const Tally& t, const Players& players) {
    // All three lists grow in one loop, so the columns, the placeholders and the updates share one
    // order. The arguments bound below must follow it too: key, session, the COLUMNS sums, then
    // first and last.
    std::string columns, values, updates;
    for (std::size_t c = 0; c < COLUMNS; ++c) {
        const std::string col = c == ADJACENCY ? "adjacency_points" : COUNT_COLUMNS[c];
        columns += ", " + col;
        values += ", ?";
        // The sum is added to what the row already holds, so writing the same events twice would
        // count them twice. The stored offset in import_new is what keeps a log line from coming
        // back.
        updates += col + " = player_sessions." + col + " + excluded." + col + ", ";
    }
    const std::string sql = "INSERT INTO player_sessions (player_key, session_id" + columns +
                         ", first_seen, last_seen) VALUES (?, ?" + values +
                         ", ?, ?) ON CONFLICT(player_key, session_id) DO UPDATE SET " + updates +
                         "first_seen = CASE WHEN player_sessions.first_seen IS NULL THEN excluded.first_seen "
                         "WHEN excluded.first_seen IS NULL THEN player_sessions.first_seen "
                         "ELSE MIN(player_sessions.first_seen, excluded.first_seen) END, "
                         "last_seen = MAX(COALESCE(player_sessions.last_seen, 0), COALESCE(excluded.last_seen, 0))";
    sql::Statement each(db, sql);
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const SessionRow& r = t.rows[k];
        // Players who brought only own lines or friend lines have nothing to add and get no
        // session row here.
        if (!r.used) continue;
        std::vector<sql::Value> args{players.keys[k], session_id};
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            // Adjacency points are bound as a fraction, such as 0.65; the counts are summed as
            // doubles but stored as whole numbers.
            if (c == ADJACENCY)
                args.emplace_back(r.amount[c]);
            else
                args.emplace_back(std::llround(r.amount[c]));
        }
        args.push_back(r.first);
        args.push_back(r.last);
        each.bind(args);
        while (each.step()) {
        }
        each.reset();
    }
}

}  // namespace

// ---- the journal ----

std::optional<Json> read_journal_line(std::string_view line, const std::optional<std::string>& session_uuid) {
    auto parsed = parse_json_bounded(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // With a session given, a line that lacks the id, or carries another, is dropped; without one,
    // any JSON object is accepted.
    if (session_uuid) {
        auto id = parsed->find("session_uuid");
        if (id == parsed->end() || !id->is_string() || id->get<std::string>() != *session_uuid) return std::nullopt;
    }
    return parsed;
}

// A missing path, a path that is no regular file, a failed read or an exception all yield an empty
// list, so a journal that cannot be read does not stop the import of the log.
std::vector<journal_record> SocialContextDB::_load_journal(const std::optional<fs::path>& journal_path,
                                                           const std::optional<std::string>& session_uuid) {
    std::vector<journal_record> out;
    if (!journal_path || journal_path->empty()) return out;
    std::error_code ec;
    if (!fs::is_regular_file(*journal_path, ec)) return out;
    try {
        // Binary mode keeps the line breaks as they are in the file; the loop below does the
        // splitting.
        std::ifstream in(*journal_path, std::ios::binary);
        if (!in) return {};
        std::ostringstream buf;
        buf << in.rdbuf();
        if (in.bad()) return {};
        const std::string text = buf.str();
        // Undecodable bytes make the whole journal unreadable.
        if (sanitize_utf8(text) != text) return {};
        // Universal newlines, as a text-mode file reads them.
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + start, end - start);
            // Steps over the break, taking CR LF as one. On a last line without a break it moves
            // one past the end, which also ends the loop.
            start = end + ((end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
                               ? 2
                               : 1);
            // The index counts accepted records, not lines of the file. The name signal's key is
            // built from it, so a record keeps its key only while the accepted lines before it
            // stay the same.
            if (auto parsed = read_journal_line(line, session_uuid)) out.push_back({out.size(), std::move(*parsed)});
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

std::vector<journal_expression> SocialContextDB::_journal_expressions(const std::vector<journal_record>& records) {
    std::vector<journal_expression> out;
    for (const journal_record& r : records) {
        const Json& l = r.line;
        if (event_of(l) != "expression") continue;
        journal_expression e;
        e.index = static_cast<long long>(r.index);
        e.time = field_number(l, "time").value_or(0.0);
        // A line with nothing but "text" ends up with the same words as raw, processed and
        // message. One that has only "processed_text" leaves raw empty and is skipped.
        e.raw = collapse_whitespace(first_text(l, {"raw_text", "text"}));
        if (e.raw.empty()) continue;
        e.processed = collapse_whitespace(first_text(l, {"text", "processed_text"}));
        if (e.processed.empty()) e.processed = e.raw;
        e.kind = field_text(l, "kind").value_or("");
        e.channel = field_text(l, "channel");
        e.action = field_text(l, "action");
        e.pressed_at = field_number(l, "pressed_at");
        e.sent_at = field_number(l, "sent_at");
        e.message = first_text(l, {"message"});
        if (e.message.empty()) e.message = e.processed;
        // Only a real true (or a non-zero number) counts; "yes" or "false" as text do not.
        if (auto it = l.find("explicit"); it != l.end()) {
            if (it->is_boolean()) e.explicit_ = it->get<bool>();
            else if (it->is_number()) e.explicit_ = it->get<double>() != 0.0;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// ---- own characters, adjacency, whispers ----

std::set<std::string> SocialContextDB::_learn_own_characters(const std::vector<Event>& events,
                                                             const std::vector<journal_record>& records) {
    std::set<std::string> learned;
    struct Candidate {
        // Points into the caller's events, which must not be resized while candidates are in use.
        const Event* event;
        std::string normalized;
    };
    std::vector<Candidate> candidates;
    std::vector<double> sent_times;
    for (const journal_record& r : records)
        if (event_of(r.line) == "sent") sent_times.push_back(field_number(r.line, "time").value_or(0.0));
    // Without a sent line there is nothing to match, so the log lines need not be looked at.
    if (sent_times.empty()) return learned;
    std::sort(sent_times.begin(), sent_times.end());
    // Only lines near some sent line can match; the rest of a long log is not normalised.
    const auto near_sent = [&](double when) {
        // Finds the earliest sent time not before the window and checks that it is not past the
        // window's end, which is why sent_times is sorted first. If the window were 5 seconds, a
        // line at 100 would look from 95 and accept up to 105.
        auto it = std::lower_bound(sent_times.begin(), sent_times.end(), when - OWN_MATCH_SECONDS);
        return it != sent_times.end() && *it <= when + OWN_MATCH_SECONDS;
    };
    for (const Event& ev : events)
        if (ev.channel && is_social_channel(*ev.channel) && !ev.message.empty() && near_sent(ev.when))
            candidates.push_back({&ev, normalize_message(ev.message)});
    for (const journal_record& r : records) {
        if (event_of(r.line) != "sent") continue;
        const auto channel = field_text(r.line, "channel");
        if (!channel || !is_social_channel(*channel)) continue;
        const std::string message = normalize_message(field_text(r.line, "message"));
        if (message.empty()) continue;
        const double when = field_number(r.line, "time").value_or(0.0);
        const Event* best = nullptr;
        double best_gap = 0.0;
        for (const Candidate& c : candidates) {
            // The channel can be read without a check because candidates hold only events that
            // have one. The text must match exactly once both sides are normalised.
            if (*c.event->channel != *channel || c.normalized != message) continue;
            const double gap = std::fabs(c.event->when - when);
            if (gap > OWN_MATCH_SECONDS) continue;
            // The nearest line in time wins; on equal gaps the one earlier in the log stays, since
            // the comparison is strict.
            if (!best || gap < best_gap) best = c.event, best_gap = gap;
        }
        if (!best) continue;
        // import_new reads own_names again after this method, so a character marked here already
        // counts as own for the lines of the same import.
        mark_own(best->name, true, false);
        learned.insert(player_key(best->name));
    }
    return learned;
}

namespace {

// The points of a stranger's line close to one of the player's own lines on its channel.
void add_adjacency_points(Tally& out, const std::vector<Event>& events, const Players& players,
                          const std::vector<char>& own_key) {
    // Positions of the social channel lines within events, with is_own running parallel. Distance
    // is counted in this list, so a whisper or friend line in between does not push two chat lines
    // apart.
    std::vector<std::size_t> list;
    std::vector<char> is_own;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].channel && is_social_channel(*events[i].channel)) {
            list.push_back(i);
            is_own.push_back(own_key[players.of[i]]);
        }
    // Indexed by distance less one: a direct neighbour gives 1.0, the next 0.65 and the third
    // 0.35.
    constexpr double POINTS[] = {1.0, 0.65, 0.35};
    const long n = static_cast<long>(list.size());
    for (long i = 0; i < n; ++i) {
        if (is_own[i]) continue;
        const Event& ev = events[list[i]];
        double best = 0.0;
        for (long j = std::max(0L, i - 3); j <= std::min(n - 1, i + 3); ++j) {
            // Skipping j == i also keeps the index into POINTS from becoming -1.
            if (j == i || !is_own[j]) continue;
            const Event& other = events[list[j]];
            // A line on another channel earns nothing but still takes up a place, so it does add
            // to the distance between its neighbours.
            if (*other.channel != *ev.channel) continue;
            if (std::fabs(other.when - ev.when) > ADJACENCY_SECONDS) continue;
            // The best value is kept, not the sum: own lines at distances 1 and 2 give 1.0, not
            // 1.65.
            best = std::max(best, POINTS[std::labs(j - i) - 1]);
        }
        if (best > 0.0) out.add(players.of[list[i]], ADJACENCY, ev.when, best);
    }
}

// An outgoing whisper answered (before or after) by the same player counts once.
void add_reciprocal_whispers(Tally& out, const std::vector<Event>& events, const Players& players) {
    std::vector<std::vector<double>> incoming(players.keys.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == "whisper_in") incoming[players.of[i]].push_back(events[i].when);
    // The binary search below needs sorted times, and the order of lines in the log does not
    // promise that.
    for (auto& times : incoming) std::sort(times.begin(), times.end());
    // Relies on COUNT_COLUMNS holding this name; the result is used without a check.
    const std::size_t column = *column_of("whisper_reciprocal");
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& ev = events[i];
        if (ev.kind != "whisper_out") continue;
        const auto& times = incoming[players.of[i]];
        // Takes the first incoming whisper inside the window on either side of the outgoing one.
        // One incoming whisper can serve several outgoing ones: two sent close to it count as 2.
        const auto near = std::lower_bound(times.begin(), times.end(), ev.when - RECIPROCAL_SECONDS);
        if (near == times.end() || *near > ev.when + RECIPROCAL_SECONDS) continue;
        out.add(players.of[i], column, ev.when, 1.0);
    }
}

}  // namespace

// ---- journal name signals ----

std::string SocialContextDB::_journal_signal_key(const journal_record& record,
                                                 const std::optional<std::string>& session_uuid) {
    // The caller's session id comes before the one in the line. Session "abc" and record 4 give
    // "abc:4:name-signal".
    std::string id = session_uuid ? *session_uuid : field_text(record.line, "session_uuid").value_or("");
    if (id.empty()) id = "unknown";
    return id + ":" + std::to_string(record.index) + ":name-signal";
}

bool SocialContextDB::_journal_signal_already_applied(const std::string& key) {
    return db->scalar("SELECT 1 FROM journal_signals_applied WHERE signal_key = ?", {key}).has_value();
}

// A key that is already there keeps its first applied_at.
void SocialContextDB::_mark_journal_signal_applied(const std::string& key) {
    db->run("INSERT INTO journal_signals_applied (signal_key, applied_at) VALUES (?, ?) "
            "ON CONFLICT(signal_key) DO NOTHING",
            {key, clock->wall()});
}

void SocialContextDB::_apply_journal_name_signals(long long session_id, const std::vector<journal_record>& records,
                                                  double default_time,
                                                  const std::optional<std::string>& session_uuid) {
    const auto known = known_names();
    const auto own = own_names();
    if (known.empty() || records.empty()) return;
    for (const journal_record& r : records) {
        if (event_of(r.line) != "expression") continue;
        const std::string key = _journal_signal_key(r, session_uuid);
        // The journal is read from its start at each import, so this table is what keeps a signal
        // from being counted again.
        if (_journal_signal_already_applied(key)) continue;
        const std::string text = collapse_whitespace(first_text(r.line, {"text", "processed_text"}));
        if (text.empty()) continue;
        const double when = field_number(r.line, "time").value_or(default_time);
        const std::string folded = casefold(strip_trailing_punct(text));
        std::string direct = folded;
        // "Type Thrall." folds to "type thrall", and cutting the five characters of "type " leaves
        // "thrall" to look up.
        if (direct.rfind("type ", 0) == 0) direct = strip_trailing_punct(py_strip(direct.substr(5)));
        // A text that is nothing but a known name counts as a direct entry and ends here, so an
        // own name typed alone is not counted as a reference as well.
        if (auto hit = known.find(direct); hit != known.end()) {
            _bump(session_id, Event{when, hit->second, "direct_name_entry", std::nullopt, "", own.count(direct) > 0});
            _mark_journal_signal_applied(key);
            continue;
        }
        bool any = false;
        // Each own name found in the text is counted, so a text with two of them bumps both
        // players, while the record is marked just once.
        for (const std::string& own_key : own) {
            auto hit = known.find(own_key);
            if (hit == known.end() || !holds_word(folded, own_key)) continue;
            _bump(session_id, Event{when, hit->second, "own_name_reference", std::nullopt, "", true});
            any = true;
        }
        // A text without a hit stays unmarked, so a later import looks at it again, when more
        // names may be known.
        if (any) _mark_journal_signal_applied(key);
    }
}

// ---- the import ----

import_result SocialContextDB::import_new(const fs::path& log_path, const ImportOptions& o) {
    import_result result;
    const fs::path resolved = resolve_log_path(log_path);
    const std::string path_text = resolved.string();
    // Size, file id and content all come from this one handle, so they describe the same file even
    // if the path is replaced during the import.
    const InFile fd = open_log(resolved);
    const FileInfo st = log_info(fd, path_text);
    if (!st.regular) throw NimError("the chat log is not a file: " + path_text);
    const long long size = static_cast<long long>(st.size);
    const std::string inode = std::to_string(static_cast<unsigned long long>(st.id));

    long long old_offset = parse_decimal(get_meta(log_key(path_text, "offset"))).value_or(0);
    if (old_offset < 0) old_offset = 0;
    const auto stored_inode = get_meta(log_key(path_text, "inode"));
    // A different file id means the path now leads to another file, so the stored offset says
    // nothing about it and reading starts at 0.
    if (stored_inode && *stored_inode != inode) old_offset = 0;
    // The log has become shorter: with a stored offset of 900 and a size of 300, the offset lies
    // past the end and reading starts over.
    if (size < old_offset) old_offset = 0;

    const auto records = _load_journal(o.journal_path, o.session_uuid);

    // Complete lines only: a line WoW has not finished writing waits for the next import.
    // A line is parsed whole wherever it falls in the blocks.
    std::vector<Event> events;
    // The parser needs own names before this import has learned any, so the own flags it sets are
    // worked out again after the learning step.
    const auto own_before = own_names();
    const double reference = clock->wall();
    StampCache stamps;
    // Bytes from old_offset through the last break accepted so far. It stays 0 when no line was
    // completed.
    long long consumed = 0;
    {
        std::string carry;  // the log's text after the last line break read so far
        std::string block(static_cast<std::size_t>(std::min<long long>(size - old_offset, IMPORT_BLOCK_BYTES)), '\0');
        long long at = old_offset;
        while (at < size) {
            const std::size_t want = static_cast<std::size_t>(std::min<long long>(size - at, IMPORT_BLOCK_BYTES));
            std::error_code read_ec;
            const auto got =
                static_cast<long long>(fd.read_at(static_cast<std::uint64_t>(at), block.data(), want, read_ec));
            if (read_ec) throw NimError("cannot read the chat log " + path_text + ": " + read_ec.message());
            if (got == 0) break;  // cut while reading
            const std::string_view data(block.data(), static_cast<std::size_t>(got));
            std::size_t last_break = data.find_last_of("\r\n");
            // A CR as the file's last byte may be half of a CR LF still being written: its line
            // waits, so the LF alone never makes an import of its own.
            if (last_break != std::string_view::npos && data[last_break] == '\r' &&
                at + static_cast<long long>(last_break) + 1 == size)
                last_break = last_break == 0 ? std::string_view::npos : data.find_last_of("\r\n", last_break - 1);
            // No usable break in this block: its bytes join the carried line, and consumed does
            // not move.
            if (last_break == std::string_view::npos) {
                carry.append(data);
            } else {
                // The carried line ends at this block's first break; the rest is parsed in place.
                const std::size_t first_break = data.find_first_of("\r\n");
                carry.append(data.substr(0, first_break + 1));
                // Pieces are cut after a CR or LF, bytes that never occur inside a multi-byte
                // UTF-8 character. A character split between two blocks is thus whole again in
                // carry before invalid bytes are replaced.
                parse_lines(carry, own_before, reference, *clock, stamps, events);
                if (last_break > first_break)
                    parse_lines(data.substr(first_break + 1, last_break - first_break), own_before, reference, *clock,
                                stamps, events);
                // A copy is needed, as the next read overwrites block.
                carry.assign(data.substr(last_break + 1));
                // If the first block, at offset 100, holds "ab", LF, "cd", LF, "ef", the breaks
                // are at 2 and 5. "ab" is parsed through carry, "cd" in place, "ef" is carried on,
                // and consumed becomes 6.
                consumed = at - old_offset + static_cast<long long>(last_break) + 1;
                // Room for the whole log's events at the rate of its first block, so a long
                // log's events are not moved again and again as the list grows.
                if (at == old_offset && got < size - at && !events.empty())
                    events.reserve(static_cast<std::size_t>(static_cast<double>(events.size()) *
                                                            static_cast<double>(size - old_offset) /
                                                            static_cast<double>(consumed) * 1.05));
            }
            // Moves by what was read, which may be less than was asked for.
            at += got;
        }
    }
    // Text left in carry lies past this offset, so the next import reads that line again from its
    // start.
    const long long new_offset = old_offset + consumed;

    // With journal records the import goes on even without new log lines, since they can still
    // bring name signals and typed learning.
    if (consumed == 0 && records.empty()) {
        result.offset = old_offset;
        return result;
    }

    // Counts and offset belong in one scope: an offset kept without its counts would lose lines,
    // and counts kept without their offset would be added again next time.
    WriteScope scope(*db);
    // A failed import may undo player rows inside an outer transaction, which no rollback
    // announces: what was built from them is then not kept.
    struct Forget {
        std::uint64_t& generation;
        bool done = false;
        // The guard is declared after scope, so when an exception passes through, this runs before
        // the scope's own destructor.
        ~Forget() {
            if (!done) ++generation;
        }
    } forget{players_generation};
    // From here on events must not grow, shrink or be reordered: players.of runs parallel to it,
    // and the friend lines are kept as pointers into it.
    const Players players(events);
    ensure_players(*db, events, players);
    const auto learned = _learn_own_characters(events, records);
    const auto own = own_names();
    std::vector<char> own_key(players.keys.size());
    for (std::size_t k = 0; k < players.keys.size(); ++k) own_key[k] = own.count(players.keys[k]) > 0;
    // An outgoing whisper stands under the name of the player it is paired with in
    // add_reciprocal_whispers, so it is never flagged own and still reaches its count column.
    for (std::size_t i = 0; i < events.size(); ++i)
        events[i].own = own_key[players.of[i]] && events[i].kind != "whisper_out";

    const long long session_id = _get_or_create_session(path_text, old_offset, new_offset, o);
    Tally counts(players.keys.size());
    std::vector<char> own_event(events.size());
    // Per player, the friend line that sets the state (the latest, of equal times the later
    // one) and the last friend line, whose name the player row keeps.
    std::vector<const Event*> friend_state(players.keys.size()), friend_last(players.keys.size());
    // Sorts each event into one of three ways: own lines are only flagged, friend lines are held
    // back, and other kinds are counted if they have a column.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& ev = events[i];
        const std::uint32_t p = players.of[i];
        if (ev.own) {
            own_event[i] = 1;
        } else if (ev.kind == "friend_added" || ev.kind == "friend_removed") {
            // For friend lines timed 10, 20 and 15 in log order, the one at 20 sets the state and
            // the one at 15 is the last.
            if (!friend_state[p] || ev.when >= friend_state[p]->when) friend_state[p] = &ev;
            friend_last[p] = &ev;
        } else if (auto column = column_of(ev.kind)) {
            counts.add(p, *column, ev.when, 1.0);
        }
    }
    for (std::size_t p = 0; p < players.keys.size(); ++p) {
        if (!friend_state[p]) continue;
        _apply_friend_event(*friend_state[p]);
        // Runs after the friend event has been applied, so the name from the last line is the one
        // that stays.
        if (friend_state[p] != friend_last[p]) _ensure_player(*friend_last[p]);
    }
    // Goes over the own events again because characters learned in this import may have been
    // written without the own flag the first time.
    ensure_players(*db, events, players, &own_event);
    // Adjacency points and reciprocal whispers go into the same tally as the counts, so both steps
    // must come before write_tally.
    add_adjacency_points(counts, events, players, own_key);
    add_reciprocal_whispers(counts, events, players);
    write_tally(*db, session_id, counts, players);
    // Stands in for the time of journal records that carry none.
    const double default_time = o.ended_at.value_or(clock->wall());
    _apply_journal_name_signals(session_id, records, default_time, o.session_uuid);
    result.correction_updates = _learn_name_corrections(events, records, o.session_uuid, default_time);
    // Typed learning: the journal's lines past the session's watermark.
    const std::optional<std::string> typed_session =
        o.session_uuid ? o.session_uuid : std::optional<std::string>(std::to_string(session_id));
    result.adaptive_updates = learn_adaptive_new(_journal_expressions(records), typed_session, default_time);
    // The watermark is dropped only after the learning call above, which picks its lines by it.
    if (o.completed) forget_adaptive_watermark(typed_session);
    // The offset is only valid together with the file id stored next to it, which the next import
    // checks first.
    set_meta(log_key(path_text, "offset"), std::to_string(new_offset));
    set_meta(log_key(path_text, "inode"), inode);
    scope.done(true);
    // Set after the scope has finished, so an exception thrown while finishing it still raises the
    // generation.
    forget.done = true;

    result.bytes = consumed;
    result.events = static_cast<long long>(events.size());
    result.session_id = session_id;
    result.offset = new_offset;
    result.own_learned.assign(learned.begin(), learned.end());
    result.journal_events = static_cast<long long>(records.size());
    return result;
}

// Stores the current end of the log as the offset without parsing anything, so the next import of
// the same file starts with what is written after this call. The keys and number forms must match
// those import_new reads.
void SocialContextDB::skip_log_to_end(const fs::path& log_path) {
    const fs::path resolved = resolve_log_path(log_path);
    const std::string path_text = resolved.string();
    // The temporary file object lives until the end of this statement, long enough for log_info to
    // query it.
    const FileInfo st = log_info(open_log(resolved), path_text);
    WriteScope scope(*db);
    set_meta(log_key(path_text, "offset"), std::to_string(static_cast<long long>(st.size)));
    set_meta(log_key(path_text, "inode"), std::to_string(static_cast<unsigned long long>(st.id)));
    scope.done(true);
}

}  // namespace nim
