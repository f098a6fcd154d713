// Delete my data on a real learning database file in WAL mode, with its backups, outbox
// and decision log in a temporary settings folder.
#include "nim_delete_data.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace nim;
using namespace nim::privacy;
using nim::test::TempDir;

namespace {

// The tables as the learning database has them, trimmed to what a deletion touches.
const char* const SCHEMA = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE sessions (id INTEGER PRIMARY KEY, log_path TEXT);
CREATE TABLE players (name_key TEXT PRIMARY KEY, display_name TEXT);
CREATE TABLE player_sessions (player_key TEXT, session_id INTEGER);
CREATE TABLE player_relationships (player_key TEXT PRIMARY KEY, is_friend INTEGER);
CREATE TABLE learned_aliases (heard_text TEXT, canonical_name TEXT);
CREATE TABLE adaptive_mappings (source_text TEXT, target_text TEXT);
CREATE TABLE adaptive_evidence (source_text TEXT);
CREATE TABLE mapping_flags (kind TEXT, source_text TEXT);
CREATE TABLE correction_uses (kind TEXT, source_text TEXT);
CREATE TABLE vocab_fixes (heard TEXT, target TEXT);
)sql";

std::string marker(const std::string& word, int i) { return word + std::to_string(i) + std::string(40, 'x'); }

struct DeleteTest : ::testing::Test {
    TempDir dir;
    LogCapture logs;
    fs::path db_file = dir / "social_context.sqlite3";
    fs::path backups = dir / "backups";
    fs::path outbox = dir / "reports" / "outbox";
    fs::path decisions_file = dir / "reports" / "decisions.jsonl";

    // Rows whose texts name the part they belong to: "Zorname", "Zorplayer", "Zorword".
    void make_db(int rows = 50, bool target_uses = false) {
        sql::Connection db(db_file);
        db.exec("PRAGMA journal_mode=WAL");
        db.exec(SCHEMA);
        if (target_uses) db.exec("CREATE TABLE target_uses (correction_type TEXT, target_key TEXT, uses INTEGER)");
        db.begin();
        for (int i = 0; i < rows; ++i) {
            const std::string n = marker("Zorname", i), p = marker("Zorplayer", i), w = marker("Zorword", i);
            db.run("INSERT INTO learned_aliases VALUES (?, ?)", {n, p});
            db.run("INSERT INTO mapping_flags VALUES ('name', ?)", {n});
            db.run("INSERT INTO correction_uses VALUES ('name', ?)", {n});
            db.run("INSERT INTO players VALUES (?, ?)", {p, p});
            db.run("INSERT INTO player_sessions VALUES (?, ?)", {p, static_cast<long long>(i)});
            db.run("INSERT INTO player_relationships VALUES (?, 1)", {p});
            db.run("INSERT INTO sessions (log_path) VALUES (?)", {p});
            db.run("INSERT INTO adaptive_mappings VALUES (?, ?)", {w, w});
            db.run("INSERT INTO adaptive_evidence VALUES (?)", {w});
            db.run("INSERT INTO mapping_flags VALUES ('vocab', ?)", {w});
            db.run("INSERT INTO correction_uses VALUES ('command', ?)", {w});
            if (target_uses) db.run("INSERT INTO target_uses VALUES ('command', ?, 1)", {w});
        }
        db.run("INSERT INTO vocab_fixes VALUES ('kept fix', 'Kept')");
        db.run("INSERT INTO meta VALUES ('log_offset', '1234')");
        db.commit();
        // A reader and the writer leave rows in the log, as a running app does.
        db.run("UPDATE players SET display_name = display_name || '!'");
    }
    long long count(const std::string& sql) {
        sql::Connection db(db_file);
        return std::get<long long>(*db.scalar(sql));
    }
    std::string file_bytes(const fs::path& p) { return read_file(p).value_or(""); }
    bool bytes_hold(const std::string& word) {
        for (const fs::path& p : {db_file, fs::path(db_file.string() + "-wal")})
            if (file_bytes(p).find(word) != std::string::npos) return true;
        std::error_code ec;
        if (fs::is_directory(backups, ec))
            for (const auto& e : fs::recursive_directory_iterator(backups))
                if (e.is_regular_file() && file_bytes(e.path()).find(word) != std::string::npos) return true;
        return false;
    }
    void make_side_files() {
        fs::create_directories(backups / "social-before-review-folder.sqlite3");
        write_file_atomic(backups / "social-before-review-20260101-000000.sqlite3", "Zorname0 copy");
        write_file_atomic(backups / "social-before-review-20260101-000000.sqlite3-wal", "Zorplayer0 copy");
        write_file_atomic(backups / "notes.txt", "kept");
        fs::create_directories(outbox / "keep-folder");
        write_file_atomic(outbox / "keep-folder" / "inner.json", "{}");
        write_file_atomic(outbox / "r1.json", "{}");
        write_file_atomic(outbox / "r1.json.tmp", "{}");
        write_file_atomic(dir / "reports" / "report_ids.json", "[]");
        write_file_atomic(decisions_file, "{}\n");
    }
    DeleteMyDataPaths paths(double busy = DELETE_FILE_BUSY_SECONDS) {
        return DeleteMyDataPaths{db_file, outbox, decisions_file, busy, DELETE_SERVICE_WAIT_SECONDS};
    }
};

