/*
 * Opens the learning database, upgrades its schema and carries out the basic reads and writes on
 * meta values, players and sessions. The constructor makes the folder, opens the connection, runs
 * the schema step and then sets up the change triggers, which need the tables to exist. From then
 * on the triggers and a rollback hook raise two counters, by which caches elsewhere can tell
 * whether their contents still hold. Writes run inside a WriteScope that is closed with done(true)
 * to commit or done(false) to leave the commit to the caller, so several of them can be joined in
 * one transaction. Rows that refer to a player are written only after _ensure_player has made sure
 * the player exists.
 */
#include "social_db.hpp"

#include "nim_random.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace nim {

namespace {

using sql::Params;
using sql::WriteScope;

// Expands "~" and "~/..." from HOME. With HOME unset or empty the path is returned as written,
// tilde included.
fs::path expand_home(const fs::path& file) {
    const std::string s = file.string();
    if (s.empty() || s[0] != '~') return file;
    if (s.size() > 1 && s[1] != '/') return file;  // ~user is left as written
    const char* home = std::getenv("HOME");
    if (!home || !*home) return file;
    // The slash is cut off with the tilde: "~/a/b" leaves "a/b". Joining the absolute "/a/b"
    // instead would replace the home folder rather than extend it.
    return fs::path(home) / (s.size() > 2 ? s.substr(2) : std::string());
}

// Tables with their base columns, in the order of creation.
constexpr const char* BASE_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    imported_at REAL NOT NULL,
    log_path TEXT NOT NULL,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS players (
    name_key TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    first_seen REAL,
    last_seen REAL,
    is_own INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS player_sessions (
    player_key TEXT NOT NULL REFERENCES players(name_key) ON DELETE CASCADE,
    session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    whisper_in INTEGER NOT NULL DEFAULT 0,
    whisper_out INTEGER NOT NULL DEFAULT 0,
    whisper_reciprocal INTEGER NOT NULL DEFAULT 0,
    guild INTEGER NOT NULL DEFAULT 0,
    party INTEGER NOT NULL DEFAULT 0,
    raid INTEGER NOT NULL DEFAULT 0,
    say INTEGER NOT NULL DEFAULT 0,
    yell INTEGER NOT NULL DEFAULT 0,
    targeted_emote INTEGER NOT NULL DEFAULT 0,
    party_event INTEGER NOT NULL DEFAULT 0,
    guild_event INTEGER NOT NULL DEFAULT 0,
    adjacency_points REAL NOT NULL DEFAULT 0,
    first_seen REAL,
    last_seen REAL,
    PRIMARY KEY (player_key, session_id)
);
CREATE TABLE IF NOT EXISTS learned_aliases (
    heard_key TEXT NOT NULL,
    heard_text TEXT NOT NULL,
    canonical_key TEXT NOT NULL,
    canonical_name TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0,
    evidence_count INTEGER NOT NULL DEFAULT 0,
    first_seen REAL,
    last_seen REAL,
    active INTEGER NOT NULL DEFAULT 0,
    reasons_json TEXT,
    last_session_uuid TEXT,
    PRIMARY KEY (heard_key, canonical_key)
);
CREATE TABLE IF NOT EXISTS player_relationships (
    player_key TEXT PRIMARY KEY REFERENCES players(name_key) ON DELETE CASCADE,
    is_friend INTEGER NOT NULL DEFAULT 0,
    changed_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS journal_signals_applied (
    signal_key TEXT PRIMARY KEY,
    applied_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS adaptive_mappings (
    mapping_id TEXT PRIMARY KEY,
    correction_type TEXT NOT NULL,
    source_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    target_key TEXT NOT NULL,
    target_text TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'candidate',
    evidence_count INTEGER NOT NULL DEFAULT 0,
    strong_pair_count INTEGER NOT NULL DEFAULT 0,
    explicit_evidence_count INTEGER NOT NULL DEFAULT 0,
    recurrence_count INTEGER NOT NULL DEFAULT 0,
    opportunity_age INTEGER NOT NULL DEFAULT 0,
    first_seen REAL,
    last_seen REAL,
    last_support_at REAL,
    last_session_uuid TEXT,
    reasons_json TEXT,
    origin_device_id TEXT,
    updated_at REAL,
    revision INTEGER NOT NULL DEFAULT 1,
    UNIQUE (correction_type, source_key, target_key)
);
CREATE TABLE IF NOT EXISTS adaptive_evidence (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mapping_id TEXT NOT NULL REFERENCES adaptive_mappings(mapping_id) ON DELETE CASCADE,
    session_uuid TEXT,
    observed_at REAL NOT NULL,
    weight REAL NOT NULL,
    evidence_kind TEXT NOT NULL,
    details_json TEXT,
    created_at REAL NOT NULL
);
)sql";

// A column that an existing table may still lack. SQLite refuses to add a NOT NULL column without
// a non-null default, so a new entry marked NOT NULL must bring a DEFAULT, which the rows already
// stored then take.
struct AddedColumn {
    const char* table;
    const char* name;
    const char* definition;
};

// Columns later builds added, in the order they are added.
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"sessions", "session_uuid", "TEXT"},
    {"sessions", "device_id", "TEXT"},
    {"sessions", "process_pid", "INTEGER"},
    {"sessions", "process_start_ticks", "INTEGER"},
    {"sessions", "started_at", "REAL"},
    {"sessions", "ended_at", "REAL"},
    {"sessions", "source", "TEXT DEFAULT 'legacy'"},
    {"sessions", "completed", "INTEGER NOT NULL DEFAULT 1"},
    {"player_sessions", "direct_name_entry", "INTEGER NOT NULL DEFAULT 0"},
    {"player_sessions", "own_name_reference", "INTEGER NOT NULL DEFAULT 0"},
    {"player_sessions", "party_join", "INTEGER NOT NULL DEFAULT 0"},
    {"learned_aliases", "opportunity_age", "INTEGER NOT NULL DEFAULT 0"},
};

// The unique index allows one session row per uuid and, through its WHERE, leaves rows without a
// uuid out, so there may be many of those. It reads session_uuid, which is an added column, so
// these statements must run after the columns are in place.
constexpr const char* INDEXES = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_uuid ON sessions(session_uuid) WHERE session_uuid IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_adaptive_target ON adaptive_mappings(correction_type, target_key, status);
CREATE INDEX IF NOT EXISTS idx_adaptive_source ON adaptive_mappings(correction_type, source_key, status);
CREATE INDEX IF NOT EXISTS idx_adaptive_evidence_mapping ON adaptive_evidence(mapping_id, id DESC);
)sql";

