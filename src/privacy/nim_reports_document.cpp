// The saved report: gathering and scrubbing what a report holds, the outbox of documents
// waiting for a sender, and the list of saved and sent report ids.
#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_random.hpp"
#include "nim_reports.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <tuple>

namespace nim::reports {

// Builds one JSON document out of the names database, the decision log and the log files, with
// player names replaced through a NameScrubber that lives for the whole collection. collect_report
// fills the document and a separate table of names, finish_report takes out the names the player
// unticked and joins the two, and build_report saves the result and records its id. The scrubber
// gathers names as it works, so the order of the steps matters: the name table has to come after
// the steps that hand out placeholders. The id list sits beside the outbox, and recent_reports
// checks it against the files still waiting there.
fs::path OUTBOX_DIR() { return config_dir() / "reports" / "outbox"; }

namespace {

// Text is not parsed: a column holding the string "5" gives no number, just as NULL does.
std::optional<double> number_of(const sql_value& v) {
    if (const auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
}

std::string text_of(const sql_value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return format_float(*d);
    return "";
}

// Text counts as true when it is not empty, so the string "0" is true while the number 0 is false.
// NULL is false.
bool truthy(const sql_value& v) {
    if (const auto* i = std::get_if<long long>(&v)) return *i != 0;
    if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
    if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
    return false;
}

sql_value column(const sql::Statement& st, int index) { return st.value(index); }

using MappingKey = std::tuple<std::string, std::string, std::string>;

std::string without_slashes(std::string_view target) {
    std::size_t i = 0;
    while (i < target.size() && target[i] == '/') ++i;
    return std::string(target.substr(i));
}

// Decisions, ticked mappings and database rows all go through here, so they can be matched with
// each other however they were written. Slashes leading the target are dropped first: "/wave" and
// "wave" give the same key. The kind is compared exactly as it stands.
MappingKey mapping_key(std::string_view kind, std::string_view heard, std::string_view target) {
    return {std::string(kind), adaptive_key(heard), adaptive_key(without_slashes(target))};
}

// A missing key and a null both give "", so callers need one test for emptiness. Other values that
// are not strings come back as their JSON text, for example the number 5 as "5".
std::string json_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

// Text, NULL, NaN and infinity all become 0.0, since JSON has no way to write a number that is not
// finite. 0.87654 becomes 0.877.
double confidence_of(const sql_value& v) {
    const auto n = number_of(v);
    return n && std::isfinite(*n) ? decisions::round_decimals(*n, 3) : 0.0;
}

double now_of(const ReportInputs& in) {
    if (in.now) return *in.now;
    return (in.clock ? *in.clock : system_clock()).wall();
}

}  // namespace

// Fails soft: an error after the database is open is logged, and the rows read up to then are
// still returned. The caller therefore can't tell a partial result from a full one except through
// the log.
NamesRead _read_names(const fs::path& config_dir) {
    NamesRead out;
    std::optional<sql::Connection> db;
    try {
        db.emplace(config_dir / DB_NAME, sql::OpenOptions{.read_only = true, .busy_timeout_s = 5.0, .uri = true});
    } catch (const std::exception&) {
        return out;  // no database yet
    }
    try {
        {
            // Each statement has a block of its own so that it is destroyed before the next query
            // and before db->close() below; SQLite does not fully close a connection that still
            // has open statements.
            auto st = db->query("SELECT display_name, is_own, first_seen, last_seen FROM players");
            while (st.step())
                out.players.push_back({text_of(column(st, 0)), truthy(column(st, 1)), column(st, 2), column(st, 3)});
        }
        {
            auto st = db->query(
                "SELECT heard_text, canonical_name, confidence, active, first_seen, last_seen FROM learned_aliases");
            while (st.step())
                out.aliases.push_back({text_of(column(st, 0)), text_of(column(st, 1)), column(st, 2),
                                       truthy(column(st, 3)), column(st, 4), column(st, 5)});
        }
        {
            auto st = db->query(
                "SELECT correction_type, source_text, target_text, confidence, status, first_seen, last_seen "
                "FROM adaptive_mappings");
            while (st.step()) {
                NamesRead::Word w;
                w.type = text_of(column(st, 0));
                w.source = text_of(column(st, 1));
                w.target = text_of(column(st, 2));
                w.confidence = column(st, 3);
                w.status = text_of(column(st, 4));
                w.first_seen = column(st, 5);
                w.last_seen = column(st, 6);
                out.words.push_back(std::move(w));
            }
        }
        // Flags are read into a map first and attached to the words afterwards. If the table does
        // not exist the map stays empty and the words go out without flags; the rethrow below ends
        // in the outer catch, which leaves the words already read in place.
        std::map<MappingKey, std::string> flags;
        try {
            auto st = db->query("SELECT kind, source_key, target_key, flag FROM mapping_flags");
            while (st.step())
                flags[{text_of(column(st, 0)), text_of(column(st, 1)), text_of(column(st, 2))}] = text_of(column(st, 3));
        } catch (const sql::SqliteError&) {
            if (db->table_columns("mapping_flags").size()) throw;  // the table is there: a real error
        }
        for (auto& w : out.words) {
            // The table holds ready-made keys, so the lookup has to build its target with
            // mapping_target_key. mapping_key serves for comparisons inside the report and can't
            // stand in for it here.
            auto it = flags.find({w.type, adaptive_key(w.source), mapping_target_key(w.target)});
            if (it != flags.end()) w.flag = it->second;
        }
    } catch (const std::exception& e) {
        log_line(std::string("Bug report: could not read names: ") + e.what());
    }
    db->close();
    return out;
}

// Gives whole days, so the report holds an age and not a time. With now at 1000000 and a stored
// 800000, 200000 / 86400 is 2.31 and the result is 2. A time in the future gives 0; zero,
// negative, non-numeric or non-finite values give null.
Json _days_ago(const sql_value& stored, double now) {
    const auto t = number_of(stored);
    if (!t || !std::isfinite(*t) || *t <= 0) return nullptr;
    return static_cast<long long>(std::max(0.0, std::floor((now - *t) / 86400.0)));
}

// Throws when the file can't be read, and the caller decides whether to go on without it. A failed
// status that carries no error code is reported as a missing file.
std::string _tail_bytes(const fs::path& file, std::size_t max_bytes) {
    bool cut = false;
    ReadResult r = read_file_tail(file, max_bytes, &cut);
    if (r.status != ReadStatus::ok)
        throw std::system_error(r.error ? r.error : std::make_error_code(std::errc::no_such_file_or_directory),
                                "could not read " + file.filename().string());
    if (cut) {
        // A cut tail most likely starts in the middle of a line, and half a line could hold part
        // of a name that scrubbing would not recognise. Everything through the first newline goes;
        // if there is no newline at all, nothing is kept.
        const std::size_t nl = r.data.find('\n');
        r.data.erase(0, nl == std::string::npos ? r.data.size() : nl + 1);
    }
    return std::move(r.data);
}

// Returns at most count paths, newest first, with equal times ordered by file name. A folder that
// can't be opened gives an empty list, and an entry whose type or time can't be read is left out.
std::vector<fs::path> _newest(const fs::path& folder, std::size_t count) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".log") continue;
        std::error_code e2;
        if (!it->is_regular_file(e2) || e2) continue;
        // The time is stored once for each file, so the sort compares fixed values even if a log
        // is written to meanwhile.
        const auto t = it->last_write_time(e2);
        if (e2) continue;
        found.emplace_back(t, p);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second.filename() < b.second.filename();
    });
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < found.size() && i < count; ++i) out.push_back(found[i].second);
    return out;
}

