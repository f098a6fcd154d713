#include "fault_vfs.hpp"
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace nim;
using nim::sql::Connection;

namespace {

// The layout of a build from before the session columns, the review tables and the
// later counters, with rows in it.
constexpr const char* OLD_LAYOUT = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, imported_at REAL NOT NULL, log_path TEXT NOT NULL,
    start_offset INTEGER NOT NULL, end_offset INTEGER NOT NULL);
CREATE TABLE players (name_key TEXT PRIMARY KEY, display_name TEXT NOT NULL, first_seen REAL, last_seen REAL,
    is_own INTEGER NOT NULL DEFAULT 0);
CREATE TABLE player_sessions (player_key TEXT NOT NULL, session_id INTEGER NOT NULL,
    whisper_in INTEGER NOT NULL DEFAULT 0, whisper_out INTEGER NOT NULL DEFAULT 0,
    whisper_reciprocal INTEGER NOT NULL DEFAULT 0, guild INTEGER NOT NULL DEFAULT 0, party INTEGER NOT NULL DEFAULT 0,
    raid INTEGER NOT NULL DEFAULT 0, say INTEGER NOT NULL DEFAULT 0, yell INTEGER NOT NULL DEFAULT 0,
    targeted_emote INTEGER NOT NULL DEFAULT 0, party_event INTEGER NOT NULL DEFAULT 0,
    guild_event INTEGER NOT NULL DEFAULT 0, adjacency_points REAL NOT NULL DEFAULT 0, first_seen REAL, last_seen REAL,
    PRIMARY KEY (player_key, session_id));
CREATE TABLE learned_aliases (heard_key TEXT NOT NULL, heard_text TEXT NOT NULL, canonical_key TEXT NOT NULL,
    canonical_name TEXT NOT NULL, confidence REAL NOT NULL DEFAULT 0, evidence_count INTEGER NOT NULL DEFAULT 0,
    first_seen REAL, last_seen REAL, active INTEGER NOT NULL DEFAULT 0, reasons_json TEXT, last_session_uuid TEXT,
    PRIMARY KEY (heard_key, canonical_key));
INSERT INTO meta VALUES ('device_id', 'old-device');
INSERT INTO sessions (imported_at, log_path, start_offset, end_offset) VALUES (100.0, '/logs/WoWChatLog.txt', 0, 50);
INSERT INTO sessions (imported_at, log_path, start_offset, end_offset) VALUES (200.0, '/logs/WoWChatLog.txt', 50, 90);
INSERT INTO players VALUES ('arlen', 'Arlen', 10.0, 20.0, 0);
INSERT INTO player_sessions (player_key, session_id, whisper_in) VALUES ('arlen', 1, 3);
INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name) VALUES ('arlan', 'arlan', 'arlen', 'Arlen');
)sql";

void write_old_file(const fs::path& file) {
    Connection c(file);
    c.exec(OLD_LAYOUT);
}

std::string master(const fs::path& file) {
    Connection c(file);
    std::string out;
    auto st = c.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    while (st.step()) out += st.get_text("type") + "|" + st.get_text("name") + "|" + st.get_text("sql") + "\n";
    return out;
}

std::vector<std::string> columns(const fs::path& file, const char* table) {
    Connection c(file);
    return c.table_columns(table);
}

Event ev(const std::string& name, const std::string& kind, double when, bool own = false) {
    Event e;
    e.name = name;
    e.kind = kind;
    e.when = when;
    e.own = own;
    return e;
}

}  // namespace