// The primary key of mapping_flags allows one flag per mapping, so a mapping is pinned or rejected
// but not both. correction_uses has a plain row id instead, because the same correction is
// recorded once for each use.
constexpr const char* REVIEW_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS mapping_flags (
    kind TEXT NOT NULL,
    source_key TEXT NOT NULL,
    target_key TEXT NOT NULL,
    flag TEXT NOT NULL CHECK (flag IN ('pinned', 'rejected')),
    source_text TEXT NOT NULL,
    target_text TEXT NOT NULL,
    set_at REAL NOT NULL,
    PRIMARY KEY (kind, source_key, target_key)
);
CREATE TABLE IF NOT EXISTS correction_uses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    source_key TEXT NOT NULL,
    target_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    target_text TEXT NOT NULL,
    used_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS vocab_fixes (
    heard_key TEXT NOT NULL,
    target_key TEXT NOT NULL,
    heard TEXT NOT NULL,
    target TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'unlearned')),
    confidence REAL NOT NULL,
    first_seen REAL NOT NULL,
    unlearned_at REAL,
    PRIMARY KEY (heard_key, target_key)
);
)sql";

// These columns have no default and may be null, so rows stored before the upgrade simply read as
// null.
constexpr AddedColumn REVIEW_COLUMNS[] = {
    {"learned_aliases", "penalized_at", "REAL"},
    {"learned_aliases", "unlearned_at", "REAL"},
    {"adaptive_mappings", "unlearned_at", "REAL"},
};