// Gathers everything but leaves the document without its "names" and "counts", which finish_report
// adds. The same scrubber is used from start to end and handed back in the result, so a name keeps
// its placeholder across text, decisions, logs and mappings.
collected_report collect_report(const Json& parts, const ReportInputs& in) {
    const fs::path cfg = in.config_dir ? *in.config_dir : config_dir();
    const double now = now_of(in);
    const Clock& clock = in.clock ? *in.clock : system_clock();

    // 1. names and the scrubber
    const NamesRead db = _read_names(cfg);
    std::vector<std::pair<std::string, bool>> players;
    for (const auto& p : db.players) players.emplace_back(p.name, p.own);
    // The remembered target may be someone the players table does not hold. Adding it before the
    // scrubber is built lets it be recognised in the report text and the logs too.
    if (in.remembered && in.remembered->target && !in.remembered->target->empty())
        players.emplace_back(*in.remembered->target, false);
    std::vector<std::pair<std::string, std::string>> aliases;
    for (const auto& a : db.aliases) aliases.emplace_back(a.heard, a.canonical);
    collected_report c;
    c.scrub = std::make_shared<NameScrubber>(players, aliases, in.shown ? *in.shown : ShownNames{});
    NameScrubber& scrub = *c.scrub;

    // 2. the document's head and the recordings
    Json doc = Json::object();
    doc["format"] = REPORT_FORMAT;
    doc["version"] = in.version ? Json(*in.version) : Json(nullptr);
    doc["data_choice"] = in.data_choice;
    Json out_parts = Json::array();
    if (parts.is_array()) {
        for (const auto& p : parts) {
            if (!p.is_object()) continue;
            Json part = Json::object();
            part["stage"] = p.value("stage", Json("report"));
            // Text that is missing or not a string becomes "". This also means step 5 can read
            // part["text"] as a string without checking it.
            const std::string text = p.contains("text") && p["text"].is_string() ? p["text"].get<std::string>() : "";
            part["text"] = scrub.sound_text(scrub.text(text));
            part["source"] = p.value("source", Json(""));
            part["seconds"] = p.value("seconds", Json(0.0));
            out_parts.push_back(std::move(part));
        }
    }
    doc["parts"] = std::move(out_parts);
    doc["settings"] = safe_settings(in.settings);
    doc["environment"] = in.environment.is_object() ? in.environment : Json::object();
    doc["logs"] = Json::object();

    // 3. the decision log
    const Json entries = decisions::read(in.decisions_path);
    const Sessions sessions = _sessions(entries);
    auto label_of = [&](const Json& session) -> std::optional<std::string> {
        // Labels are matched on the JSON text of the session value, so the number 7 and the string
        // "7" stay different sessions.
        const std::string id = session.is_null() ? std::string() : dump_json(session);
        for (const auto& [k, v] : sessions.labels)
            if (k == id) return v;
        return std::nullopt;
    };

    // 4. each entry as a report decision
    Json decisions_out = Json::array();
    // Filled from the raw entries, before any name is replaced, because these keys must match the
    // spellings stored in the database. Steps 11-13 use the set to choose which mappings go in.
    std::set<MappingKey> mentioned;
    std::size_t counted = 0;
    std::set<std::string> labels_used;
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        const std::string kind = json_text(e, "kind");
        if (e.contains("type")) {
            const std::string type = json_text(e, "type");
            if (type == "name") mentioned.insert(mapping_key(type, json_text(e, "heard"), json_text(e, "target")));
            else mentioned.insert(mapping_key(type, json_text(e, "word"), json_text(e, "to")));
        }
        // The entry is copied so that scrubbing changes the copy alone. The copy leaves out "at",
        // and the session value is replaced by its label when it has one.
        Json d = Json::object();
        for (auto it = e.begin(); it != e.end(); ++it) {
            if (it.key() == "at") continue;
            d[it.key()] = it.value();
        }
        if (d.contains("session")) {
            if (auto l = label_of(d["session"])) {
                d["session"] = *l;
                labels_used.insert(*l);
            }
        }
        // The original spelling is kept aside because the loop below overwrites "heard" with its
        // scrubbed form, while heard_as and heard_name need what was really heard.
        std::string heard_raw;
        for (const char* field : decisions::NAME_FIELDS) {
            auto it = d.find(field);
            if (it == d.end() || it->is_null()) continue;
            const std::string value = it->is_string() ? it->get<std::string>() : dump_json(*it);
            if (value.empty()) continue;
            const bool heard = std::string_view(field) == "heard";
            if (heard) heard_raw = value;
            *it = scrub.field(value, heard);
        }
        if (!heard_raw.empty()) {
            if (auto pos = scrub.heard_as(heard_raw)) d["heard_as"] = *pos;
            const std::string part = scrub.heard_name(heard_raw);
            d["heard_features"] = name_features(part);
            // An existing "sound" is recomputed from the name part of the heard text; a decision
            // without one does not gain one. Most of these values are taken out again once the
            // loop has ended.
            if (d.contains("sound")) d["sound"] = sound_key(part);
        }
        // The loop over NAME_FIELDS sees top-level fields only, so names nested in the candidate
        // list need this pass of their own.
        if (auto cand = d.find("candidates"); cand != d.end() && cand->is_array()) {
            for (auto& one : *cand) {
                if (!one.is_object()) continue;
                auto name = one.find("name");
                if (name == one.end() || name->is_null()) continue;
                const std::string value = name->is_string() ? name->get<std::string>() : dump_json(*name);
                if (!value.empty()) *name = scrub.field(value, false);
            }
        }
        // Session starts, session ends and relogs stay in the report but do not count as
        // decisions.
        if (kind != "session_start" && kind != "session_end" && kind != "relog") ++counted;
        decisions_out.push_back(std::move(d));
    }
    // Only the last decision with a "sound" keeps it. With sounds at positions 1, 4 and 6, those
    // at 1 and 4 are erased. It has to be a second pass, since the last one is not known until all
    // decisions are built.
    std::optional<std::size_t> last_sound;
    for (std::size_t i = 0; i < decisions_out.size(); ++i)
        if (decisions_out[i].contains("sound")) last_sound = i;
    for (std::size_t i = 0; i < decisions_out.size(); ++i)
        if (!last_sound || i != *last_sound) decisions_out[i].erase("sound");

    // 5. names first met in the decisions leave the report text too
    for (auto& part : doc["parts"]) part["text"] = scrub.unknown_text(part["text"].get<std::string>());

    // 6. the logs
    if (in.log_dir) {
        std::error_code ec;
        if (fs::is_directory(*in.log_dir, ec)) {
            LogLines logs;
            // Lines of all the logs are pooled before any is scrubbed, so that a user name found
            // in one log is also removed from the others.
            std::vector<std::string> all;
            for (const auto& file : _newest(*in.log_dir)) {
                std::string data;
                try {
                    data = _tail_bytes(file);
                } catch (const std::exception& e) {
                    // One unreadable log (a scanner holding it) should not cost the report.
                    log_line(std::string("Bug report: log skipped: ") + e.what());
                    continue;
                }
                std::vector<std::string> lines;
                const std::string text = sanitize_utf8(data);
                std::size_t start = 0;
                // Splits on newlines and keeps what follows the last one, so "a\nb\n" gives "a",
                // "b" and an empty line. The loop ends at the final piece, even when the text is
                // empty.
                for (;;) {
                    const std::size_t nl = text.find('\n', start);
                    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
                    if (nl == std::string::npos) break;
                    start = nl + 1;
                }
                all.insert(all.end(), lines.begin(), lines.end());
                // The real file name is replaced by a number counted over the logs that could be
                // read. The newest readable one is "log1", and a skipped file leaves no gap.
                logs.emplace_back("log" + std::to_string(logs.size() + 1), std::move(lines));
            }
            const NameSet users = _user_names(all);
            const NameSet pcs = pc_names(cfg);
            for (auto& [name, lines] : logs)
                for (auto& line : lines) line = scrub_log_line(line, users, pcs, &scrub);
            Json logs_out = Json::object();
            for (auto& [name, lines] : _clock_offsets(logs, sessions.timeline, clock)) logs_out[name] = lines;
            doc["logs"] = std::move(logs_out);
        }
    }

    // 7. without data
    c.counts = Json::object();
    c.counts["log_files"] = doc["logs"].size();
    // Without data the result holds no "decisions" and no names. finish_report relies on the
    // missing "decisions" key to know that it must not add a name table.
    if (!in.include_data) {
        c.report = std::move(doc);
        return c;
    }

    // 8. ranked names, then own characters
    doc["decisions"] = std::move(decisions_out);
    // Maps each name to its rank among the accepted names, which is not the row number: rows that
    // are empty, contain '|' or repeat a name already ranked are passed over. Rows A, A, C give A
    // rank 1 and C rank 2.
    std::map<std::string, long long> rank_of;
    if (in.rankings.is_array()) {
        for (const auto& row : in.rankings) {
            if (rank_of.size() >= TOP_RANKED) break;
            if (!row.is_object()) continue;
            const std::string name = json_text(row, "name");
            if (name.empty() || name.find('|') != std::string::npos) continue;
            const std::string canon = scrub.canonical(name).value_or(sanitize_utf8(name));
            if (rank_of.count(canon)) continue;
            // The right side of an assignment is evaluated first since C++17, so size() is read
            // before the new key is inserted and the first name gets 1.
            rank_of[canon] = static_cast<long long>(rank_of.size()) + 1;
            // The result is not needed here. The call makes sure the name has a placeholder, so
            // that it gets an entry in the name table even if no decision mentions it.
            scrub.placeholder(canon);
        }
    }
    std::set<std::string> own_names;
    for (const auto& p : db.players) {
        if (!p.own || p.name.empty() || p.name.find('|') != std::string::npos) continue;
        own_names.insert(sanitize_utf8(p.name));
        scrub.placeholder(sanitize_utf8(p.name));
    }

    // 9. the remembered channel
    if (in.remembered) {
        Json rc = Json::object();
        // Without a recognised kind the whole "remembered_channel" key is left out, target
        // included.
        if (auto kind = _channel_kind(Json(in.remembered->channel))) {
            rc["channel"] = *kind;
            if (in.remembered->target && !in.remembered->target->empty()) {
                const std::string target = *in.remembered->target;
                rc["target"] = scrub.placeholder(scrub.canonical(target).value_or(sanitize_utf8(target)));
            }
            doc["remembered_channel"] = std::move(rc);
        }
    }

    // 10. the mappings the decisions mention or the player ticked
    std::set<MappingKey> picked;
    for (const auto& p : in.picked) picked.insert(mapping_key(p.kind, p.source, p.target));

    // 11-13. name mappings, then word mappings
    Json mappings = Json::array();
    for (const auto& a : db.aliases) {
        const MappingKey key = mapping_key("name", a.heard, a.canonical);
        const bool ticked = picked.count(key) > 0;
        // The database may hold many more mappings than the report concerns; one goes in when the
        // player ticked it or a decision refers to it.
        if (!ticked && !mentioned.count(key)) continue;
        Json m = Json::object();
        m["type"] = "name";
        m["heard"] = scrub.field(a.heard, true);
        auto pos = scrub.heard_as(a.heard);
        m["heard_as"] = pos ? Json(*pos) : Json(nullptr);
        m["heard_features"] = name_features(scrub.heard_name(a.heard));
        m["target"] = scrub.placeholder(scrub.canonical(a.canonical).value_or(sanitize_utf8(a.canonical)));
        m["confidence"] = confidence_of(a.confidence);
        m["on"] = a.active;
        m["first_seen_days_ago"] = _days_ago(a.first_seen, now);
        m["last_seen_days_ago"] = _days_ago(a.last_seen, now);
        // An unticked mapping gets null and not false, here and for the words below.
        m["picked"] = ticked ? Json(true) : Json(nullptr);
        mappings.push_back(std::move(m));
    }
    for (const auto& w : db.words) {
        // Words share the key sets with the names but keep their own text, cleaned to valid UTF-8,
        // and carry a status and a flag in place of the heard fields.
        const MappingKey key = mapping_key(w.type, w.source, w.target);
        const bool ticked = picked.count(key) > 0;
        if (!ticked && !mentioned.count(key)) continue;
        Json m = Json::object();
        m["type"] = w.type;
        m["word"] = sanitize_utf8(w.source);
        m["to"] = sanitize_utf8(w.target);
        m["confidence"] = confidence_of(w.confidence);
        m["status"] = sanitize_utf8(w.status);
        m["flag"] = w.flag ? Json(*w.flag) : Json(nullptr);
        m["first_seen_days_ago"] = _days_ago(w.first_seen, now);
        m["last_seen_days_ago"] = _days_ago(w.last_seen, now);
        m["picked"] = ticked ? Json(true) : Json(nullptr);
        mappings.push_back(std::move(m));
    }
    // Taken before the move on the next line, after which mappings no longer holds its entries.
    const std::size_t mapping_count = mappings.size();
    doc["mappings"] = std::move(mappings);

    // 14. one name entry per placeholder, then per unknown heard name
    std::map<std::string, const NamesRead::Player*> player_row;
    // The pointers refer into db.players, which is const and lives until the function returns.
    // When two rows have the same cleaned name, emplace keeps the first.
    for (const auto& p : db.players) player_row.emplace(sanitize_utf8(p.name), &p);
    // Must run after the rankings, own characters, remembered channel and mappings, since each of
    // those can hand out a placeholder, and a later one would be missing from the table.
    for (const auto& [name, ph] : scrub.placeholders()) {
        Json n = Json::object();
        n["placeholder"] = ph;
        n["name"] = name;
        n["own"] = own_names.count(name) > 0 || ph.rfind("Own", 0) == 0;
        auto r = rank_of.find(name);
        n["rank"] = r == rank_of.end() ? Json(nullptr) : Json(r->second);
        Json heard = Json::array();
        for (const auto& [canon, spellings] : scrub.heard_used())
            if (canon == name)
                for (const auto& s : spellings) heard.push_back(s);
        n["heard"] = std::move(heard);
        n["features"] = name_features(name);
        auto row = player_row.find(name);
        n["last_seen_days_ago"] = row == player_row.end() ? Json(nullptr) : _days_ago(row->second->last_seen, now);
        c.names.push_back(std::move(n));
    }
    // These were heard but matched to no known player, so they have no rank, no last-seen age and
    // no list of spellings. "unknown" sets them apart from the entries above.
    for (const auto& [name, ph] : scrub.unknown_heard()) {
        Json n = Json::object();
        n["placeholder"] = ph;
        n["name"] = name;
        n["own"] = false;
        n["rank"] = nullptr;
        n["heard"] = Json::array();
        n["features"] = name_features(name);
        n["unknown"] = true;
        c.names.push_back(std::move(n));
    }

    // 15. counts
    c.counts["decisions"] = counted;
    c.counts["sessions"] = labels_used.size();
    c.counts["mappings"] = mapping_count;
    c.counts["word_mappings"] = db.words.size();
    c.counts["picked"] = picked.size();
    c.report = std::move(doc);
    return c;
}

