#include "nim_random.hpp"
#include "nim_sqlite.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace nim;
using namespace nim::sql;

namespace {

long long count_rows(Connection& c) { return std::get<long long>(*c.scalar("SELECT COUNT(*) FROM t")); }

}  // namespace

TEST(Sqlite, ValuesAreBoundNeverPasted) {
    test::TempDir dir;
    Connection c(dir / "a.sqlite3");
    c.exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, d REAL, z TEXT)");
    const std::string hostile = "x'); DROP TABLE t; --";
    c.run("INSERT INTO t (k, n, d, z) VALUES (?, ?, ?, ?)", {hostile, 42LL, 1.5, nullptr});
    auto st = c.query("SELECT * FROM t WHERE k = ?", {hostile});
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text("k"), hostile);
    EXPECT_EQ(st.get_int("n"), 42);
    EXPECT_DOUBLE_EQ(st.get_double("d"), 1.5);
    EXPECT_FALSE(st.opt_text("z").has_value());
    EXPECT_THROW(st.get_int("missing"), SqliteError);
    EXPECT_EQ(c.table_columns("t"), (std::vector<std::string>{"k", "n", "d", "z"}));
    EXPECT_TRUE(c.table_columns("nothing").empty());
    EXPECT_THROW(c.run("INSERT INTO t (k) VALUES (?)", {}), SqliteError);  // a value missing
}

TEST(Sqlite, ErrorsCarrySqlitesMessage) {
    test::TempDir dir;
    Connection c(dir / "a.sqlite3");
    c.exec("CREATE TABLE t (k TEXT PRIMARY KEY)");
    c.run("INSERT INTO t VALUES (?)", {std::string("a")});
    try {
        c.run("INSERT INTO t VALUES (?)", {std::string("a")});
        FAIL();
    } catch (const SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
    }
    EXPECT_THROW(Connection(dir / "missing" / "x.sqlite3"), SqliteError);
    EXPECT_THROW(Connection(dir / "none.sqlite3", OpenOptions{.read_only = true}), SqliteError);
}

TEST(Sqlite, WriteScopeUndoesOnlyTheFailedOperation) {
    test::TempDir dir;
    Connection c(dir / "a.sqlite3");
    c.exec("CREATE TABLE t (k TEXT PRIMARY KEY)");
    {
        WriteScope first(c);
        c.run("INSERT INTO t VALUES ('a')");
        first.done(false);  // left to the caller's commit
    }
    EXPECT_TRUE(c.in_transaction());
    try {
        WriteScope failing(c);
        c.run("INSERT INTO t VALUES ('b')");
        c.run("INSERT INTO t VALUES ('a')");  // fails halfway
        failing.done(true);
    } catch (const SqliteError&) {
    }
    c.commit();
    EXPECT_EQ(count_rows(c), 1);  // 'a' kept, 'b' gone with its operation
    try {
        WriteScope alone(c);
        c.run("INSERT INTO t VALUES ('c')");
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count_rows(c), 1);
}

TEST(Sqlite, ReadOnlyOpenAndBackup) {
    test::TempDir dir;
    {
        Connection c(dir / "a.sqlite3");
        c.exec("CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('a')");
    }
    Connection ro(dir / "a.sqlite3", OpenOptions{.read_only = true});
    EXPECT_THROW(ro.run("INSERT INTO t VALUES ('b')"), SqliteError);
    Connection copy(dir / "b.sqlite3");
    ro.backup_to(copy);
    EXPECT_EQ(count_rows(copy), 1);
}

TEST(Sqlite, Uuid4IsCanonicalAndRandom) {
    const auto canonical = [](const std::string& u) {
        if (u.size() != 36 || u[14] != '4' || std::string("89ab").find(u[19]) == std::string::npos) return false;
        for (std::size_t i = 0; i < u.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (u[i] == '-')) return false;
            if (!dash && std::string("0123456789abcdef").find(u[i]) == std::string::npos) return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string u = uuid4();
        EXPECT_TRUE(canonical(u)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Sqlite, ReadOnlyUriKeepsOddFolderNamesAndNeverWrites) {
    test::TempDir dir;
    // '?' cannot stand in a Windows file name; the others can.
#ifdef _WIN32
    const fs::path folder = dir / "odd #% n\xc3\xa4me";
#else
    const fs::path folder = dir / "odd ?#% n\xc3\xa4me";
#endif
    fs::create_directories(folder);
#ifdef _WIN32
    // A drive path keeps its drive after the URI's slash; SQLite drops that slash again.
    EXPECT_EQ(file_uri("C:\\a b\\c?d#e%f", "mode=ro"), "file:/C:/a%20b/c%3Fd%23e%25f?mode=ro");
#else
    EXPECT_EQ(file_uri("/a b/c?d#e%f", "mode=ro"), "file:/a%20b/c%3Fd%23e%25f?mode=ro");
#endif
    {
        Connection w(folder / "a.sqlite3");
        w.exec("PRAGMA journal_mode=WAL");
        w.exec("CREATE TABLE t (k TEXT)");
        w.run("INSERT INTO t VALUES (?)", {std::string("a")});
        Connection r(folder / "a.sqlite3", {.read_only = true, .uri = true});
        EXPECT_EQ(count_rows(r), 1);
        w.run("INSERT INTO t VALUES (?)", {std::string("b")});  // a writer beside the reader
        EXPECT_EQ(count_rows(r), 2);
        EXPECT_THROW(r.run("INSERT INTO t VALUES (?)", {std::string("c")}), SqliteError);
    }
    // A missing database is not made, and nothing lands beside the odd name.
    EXPECT_THROW(Connection(folder / "none.sqlite3", {.read_only = true, .uri = true}), SqliteError);
    EXPECT_FALSE(fs::exists(folder / "none.sqlite3"));
    EXPECT_FALSE(fs::exists(dir / "odd "));
}