// SQLite has no "add column if not exists", so the columns present are read first and those found
// are skipped. That makes the step repeatable: on an up-to-date file it changes nothing.
void add_missing_columns(sql::Connection& db, const AddedColumn* begin, const AddedColumn* end) {
    for (const AddedColumn* c = begin; c != end; ++c) {
        const auto columns = db.table_columns(c->table);
        if (std::find(columns.begin(), columns.end(), c->name) != columns.end()) continue;
        // Table and column names come from the fixed list above, never from data.
        db.exec(std::string("ALTER TABLE ") + c->table + " ADD COLUMN " + c->name + " " + c->definition);
    }
}

// Seen-time merges: the earliest where both exist, else the one that exists; the latest
// with a missing time counting as 0.
constexpr const char* MERGE_SEEN_PLAYERS =
    "first_seen = CASE WHEN players.first_seen IS NULL THEN excluded.first_seen "
    "WHEN excluded.first_seen IS NULL THEN players.first_seen "
    "ELSE MIN(players.first_seen, excluded.first_seen) END, "
    "last_seen = MAX(COALESCE(players.last_seen, 0), COALESCE(excluded.last_seen, 0))";
// The same rule for player_sessions. The CASE is needed because SQLite's two-argument MIN gives
// null as soon as one side is null. With 100 and 200 stored, an event at 50 gives 50 and 200, and
// an event at 150 changes neither.
constexpr const char* MERGE_SEEN_PLAYER_SESSIONS =
    "first_seen = CASE WHEN player_sessions.first_seen IS NULL THEN excluded.first_seen "
    "WHEN excluded.first_seen IS NULL THEN player_sessions.first_seen "
    "ELSE MIN(player_sessions.first_seen, excluded.first_seen) END, "
    "last_seen = MAX(COALESCE(player_sessions.last_seen, 0), COALESCE(excluded.last_seen, 0))";

}  // namespace

// Only the address of time_source is kept, so the clock must outlive this object. A failure to
// make the folder, open the file, upgrade it or set up the triggers reaches the caller as
// SqliteError, with the path in the message.
SocialContextDB::SocialContextDB(const fs::path& file, const Clock& time_source) {
    clock = &time_source;
    path = expand_home(file);
    // A bare file name has no parent and needs no folder. A folder that already exists is no error
    // for create_directories.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            throw sql::SqliteError(14, "cannot make the folder of the learning database " +
                                           path.parent_path().string() + ": " + ec.message());
    }
    try {
        db = std::make_unique<sql::Connection>(path, sql::OpenOptions{.busy_timeout_s = 5.0});
        schema_step();
        // Comes after the schema step because the triggers name tables that a new file does not
        // have before it.
        watch_players();
    } catch (const sql::SqliteError& e) {
        // The connection may already be open when the schema or the triggers fail. The destructor
        // does not run for an object whose constructor throws, so the connection is closed here.
        if (db) db->close();
        db.reset();
        throw sql::SqliteError(e.code(), "cannot open the learning database " + path.string() + ": " + e.what());
    }
}

SocialContextDB::~SocialContextDB() { close(); }

// The connection object stays in place after closing, so the destructor calls close on it once
// more after an explicit call.
void SocialContextDB::close() noexcept {
    if (db) db->close();
}

namespace {

// Called from the triggers, once for each changed row. The user data is the address of the counter
// given at registration, so one function serves both counters. It sets no result, which SQL sees
// as null.
void bump_generation(sqlite3_context* context, int, sqlite3_value**) {
    ++*static_cast<std::uint64_t*>(sqlite3_user_data(context));
}

// Nothing tells the hook which rows were undone, so both counters go up. At worst a cache is
// rebuilt for nothing. SQLite forbids a rollback hook to use the connection, so it does no more
// than count.
void bump_on_rollback(void* state) {
    auto* db = static_cast<SocialDBState*>(state);
    ++db->players_generation;
    ++db->rankings_generation;
}

}  // namespace