// Works on a copy, so one collected report can be finished more than once with other choices. An
// entry that loses its name keeps its placeholder, rank and features, so the decisions that refer
// to it can still be followed.
Json finish_report(const collected_report& collected, const std::vector<std::string>& unticked,
                   const std::optional<ShownNames>& shown) {
    Json doc = collected.report;
    if (doc.contains("decisions")) {
        std::set<std::string> gone_names, gone_placeholders(unticked.begin(), unticked.end());
        // An unticked value may be a placeholder or a name. A placeholder is looked up in the
        // shown list, because the fresh collection may number names differently: if "Own1" was
        // shown for Mara, it is Mara that gets removed, whatever her placeholder is now.
        for (const auto& value : unticked) {
            std::optional<std::string> by_placeholder;
            if (shown)
                for (const auto& [ph, name] : *shown)
                    if (ph == value) by_placeholder = name;
            gone_names.insert(by_placeholder ? *by_placeholder : value);
        }
        std::set<std::string> shown_names;
        if (shown)
            for (const auto& [ph, name] : *shown) shown_names.insert(name);
        Json names = Json::array();
        for (Json n : collected.names) {
            const std::string name = json_text(n, "name");
            const std::string ph = json_text(n, "placeholder");
            // Placeholders are compared directly only when there is no shown list; with one, the
            // translation into names above has already settled it.
            if (gone_names.count(name) || (!shown && gone_placeholders.count(ph))) {
                n.erase("name");
                n.erase("heard");
                n["removed_by_player"] = true;
            } else if (shown && !shown_names.count(name)) {
                n.erase("name");
                n.erase("heard");
                n["not_shown"] = true;
            }
            names.push_back(std::move(n));
        }
        doc["names"] = std::move(names);
    }
    doc["counts"] = collected.counts;
    return doc;
}