TEST(SocialDB, OlderFileIsBroughtUpToDateOnceAndKeepsItsRows) {
    test::TempDir dir;
    const fs::path file = dir / "social_context.sqlite3";
    write_old_file(file);
    { SocialContextDB db(file); }
    using V = std::vector<std::string>;
    EXPECT_EQ(columns(file, "sessions"),
              (V{"id", "imported_at", "log_path", "start_offset", "end_offset", "session_uuid", "device_id", "process_pid",
                 "process_start_ticks", "started_at", "ended_at", "source", "completed"}));
    const auto ps = columns(file, "player_sessions");
    EXPECT_EQ(V(ps.end() - 3, ps.end()), (V{"direct_name_entry", "own_name_reference", "party_join"}));
    const auto la = columns(file, "learned_aliases");
    EXPECT_EQ(V(la.end() - 3, la.end()), (V{"opportunity_age", "penalized_at", "unlearned_at"}));
    EXPECT_EQ(columns(file, "adaptive_mappings").back(), "unlearned_at");
    for (const char* t : {"mapping_flags", "correction_uses", "vocab_fixes", "player_relationships",
                          "journal_signals_applied", "adaptive_evidence"})
        EXPECT_FALSE(columns(file, t).empty()) << t;
    EXPECT_TRUE(columns(file, "target_uses").empty());

    Connection c(file);
    EXPECT_EQ(std::get<std::string>(*c.scalar("PRAGMA journal_mode")), "wal");
    auto st = c.query("SELECT source, completed FROM sessions ORDER BY id");
    int rows = 0;
    while (st.step()) {
        EXPECT_EQ(st.get_text("source"), "legacy");
        EXPECT_EQ(st.get_int("completed"), 1);
        ++rows;
    }
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(std::get<long long>(*c.scalar("SELECT whisper_in FROM player_sessions")), 3);
    const std::string idx = std::get<std::string>(*c.scalar("SELECT sql FROM sqlite_master WHERE name = 'idx_sessions_uuid'"));
    EXPECT_NE(idx.find("UNIQUE"), std::string::npos);
    EXPECT_NE(idx.find("WHERE session_uuid IS NOT NULL"), std::string::npos);
    for (const char* name : {"idx_adaptive_target", "idx_adaptive_source", "idx_adaptive_evidence_mapping"})
        EXPECT_TRUE(c.scalar("SELECT 1 FROM sqlite_master WHERE name = ?", {std::string(name)})) << name;
    c.close();

    const std::string before = master(file);
    { SocialContextDB again(file); }
    EXPECT_EQ(master(file), before);
}

TEST(SocialDB, NewerFileWithExtraTablesAndColumnsOpensWithNothingDropped) {
    test::TempDir dir;
    const fs::path file = dir / "s.sqlite3";
    { SocialContextDB db(file); }
    {
        Connection c(file);
        c.exec("CREATE TABLE future (x TEXT); INSERT INTO future VALUES ('kept');"
               "ALTER TABLE players ADD COLUMN future_col TEXT;");
    }
    { SocialContextDB db(file); }
    Connection c(file);
    EXPECT_EQ(std::get<std::string>(*c.scalar("SELECT x FROM future")), "kept");
    EXPECT_EQ(c.table_columns("players").back(), "future_col");
}

TEST(SocialDB, NotADatabaseFailsClearlyAndIsLeftAsItWas) {
    test::TempDir dir;
    const fs::path file = dir / "s.sqlite3";
    std::string junk = "this is not a database, just some text\n";
    for (int i = 0; i < 200; ++i) junk += "more text that is not sqlite\n";
    write_file_atomic(file, junk);
    try {
        SocialContextDB db(file);
        FAIL();
    } catch (const sql::SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(file).value_or(""), junk);
}

TEST(SocialDB, FolderThatCannotBeMadeFailsConstruction) {
    test::TempDir dir;
    write_file_atomic(dir / "file", "x");
    try {
        SocialContextDB db(dir / "file" / "sub" / "s.sqlite3");
        FAIL();
    } catch (const sql::SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot make the folder"), std::string::npos) << e.what();
    }
}