// Every write that adds, removes or renames a player, whoever makes it on this connection,
// and every rollback (a change may be undone) bump players_generation. The triggers live in
// the connection's temporary schema, so nothing of them is stored in the file.
void SocialContextDB::watch_players() {
    sqlite3* handle = db->handle();
    // SQLite keeps the address of the counter, so this object must stay where it is while the
    // connection is open; the class can't be copied.
    db->check(sqlite3_create_function(handle, "nim_players_changed", 0, SQLITE_UTF8, &players_generation,
                                      bump_generation, nullptr, nullptr));
    db->check(sqlite3_create_function(handle, "nim_rankings_changed", 0, SQLITE_UTF8, &rankings_generation,
                                      bump_generation, nullptr, nullptr));
    // The cast matters. SocialDBState is a virtual base and may lie at another address than this,
    // and the hook turns its void pointer straight back into a SocialDBState.
    sqlite3_rollback_hook(handle, bump_on_rollback, static_cast<SocialDBState*>(this));
    // An UPDATE OF trigger fires when a column is named in SET, even if its value stays the same.
    // _ensure_player sets display_name for each event, so without the WHEN every chat line of a
    // known player would count as a rename.
    db->exec(
        "CREATE TEMP TRIGGER IF NOT EXISTS nim_players_added AFTER INSERT ON main.players "
        "BEGIN SELECT nim_players_changed(); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS nim_players_removed AFTER DELETE ON main.players "
        "BEGIN SELECT nim_players_changed(); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS nim_players_renamed AFTER UPDATE OF name_key, display_name ON main.players "
        "WHEN old.name_key IS NOT new.name_key OR old.display_name IS NOT new.display_name "
        "BEGIN SELECT nim_players_changed(); END;");
    std::string rankings_triggers;
    // Four tables times three kinds of change make twelve triggers, such as
    // nim_rankings_players_INSERT. They have no WHEN, so a change of last_seen alone raises the
    // rankings counter while the players counter stays still.
    for (const char* table : {"players", "player_sessions", "player_relationships", "sessions"})
        for (const char* change : {"INSERT", "UPDATE", "DELETE"})
            rankings_triggers += std::string("CREATE TEMP TRIGGER IF NOT EXISTS nim_rankings_") + table + "_" + change +
                                 " AFTER " + change + " ON main." + table + " BEGIN SELECT nim_rankings_changed(); END;";
    db->exec(rankings_triggers);
}

void SocialContextDB::schema_step() {
    // The journal mode cannot change inside a transaction.
    db->exec("PRAGMA journal_mode=WAL");
    // SQLite ignores this setting inside a transaction too, so it must come before the scope. It
    // holds per connection and is what makes the ON DELETE CASCADE clauses work.
    db->exec("PRAGMA foreign_keys=ON");
    WriteScope scope(*db);
    db->exec(BASE_TABLES);
    // A new file goes through the same two steps as an old one, base tables and then added
    // columns, so both end up with the same columns. The indexes follow because one of them uses
    // an added column.
    add_missing_columns(*db, std::begin(ADDED_COLUMNS), std::end(ADDED_COLUMNS));
    db->exec(INDEXES);
    review_schema();
    scope.done(true);
}

// Adds columns to learned_aliases and adaptive_mappings, so the base tables must exist first. The
// commit is left to schema_step, which keeps the whole upgrade in one transaction.
void SocialContextDB::review_schema() {
    db->exec(REVIEW_TABLES);
    add_missing_columns(*db, std::begin(REVIEW_COLUMNS), std::end(REVIEW_COLUMNS));
}

// ---- meta ----

std::optional<std::string> SocialContextDB::get_meta(std::string_view key) {
    auto st = db->query("SELECT value FROM meta WHERE key = ?", {std::string(key)});
    // A missing key gives none, whereas a key stored with an empty text gives that empty text.
    if (!st.step()) return std::nullopt;
    return st.get_text("value");
}