TEST(CleanParts, KnownPartsOnceInTheirOrder) {
    using V = std::vector<std::string>;
    const std::pair<V, V> cases[] = {
        {{"words", "names", "names", "bogus"}, {"names", "words"}},
        {{}, {}},
        {{"NAMES", "reports ", ""}, {}},
        {{"reports", "players", "words", "names"}, {"names", "players", "words", "reports"}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_parts(in), want);
}

// Names alone keeps every other kind's flags and every player; then the rest goes, and no
// byte of a deleted row stays in the file, its write-ahead log or the backups.
TEST_F(DeleteTest, FileRoadLeavesNoBytesBehind) {
    make_db(50, false);  // an older database without target_uses
    make_side_files();
    ASSERT_TRUE(bytes_hold("Zorname"));
    ASSERT_TRUE(bytes_hold("Zorword"));
    EXPECT_EQ(delete_my_data({"names"}, nullptr, paths()), (delete_result{true, {"names"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM learned_aliases"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mapping_flags"), 50);
    EXPECT_EQ(count("SELECT COUNT(*) FROM players"), 50);
    EXPECT_FALSE(bytes_hold("Zorname"));
    EXPECT_TRUE(fs::exists(backups / "notes.txt"));
    EXPECT_TRUE(fs::exists(outbox / "r1.json"));  // reports not ticked

    const delete_result r = delete_my_data({"words", "players", "reports", "players", "bogus"}, nullptr, paths());
    EXPECT_EQ(r, (delete_result{true, {"players", "words", "reports"}}));
    EXPECT_TRUE(logs.has_line("Delete my data: players, words, reports (done)"));
    for (const char* word : {"Zorname", "Zorplayer", "Zorword"}) EXPECT_FALSE(bytes_hold(word)) << word;
    EXPECT_EQ(count("SELECT COUNT(*) FROM vocab_fixes"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mapping_flags"), 0);
    EXPECT_TRUE(fs::exists(backups / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(backups / "social-before-review-folder.sqlite3"));
    EXPECT_FALSE(fs::exists(outbox / "r1.json"));
    EXPECT_FALSE(fs::exists(outbox / "r1.json.tmp"));
    EXPECT_TRUE(fs::exists(outbox / "keep-folder" / "inner.json"));
    EXPECT_FALSE(fs::exists(dir / "reports" / "report_ids.json"));
    EXPECT_FALSE(fs::exists(decisions_file));
}

TEST_F(DeleteTest, CountsPerPartAndMissingTables) {
    make_db(7, true);
    sql::Connection db(db_file);
    const DeletedCounts got = delete_from_db(db, {"words", "names", "reports"});
    EXPECT_EQ(got, (DeletedCounts{{"names", 21}, {"words", 35}}));
    db.exec("DROP TABLE target_uses");
    EXPECT_EQ(delete_from_db(db, {"words"}), (DeletedCounts{{"words", 0}}));
    EXPECT_TRUE(delete_from_db(db, {"reports"}).empty());
}

TEST_F(DeleteTest, NothingTickedOrNoDatabase) {
    make_side_files();
    EXPECT_EQ(delete_my_data({}, nullptr, paths()), (delete_result{true, {}}));
    EXPECT_TRUE(logs.has_line("Delete my data: nothing ticked (done)"));
    EXPECT_TRUE(fs::exists(backups / "social-before-review-20260101-000000.sqlite3"));
    // No database file: the parts count as done, the backups still go, nothing is created.
    EXPECT_EQ(delete_my_data({"words"}, nullptr, paths()), (delete_result{true, {"words"}}));
    EXPECT_FALSE(fs::exists(db_file));
    EXPECT_FALSE(fs::exists(backups / "social-before-review-20260101-000000.sqlite3"));
    EXPECT_FALSE(fs::exists(backups / "social-before-review-20260101-000000.sqlite3-wal"));
    EXPECT_TRUE(fs::exists(backups / "notes.txt"));
}

// Another writer holds the file past the busy time-out: the part fails with nothing of it
// deleted (backups included), while the ticked report history still goes.
TEST_F(DeleteTest, LockedDatabaseFailsWithNothingDeleted) {
    make_db(5);
    make_side_files();
    sql::Connection other(db_file);
    other.exec("BEGIN IMMEDIATE");
    other.run("INSERT INTO meta VALUES ('held', '1')");
    const delete_result r = delete_my_data({"names", "reports"}, nullptr, paths(0.3));
    EXPECT_EQ(r, (delete_result{false, {}}));
    EXPECT_TRUE(logs.contains("Delete my data: database part failed: "));
    EXPECT_TRUE(logs.has_line("Delete my data: names, reports (not all done)"));
    other.commit();
    EXPECT_EQ(count("SELECT COUNT(*) FROM learned_aliases"), 5);
    EXPECT_TRUE(fs::exists(backups / "social-before-review-20260101-000000.sqlite3"));
    EXPECT_FALSE(fs::exists(outbox / "r1.json"));
}

// A deletion killed part way leaves every ticked part or none of them.
TEST_F(DeleteTest, KilledDeletionIsAllOrNothing) {
    NIM_SKIP_ON_WINDOWS("the deletion runs in a forked copy of the process, and Windows has no fork");
    make_db(4000);
    const std::string original = file_bytes(db_file);
    const std::string original_wal = file_bytes(fs::path(db_file.string() + "-wal"));
    int all = 0, none = 0;
    for (int delay_us : {0, 500, 2000, 5000, 10000, 20000, 40000, 80000}) {
        write_file_atomic(db_file, original);
        write_file_atomic(fs::path(db_file.string() + "-wal"), original_wal);
        std::error_code ec;
        fs::remove(fs::path(db_file.string() + "-shm"), ec);
        test::run_killed_after([&] { delete_db_file_parts(db_file, {"names", "players", "words"}); },
                               std::chrono::microseconds(delay_us));
        const long long aliases = count("SELECT COUNT(*) FROM learned_aliases");
        const long long players = count("SELECT COUNT(*) FROM players");
        const long long words = count("SELECT COUNT(*) FROM adaptive_mappings");
        SCOPED_TRACE(delay_us);
        EXPECT_TRUE((aliases == 0 && players == 0 && words == 0) || (aliases == 4000 && players == 4000 && words == 4000));
        (aliases == 0 ? all : none) += 1;
        sql::Connection check(db_file);
        auto st = check.query("PRAGMA integrity_check");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text("integrity_check"), "ok");
    }
    EXPECT_EQ(all + none, 8);
}

}  // namespace