namespace {

// A UUID without its hyphens, 32 hexadecimal digits, used both as the file name and as the "id"
// inside the document.
std::string new_report_id() {
    std::string id = uuid4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

bool is_json_doc(const fs::directory_entry& e) {
    std::error_code ec;
    return e.path().extension() == ".json" && e.is_regular_file(ec) && !ec;
}

long long whole(double t) { return static_cast<long long>(std::floor(t)); }

double wall_now(std::optional<double> now) { return now ? *now : system_clock().wall(); }

}  // namespace

// Makes room by deleting the oldest documents, with equal times settled by file name. The document
// named by keep is skipped, so it can't be deleted even if its time looks older than the rest.
void _trim_outbox(const fs::path& outbox, const fs::path& keep) {
    std::vector<std::tuple<fs::file_time_type, std::string, fs::path>> docs;
    std::error_code ec;
    for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_json_doc(*it) || it->path().filename() == keep.filename()) continue;
        std::error_code e2;
        const auto t = it->last_write_time(e2);
        if (e2) continue;  // gone already
        docs.emplace_back(t, it->path().filename().string(), it->path());
    }
    std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    // One place is set aside for the kept document. With room for 4 and 6 others present, the
    // first 2 in the sorted list go. Testing docs.size() > room first keeps the unsigned
    // subtraction from wrapping round.
    const std::size_t room = MAX_PENDING_REPORTS - 1;
    for (std::size_t i = 0; docs.size() > room && i < docs.size() - room; ++i) {
        std::error_code e2;
        fs::remove(std::get<2>(docs[i]), e2);  // a file already gone is no error
    }
}