// The default stands in for a missing key only; a stored empty value is returned as it is.
std::string SocialContextDB::get_meta(std::string_view key, std::string_view def) {
    auto v = get_meta(key);
    return v ? *v : std::string(def);
}

// Replaces the value of a key that exists. It does not commit, so a caller outside a larger write
// has to do so.
void SocialContextDB::set_meta(std::string_view key, std::string_view value) {
    WriteScope scope(*db);
    db->run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            {std::string(key), std::string(value)});
    scope.done(false);
}

// An empty stored id counts as missing and is replaced. A new id is committed at once, so later
// calls return the same one.
std::string SocialContextDB::get_or_create_device_id() {
    if (auto v = get_meta("device_id"); v && !v->empty()) return *v;
    // The outer scope is the one that commits, since set_meta leaves its own scope uncommitted.
    WriteScope scope(*db);
    const std::string id = uuid4();
    set_meta("device_id", id);
    scope.done(true);
    return id;
}

// ---- players ----

std::set<std::string, std::less<>> SocialContextDB::own_names() {
    std::set<std::string, std::less<>> out;
    auto st = db->query("SELECT name_key FROM players WHERE is_own = 1");
    while (st.step()) out.insert(st.get_text("name_key"));
    return out;
}

// Maps each player's key to the spelling written last, as both player upserts overwrite
// display_name.
std::map<std::string, std::string> SocialContextDB::known_names() {
    std::map<std::string, std::string> out;
    auto st = db->query("SELECT name_key, display_name FROM players");
    while (st.step()) out[st.get_text("name_key")] = st.get_text("display_name");
    return out;
}

// Sets or clears the own flag, unlike _ensure_player, which can only raise it. A player already
// stored keeps both seen times; a new one gets the present time for both. With commit false the
// caller commits.
void SocialContextDB::mark_own(std::string_view name, bool own, bool commit) {
    const std::string display = normalize_name(name);
    const double now = clock->wall();
    WriteScope scope(*db);
    db->run("INSERT INTO players (name_key, display_name, first_seen, last_seen, is_own) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(name_key) DO UPDATE SET display_name = excluded.display_name, is_own = excluded.is_own",
            {casefold(display), display, now, now, own ? 1LL : 0LL});
    scope.done(commit);
}

// Must run before a row in player_sessions or player_relationships is written for the player,
// because both refer to players by foreign key. MAX on is_own means that an ordinary event can't
// take the own mark from a character. The seen times are merged, but the spelling is taken from
// the event even when the event is older.
void SocialContextDB::_ensure_player(const Event& event) {
    WriteScope scope(*db);
    db->run(std::string("INSERT INTO players (name_key, display_name, first_seen, last_seen, is_own) "
                        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(name_key) DO UPDATE SET "
                        "display_name = excluded.display_name, ") +
                MERGE_SEEN_PLAYERS + ", is_own = MAX(players.is_own, excluded.is_own)",
            {player_key(event.name), event.name, event.when, event.when, event.own ? 1LL : 0LL});
    scope.done(false);
}