TEST(SocialDB, ReadOnlyFolderFailsConstruction) {
    NIM_SKIP_ON_WINDOWS("a folder's read-only mode keeps nothing out on Windows");
    if (test::runs_as_root()) GTEST_SKIP() << "permissions do not bind root";
    test::TempDir dir;
    fs::create_directory(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(SocialContextDB(dir / "ro" / "sub" / "s.sqlite3"), sql::SqliteError);
    EXPECT_THROW(SocialContextDB(dir / "ro" / "s.sqlite3"), sql::SqliteError);
    fs::permissions(dir / "ro", fs::perms::owner_all);
}

TEST(SocialDB, SchemaStepCutShortAtAnyWriteLeavesOldOrNewLayout) {
    test::TempDir dir;
    const fs::path old_file = dir / "old.sqlite3";
    write_old_file(old_file);
    const std::string old_master = master(old_file);
    const fs::path ref = dir / "ref.sqlite3";
    fs::copy_file(old_file, ref);
    { SocialContextDB db(ref); }
    const std::string new_master = master(ref);

    const fs::path file = dir / "s.sqlite3";
    bool opened = false;
    int cuts = 0;
    for (int n = 1; n < 400 && !opened; ++n) {
        cuts = n - 1;
        for (const char* ext : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + ext);
        fs::copy_file(old_file, file);
        {
            test::FaultVfs vfs;
            vfs.fail_from(n);
            try {
                SocialContextDB db(file);
                opened = !vfs.failed();
            } catch (const sql::SqliteError&) {
            }
        }
        Connection c(file);
        EXPECT_EQ(std::get<std::string>(*c.scalar("PRAGMA integrity_check")), "ok") << "write " << n;
        c.close();
        const std::string now = master(file);
        EXPECT_TRUE(now == old_master || now == new_master) << "write " << n << "\n" << now;
        EXPECT_EQ(columns(file, "sessions").size() == 5 || columns(file, "sessions").size() == 13, true);
    }
    EXPECT_TRUE(opened);
    EXPECT_GT(cuts, 5);  // the step really was cut at several writes
    EXPECT_EQ(master(file), new_master);
}

TEST(SocialDB, SecondConnectionReadsBesideTheWriterAndSeesOnlyCommittedRows) {
    test::TempDir dir;
    const fs::path file = dir / "s.sqlite3";
    FakeClock clock;
    SocialContextDB db(file, clock);
    db.mark_own("Arlen");
    Connection reader(file, sql::OpenOptions{.read_only = true, .busy_timeout_s = 2.0});
    const long long sid = db._get_or_create_session("/l", 0, 10);
    db._bump(sid, ev("Brisa", "say", 5.0));  // left to the caller's commit
    const auto players = [&] { return std::get<long long>(*reader.scalar("SELECT COUNT(*) FROM players")); };
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(players(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));  // below its busy wait
    db.db->commit();
    EXPECT_EQ(players(), 2);
}

TEST(SocialDB, PlayerMergeRules) {
    test::TempDir dir;
    FakeClock clock(5000.0);
    SocialContextDB db(dir / "s.sqlite3", clock);
    const long long sid = db._get_or_create_session("/l", 0, 10);
    db._bump(sid, ev("Arlen", "say", 100.0, true));
    db._bump(sid, ev("arlen", "whisper_in", 50.0, false));  // earlier, not own: is_own stays
    db._bump(sid, ev("ARLEN", "no_such_kind", 300.0));      // player only, no count
    db.db->commit();
    auto st = db.db->query("SELECT * FROM players WHERE name_key = 'arlen'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text("display_name"), "ARLEN");
    EXPECT_EQ(st.get_double("first_seen"), 50.0);
    EXPECT_EQ(st.get_double("last_seen"), 300.0);
    EXPECT_EQ(st.get_int("is_own"), 1);
    auto ps = db.db->query("SELECT * FROM player_sessions WHERE player_key = 'arlen'");
    ASSERT_TRUE(ps.step());
    EXPECT_EQ(ps.get_int("say"), 1);
    EXPECT_EQ(ps.get_int("whisper_in"), 1);
    EXPECT_EQ(ps.get_double("first_seen"), 50.0);
    EXPECT_EQ(ps.get_double("last_seen"), 100.0);
    EXPECT_EQ(db.own_names(), (std::set<std::string, std::less<>>{"arlen"}));

    db.mark_own("  Arlen  ", false);  // only mark_own clears
    EXPECT_TRUE(db.own_names().empty());
    EXPECT_EQ(db.known_names().at("arlen"), "Arlen");
    db.mark_own("Straße");
    EXPECT_EQ(db.own_names().count("strasse"), 1u);

    // Seen times with a stored null: the first takes the event's, the last counts null as 0.
    db.db->run("UPDATE players SET first_seen = NULL, last_seen = NULL WHERE name_key = 'arlen'");
    db._ensure_player(ev("Arlen", "say", 70.0));
    auto again = db.db->query("SELECT first_seen, last_seen FROM players WHERE name_key = 'arlen'");
    ASSERT_TRUE(again.step());
    EXPECT_EQ(again.get_double("first_seen"), 70.0);
    EXPECT_EQ(again.get_double("last_seen"), 70.0);
}

TEST(SocialDB, FriendStateFollowsTheLatestLine) {
    test::TempDir dir;
    SocialContextDB db(dir / "s.sqlite3");
    const auto state = [&] {
        auto st = db.db->query("SELECT is_friend, changed_at FROM player_relationships");
        EXPECT_TRUE(st.step());
        return std::pair(st.get_int("is_friend"), st.get_double("changed_at"));
    };
    db._apply_friend_event(ev("Arlen", "friend_added", 100.0));
    db._apply_friend_event(ev("Arlen", "friend_removed", 90.0));  // older: ignored
    EXPECT_EQ(state(), std::pair(1LL, 100.0));
    db._apply_friend_event(ev("Arlen", "friend_removed", 100.0));  // same time: replaces
    EXPECT_EQ(state(), std::pair(0LL, 100.0));
    db._apply_friend_event(ev("Arlen", "friend_added", 150.0));
    EXPECT_EQ(state(), std::pair(1LL, 150.0));
    EXPECT_EQ(std::get<long long>(*db.db->scalar("SELECT COUNT(*) FROM player_sessions")), 0);
}

TEST(SocialDB, SessionsMergeBySessionId) {
    test::TempDir dir;
    FakeClock clock(1000.0);
    SocialContextDB db(dir / "s.sqlite3", clock);
    SessionFields f;
    f.session_uuid = "u-1";
    f.device_id = "dev";
    f.process_pid = 42;
    f.started_at = 900.0;
    f.source = "wow_process_flush";
    f.completed = false;
    const long long a = db._get_or_create_session("/a", 100, 200, f);
    clock.advance(10);
    SessionFields g;
    g.session_uuid = "u-1";
    g.device_id = "other";
    g.process_pid = 7;
    g.ended_at = 1010.0;
    g.source = "wow_process";
    const long long b = db._get_or_create_session("/b", 50, 150, g);
    EXPECT_EQ(a, b);
    auto st = db.db->query("SELECT * FROM sessions WHERE id = ?", {a});
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_double("imported_at"), 1010.0);
    EXPECT_EQ(st.get_text("log_path"), "/b");
    EXPECT_EQ(st.get_int("start_offset"), 50);
    EXPECT_EQ(st.get_int("end_offset"), 200);
    EXPECT_EQ(st.get_text("device_id"), "dev");
    EXPECT_EQ(st.get_int("process_pid"), 42);
    EXPECT_EQ(st.get_double("started_at"), 900.0);
    EXPECT_EQ(st.get_double("ended_at"), 1010.0);
    EXPECT_EQ(st.get_text("source"), "wow_process");
    EXPECT_EQ(st.get_int("completed"), 1);
    // Without a session id every import is a row of its own; a second row with the same id cannot exist.
    EXPECT_NE(db._get_or_create_session("/c", 0, 1), db._get_or_create_session("/c", 0, 1));
    EXPECT_THROW(db.db->run("INSERT INTO sessions (imported_at, log_path, start_offset, end_offset, session_uuid) "
                            "VALUES (1, 'x', 0, 0, 'u-1')"),
                 sql::SqliteError);
}

TEST(SocialDB, DeviceIdIsMadeOnceAndMetaIsUpserted) {
    test::TempDir dir;
    const fs::path file = dir / "s.sqlite3";
    std::string id;
    {
        SocialContextDB db(file);
        id = db.get_or_create_device_id();
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(db.get_or_create_device_id(), id);
        db.set_meta("k", "1");
        db.set_meta("k", "2");
        EXPECT_EQ(db.get_meta("k", "x"), "2");
        EXPECT_EQ(db.get_meta("missing", "x"), "x");
        db.db->commit();
    }
    SocialContextDB db(file);
    EXPECT_EQ(db.get_or_create_device_id(), id);
    EXPECT_EQ(db.get_meta("k"), "2");
}

TEST(SocialDB, FailedOperationLeavesNothingForALaterCommit) {
    test::TempDir dir;
    SocialContextDB db(dir / "s.sqlite3");
    db.set_meta("kept", "1");
    // A session id that does not exist breaks the foreign key after the player was written.
    EXPECT_THROW(db._bump(999, ev("Ghost", "say", 1.0)), sql::SqliteError);
    db.db->commit();
    EXPECT_EQ(db.get_meta("kept"), "1");
    EXPECT_TRUE(db.known_names().empty());
}

TEST(SocialDB, EmoteCommandMappingsMerge) {
    test::TempDir dir;
    SocialContextDB db(dir / "s.sqlite3");
    const auto add = [&](const std::string& id, const std::string& type, const std::string& src, const std::string& tk,
                         const std::string& tt, double conf, const std::string& status) {
        db.db->run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                   "target_text, confidence, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {id, type, src, src, tk, tt, conf, status});
    };
    add("m1", "command", "dants", "/dance", "/dance", 0.7, "candidate");  // no twin: changed in place
    add("m2", "command", "weave", "/wave", "/wave", 0.99, "active");      // twin below
    add("m3", "emote_action", "weave", "wave", "wave", 0.6, "candidate");
    add("m4", "command", "copy that", "ctrl+c", "CTRL+C", 0.9, "active");  // no emote: untouched
    db.db->run("INSERT INTO mapping_flags VALUES ('command', 'weave', '/wave', 'pinned', 'weave', '/wave', 1.0)");
    db.db->commit();
    db.merge_emote_command_mappings();
    auto st = db.db->query("SELECT mapping_id, correction_type, target_key, target_text, confidence, status "
                           "FROM adaptive_mappings ORDER BY mapping_id");
    std::vector<std::string> rows;
    while (st.step())
        rows.push_back(st.get_text("mapping_id") + " " + st.get_text("correction_type") + " " + st.get_text("target_key") +
                       " " + st.get_text("target_text") + " " + format_float(st.get_double("confidence")) + " " +
                       st.get_text("status"));
    EXPECT_EQ(rows, (std::vector<std::string>{"m1 emote_action dance dance 0.7 candidate",
                                              "m3 emote_action wave wave 0.99 active",
                                              "m4 command ctrl+c CTRL+C 0.9 active"}));
    auto fl = db.db->query("SELECT kind, target_key, target_text FROM mapping_flags");
    ASSERT_TRUE(fl.step());
    EXPECT_EQ(fl.get_text("kind") + " " + fl.get_text("target_key") + " " + fl.get_text("target_text"),
              "emote_action wave wave");
    EXPECT_FALSE(fl.step());
    EXPECT_FALSE(db.db->in_transaction());
}