// Collects, finishes, saves, trims and then records the id, in that order. The file has to exist
// before the id is listed, since recent_reports drops an unsent id that has no file.
std::string build_report(const Json& parts, const ReportInputs& inputs, const std::optional<fs::path>& outbox_in,
                         const std::vector<std::string>& unticked) {
    const fs::path outbox = outbox_in ? *outbox_in : OUTBOX_DIR();
    const collected_report collected = collect_report(parts, inputs);
    const Json finished = finish_report(collected, unticked, inputs.shown);
    const std::string id = new_report_id();
    Json doc = Json::object();
    doc["id"] = id;
    for (auto it = finished.begin(); it != finished.end(); ++it) doc[it.key()] = it.value();
    fs::create_directories(outbox);
    const fs::path target = outbox / (id + ".json");
    // The temporary name ends in ".tmp", so a document still being written is not taken for a
    // pending report by the outbox scans, which look for ".json".
    write_file_atomic(target, dump_json(doc, JsonStyle{.indent = 1, .ensure_ascii = false}), id + ".json.tmp");
    _trim_outbox(outbox, target);
    remember_report_id(id, outbox, inputs.now);
    return id;
}

// Groups the first twelve characters by four: "0123456789abcdef" becomes "0123-4567-89ab". An id
// below SHORT_ID_LENGTH is returned whole, which also keeps substr from starting past the end as
// long as that limit is at least 8.
std::string short_id(std::string_view id) {
    if (id.size() < SHORT_ID_LENGTH) return std::string(id);
    return std::string(id.substr(0, 4)) + "-" + std::string(id.substr(4, 4)) + "-" + std::string(id.substr(8, 4));
}