// With a session uuid, repeated imports of one session share a single row and get the same id
// back. Without one, each call inserts a new row.
long long SocialContextDB::_get_or_create_session(const std::string& log_path, long long start_offset,
                                                  long long end_offset, const SessionFields& f) {
    const double now = clock->wall();
    WriteScope scope(*db);
    if (f.session_uuid) {
        auto st = db->query("SELECT id FROM sessions WHERE session_uuid = ?", {*f.session_uuid});
        if (st.step()) {
            const long long id = st.get_int("id");
            // The byte range only grows: a row holding 100 to 200 that meets an import of 200 to
            // 350 ends as 100 to 350. Device, process and start time keep the first value known,
            // while ended_at takes the new value when there is one. Source and completed are
            // overwritten each time.
            db->run("UPDATE sessions SET imported_at = ?, log_path = ?, "
                    "start_offset = MIN(start_offset, ?), end_offset = MAX(end_offset, ?), "
                    "device_id = COALESCE(device_id, ?), process_pid = COALESCE(process_pid, ?), "
                    "process_start_ticks = COALESCE(process_start_ticks, ?), started_at = COALESCE(started_at, ?), "
                    "ended_at = COALESCE(?, ended_at), source = ?, completed = ? WHERE id = ?",
                    {now, log_path, start_offset, end_offset, sql::opt(f.device_id), sql::opt(f.process_pid),
                     sql::opt(f.process_start_ticks), sql::opt(f.started_at), sql::opt(f.ended_at), f.source,
                     f.completed ? 1LL : 0LL, id});
            scope.done(false);
            return id;
        }
    }
    db->run("INSERT INTO sessions (imported_at, log_path, start_offset, end_offset, session_uuid, device_id, "
            "process_pid, process_start_ticks, started_at, ended_at, source, completed) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {now, log_path, start_offset, end_offset, sql::opt(f.session_uuid), sql::opt(f.device_id),
             sql::opt(f.process_pid), sql::opt(f.process_start_ticks), sql::opt(f.started_at), sql::opt(f.ended_at),
             f.source, f.completed ? 1LL : 0LL});
    // Read straight after the insert, since another insert on this connection would change the
    // answer.
    const long long id = db->last_insert_rowid();
    scope.done(false);
    return id;
}

// Adds to one count of a player in a session. An event whose kind has no count column still
// creates or updates the player, but writes no session row.
void SocialContextDB::_bump(long long session_id, const Event& event, long long amount) {
    WriteScope scope(*db);
    _ensure_player(event);
    const char* column = nullptr;
    for (const char* c : COUNT_COLUMNS)
        if (event.kind == c) column = c;
    if (column) {
        // The one identifier taken from data, and only ever one of COUNT_COLUMNS.
        const std::string col(column);
        // A first event creates the row with this count at amount and the other counts at their
        // default of 0. After that excluded holds the new amount, so a stored 3 and an amount of 1
        // give 4.
        db->run("INSERT INTO player_sessions (player_key, session_id, " + col +
                    ", first_seen, last_seen) VALUES (?, ?, ?, ?, ?) ON CONFLICT(player_key, session_id) DO UPDATE SET " +
                    col + " = player_sessions." + col + " + excluded." + col + ", " + MERGE_SEEN_PLAYER_SESSIONS,
                {player_key(event.name), session_id, amount, event.when, event.when});
    }
    scope.done(false);
}

// Shares its row with _bump, so either may be called first for a player and session. Points are
// added up as real numbers and the seen times widen in the same way as for counts.
void SocialContextDB::_add_adjacency(long long session_id, const Event& event, double points) {
    WriteScope scope(*db);
    _ensure_player(event);
    db->run(std::string("INSERT INTO player_sessions (player_key, session_id, adjacency_points, first_seen, last_seen) "
                        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(player_key, session_id) DO UPDATE SET "
                        "adjacency_points = player_sessions.adjacency_points + excluded.adjacency_points, ") +
                MERGE_SEEN_PLAYER_SESSIONS,
            {player_key(event.name), session_id, points, event.when, event.when});
    scope.done(false);
}

// Stores the latest friend state by event time, so importing older lines again can't undo a newer
// change: with 200 stored, an event at 150 is ignored. Every kind other than "friend_added" is
// stored as not a friend, so callers must pass friend events only.
void SocialContextDB::_apply_friend_event(const Event& event) {
    WriteScope scope(*db);
    _ensure_player(event);
    // An equal time replaces: the later line in the log wins.
    db->run("INSERT INTO player_relationships (player_key, is_friend, changed_at) VALUES (?, ?, ?) "
            "ON CONFLICT(player_key) DO UPDATE SET is_friend = excluded.is_friend, changed_at = excluded.changed_at "
            "WHERE excluded.changed_at >= player_relationships.changed_at",
            {player_key(event.name), event.kind == "friend_added" ? 1LL : 0LL, event.when});
    scope.done(false);
}

// ---- the emote-command migration ----

void SocialContextDB::merge_emote_command_mappings() {
    // Moves command mappings that really name an emote to the kind emote_action. Moved rows are no
    // longer of kind command, so running it again finds nothing more to do.
    struct Row {
        std::string mapping_id, source_key, target_key, target_text, status;
        std::optional<double> confidence;
    };
    // The rows are read in full and the query is ended before the first write, because the loop
    // changes and deletes rows of the very table it would be stepping through.
    std::vector<Row> rows;
    {
        auto st = db->query(
            "SELECT mapping_id, source_key, target_key, target_text, status, confidence FROM adaptive_mappings "
            "WHERE correction_type = 'command' ORDER BY rowid");
        while (st.step())
            rows.push_back({st.get_text("mapping_id"), st.get_text("source_key"), st.get_text("target_key"),
                            st.get_text("target_text"), st.get_text("status"), st.opt_double("confidence")});
    }
    WriteScope scope(*db);
    for (const Row& r : rows) {
        const auto [kind, word] = merged_emote_kind("command", r.target_text);
        if (kind != "emote_action") continue;
        const std::string word_key = adaptive_key(word);
        // The same heard text may already have this emote as its target. Changing the old row
        // would then break the UNIQUE rule on kind, source and target, so the two have to be
        // merged instead.
        auto twin = db->query(
            "SELECT mapping_id, status, confidence FROM adaptive_mappings "
            "WHERE correction_type = 'emote_action' AND source_key = ? AND target_key = ?",
            {r.source_key, word_key});
        // Without a twin the row is changed in place and keeps its mapping_id, so its evidence
        // stays attached.
        if (!twin.step()) {
            db->run("UPDATE adaptive_mappings SET correction_type = 'emote_action', target_key = ?, target_text = ? "
                    "WHERE mapping_id = ?",
                    {word_key, word, r.mapping_id});
        } else {
            const std::string twin_id = twin.get_text("mapping_id");
            const double twin_conf = twin.opt_double("confidence").value_or(0.0);
            const bool active = twin.get_text("status") == "active" || r.status == "active";
            // The twin takes the higher confidence and becomes active if either row was. A
            // candidate twin at 0.6 and an active command at 0.9 leave an active twin at 0.9; if
            // neither is active, the twin's status stays as it was.
            db->run("UPDATE adaptive_mappings SET confidence = ?, status = CASE WHEN ? THEN 'active' ELSE status END "
                    "WHERE mapping_id = ?",
                    {std::max(twin_conf, r.confidence.value_or(0.0)), active ? 1LL : 0LL, twin_id});
            // The evidence of the old row goes with it through ON DELETE CASCADE.
            db->run("DELETE FROM adaptive_mappings WHERE mapping_id = ?", {r.mapping_id});
        }
        try {
            // The copy and the delete of a flag share a scope of their own, apart from the merge
            // of the mapping above.
            WriteScope flag_step(*db);
            // A flag already set on the emote mapping wins over the command's flag, which is
            // dropped by the delete below in either case. The old target_key finds the flag, and
            // word_key is what it is stored under.
            db->run("INSERT INTO mapping_flags (kind, source_key, target_key, flag, source_text, target_text, set_at) "
                    "SELECT 'emote_action', source_key, ?, flag, source_text, ?, set_at FROM mapping_flags "
                    "WHERE kind = 'command' AND source_key = ? AND target_key = ? "
                    "ON CONFLICT(kind, source_key, target_key) DO NOTHING",
                    {word_key, word, r.source_key, r.target_key});
            db->run("DELETE FROM mapping_flags WHERE kind = 'command' AND source_key = ? AND target_key = ?",
                    {r.source_key, r.target_key});
            flag_step.done(false);
        } catch (const sql::SqliteError&) {
            // A flag that cannot move stays behind; the mapping itself is merged.
        }
    }
    // One commit covers the whole loop, so mappings are not moved one transaction at a time.
    scope.done(true);
}

}  // namespace nim