// Kept in the parent folder so that the list is not counted or trimmed as a report. The outbox
// path must not end in a slash, or parent_path() would give the outbox itself.
fs::path _ids_path(const fs::path& outbox) { return outbox.parent_path() / REPORT_IDS_NAME; }

// Every entry returned is an object with a non-empty string "id", and the callers index e["id"]
// without checking because of that. A file that is missing or is no JSON array gives an empty
// list.
Json _read_ids(const fs::path& outbox) {
    Json out = Json::array();
    const auto text = read_file(_ids_path(outbox));
    if (!text) return out;
    const auto doc = parse_json(*text);
    if (!doc || !doc->is_array()) return out;
    for (const auto& e : *doc) {
        if (!e.is_object()) continue;
        auto id = e.find("id");
        if (id == e.end() || !id->is_string() || id->get<std::string>().empty()) continue;
        out.push_back(e);
    }
    return out;
}

// A failure is logged and goes no further: by the time an id is recorded the report itself is
// already saved, and losing its line in the list should not make saving it fail.
void _write_ids(const fs::path& outbox, const Json& entries) noexcept {
    try {
        const fs::path path = _ids_path(outbox);
        fs::create_directories(path.parent_path());
        write_file_atomic(path, dump_json(entries, JsonStyle{.indent = 1, .ensure_ascii = true}),
                          std::string(REPORT_IDS_NAME) + ".tmp");
    } catch (const std::exception& e) {
        log_line(std::string("Bug report: could not keep the report ID: ") + e.what());
    }
}

// An earlier entry with the same id is replaced, along with any "sent" time it had, and the new
// one goes to the end of the list.
void remember_report_id(const std::string& id, const fs::path& outbox, std::optional<double> now) {
    Json kept = Json::array();
    for (const auto& e : _read_ids(outbox))
        if (e["id"] != id) kept.push_back(e);
    kept.push_back(Json{{"id", id}, {"saved", whole(wall_now(now))}});
    _write_ids(outbox, kept);
}

// Sets the time on the matching entry and leaves the others alone. An id that is not in the list
// adds nothing.
void mark_report_sent(const std::string& id, const fs::path& outbox, std::optional<double> now) {
    Json entries = _read_ids(outbox);
    for (auto& e : entries)
        if (e["id"] == id) e["sent"] = whole(wall_now(now));
    _write_ids(outbox, entries);
}

namespace {
// A stored time as a whole number: missing counts as 0; none when it is no whole number.
std::optional<long long> whole_field(const Json& e, const char* key) {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return 0;
    if (it->is_boolean()) return std::nullopt;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // The limit lies just under the largest long long, about 9.22e18, because casting a double
        // outside that range is undefined. Fractions are cut off: 12.9 gives 12.
        if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (it->is_string()) {
        const std::string s = py_strip(it->get<std::string>());
        if (s.empty()) return std::nullopt;
        std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
        // Rejects a lone sign, and anything over 18 characters, which keeps std::stoll from
        // overflowing: some 19-digit numbers no longer fit. "+42" gives 42.
        if (i == s.size() || s.size() > 18) return std::nullopt;
        for (std::size_t k = i; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}
}  // namespace

// Reading the list also tidies it: entries with unusable times, entries past their age limit and
// unsent ones without a file are dropped from the stored list as well as from the answer.
Json recent_reports(const fs::path& outbox, std::optional<double> now_in) {
    const long long now = whole(wall_now(now_in));
    const Json entries = _read_ids(outbox);
    Json kept = Json::array();
    std::vector<Json> rows;
    bool dropped = false;
    for (const auto& e : entries) {
        const auto saved = whole_field(e, "saved");
        const auto sent = whole_field(e, "sent");
        if (!saved || !sent) {
            dropped = true;
            continue;
        }
        // Age runs from the sending when there was one, so a report saved ten days ago and sent
        // yesterday is one day old. A "sent" of 0 means not sent.
        const long long since = *sent ? *sent : *saved;
        if (now - since > REPORT_IDS_DAYS * 86400) {
            dropped = true;
            continue;
        }
        const std::string id = e["id"].get<std::string>();
        std::error_code ec;
        // The id becomes part of a path here, so one with a slash or backslash is not looked up
        // and counts as not waiting.
        const bool waiting = id.find('/') == std::string::npos && id.find('\\') == std::string::npos &&
                             fs::exists(outbox / (id + ".json"), ec);
        // Neither sent nor in the outbox, for example after _trim_outbox deleted it, so there is
        // nothing left to tell the player about.
        if (!waiting && !*sent) {
            dropped = true;
            continue;
        }
        kept.push_back(e);
        // While the file is still in the outbox the state is "waiting", even if a sent time is
        // recorded.
        rows.push_back(Json{{"id", short_id(id)}, {"saved", *saved}, {"state", *sent && !waiting ? "sent" : "waiting"}});
    }
    // Rewritten only when something was dropped, so merely showing the list does not normally
    // touch the disk.
    if (dropped) _write_ids(outbox, kept);
    // Newest first; the stable sort leaves reports saved in the same second in their stored order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Json& a, const Json& b) { return a["saved"].get<long long>() > b["saved"].get<long long>(); });
    Json out = Json::array();
    for (auto& r : rows) out.push_back(std::move(r));
    return out;
}

// Counts by the same test as _trim_outbox. An outbox that does not exist yet gives 0.
std::size_t pending_reports(const fs::path& outbox) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec))
        if (is_json_doc(*it)) ++n;
    return n;
}

std::size_t remove_old_format(const fs::path& outbox, const fs::path& config_dir) {
    std::size_t removed = 0;
    std::error_code ec;
    // The paths are collected before anything is deleted, because whether a directory iterator
    // notices files removed during the walk is unspecified.
    std::vector<fs::path> zips;
    for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->path().extension() == ".zip" && it->is_regular_file(e2) && !e2) zips.push_back(it->path());
    }
    for (const auto& z : zips) {
        std::error_code e2;
        if (fs::remove(z, e2) && !e2) ++removed;  // one that can't go is skipped
    }
    std::error_code e3;
    // Tried whether or not there were any zips. Its outcome is ignored and not included in the
    // returned count, and a missing file is no error.
    fs::remove(config_dir / "reports" / "message-metadata.jsonl", e3);
    if (removed) log_line("Bug report: removed " + std::to_string(removed) + " old-format report(s) (never sent)");
    return removed;
}

}  // namespace nim::reports
