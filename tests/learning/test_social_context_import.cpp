// The command-line importer run as a real process on a real chat log in a temporary folder.
#include "nim_files.hpp"
#include "nim_process.hpp"
#include "nim_sqlite.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace nim;

namespace {

struct ProgramRun {
    int code = -1;
    std::string out, err;
};

struct ImporterTest : ::testing::Test {
    test::TempDir dir;
    fs::path program = test::program_path("social_context_import");
    fs::path db = dir / "social.sqlite3";
    fs::path log = dir / "WoWChatLog.txt";

    void SetUp() override {
        if (!fs::exists(program)) GTEST_SKIP() << "social_context_import not built";
        std::ofstream(log, std::ios::binary) << "4/12 20:00:00.000  Brisa says: hello there\n"
                                                "4/12 20:00:01.000  Brisa whispers: hi\n"
                                                "4/12 20:00:02.000  To Brisa: hey\n"
                                                "4/12 20:00:03.000  Cato yells: over here\n";
    }
    // The home folder (HOME, USERPROFILE on Windows) is an empty one, so no chat log is found by itself.
    ProgramRun run(const std::vector<std::string>& args) {
        fs::create_directories(dir / "home");
        ProcessOptions o;
        o.argv = {program.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.utf8_output = true;
        o.env = current_environment();
        env_set(*o.env, "HOME", (dir / "home").string());
        env_set(*o.env, "USERPROFILE", (dir / "home").string());
        const ProcessResult result = run_process(o, "", 120.0);
        ProgramRun r;
        r.code = result.timed_out || result.exit_code < 0 ? -1 : result.exit_code;
        r.out = test::text_lines(result.out);
        r.err = test::text_lines(result.err);
        return r;
    }
};

TEST_F(ImporterTest, ImportsOnceAndRanks) {
    const ProgramRun first = run({"--db", db.string(), "--log", log.string(), "--mark-own", "Zedwin", "--corrections"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    const std::string head = "Marked own character: Zedwin\nLog: " + log.string() +
                             "\nImported bytes: " + std::to_string(fs::file_size(log)) +
                             "\nParsed social events: 4\nImport batch/session: 1\n\nTop social-context names:\n";
    EXPECT_EQ(first.out.substr(0, head.size()), head);
    EXPECT_NE(first.out.find("\n 1. Brisa                       "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("  w-out=1, w-in=1, w\u2194=1, say=1\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(" OWN  "), std::string::npos);
    EXPECT_NE(first.out.find("yell=1"), std::string::npos);
    EXPECT_NE(first.out.find("\nLearned name-correction candidates:\n  (none)\n\nAdaptive correction candidates:\n  (none)\n"),
              std::string::npos);

    const ProgramRun second = run({"--db", db.string(), "--log", log.string(), "--top", "1"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.out.find("Imported bytes: 0\nParsed social events: 0\n\nTop social-context names:\n 1. "),
              std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("Import batch/session"), std::string::npos);
    EXPECT_EQ(second.out.find(" 2. "), std::string::npos);

    sql::Connection c(db);
    EXPECT_EQ(std::get<std::string>(*c.scalar("PRAGMA journal_mode")), "wal");
}

TEST_F(ImporterTest, MissingLogAndBadValues) {
    ProgramRun r = run({"--db", db.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "WoWChatLog.txt not found; pass --log PATH\n");
    r = run({"--db", db.string(), "--no-import"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "\nTop social-context names:\n");

    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const fs::path binary = dir / "binary.bin";
    std::ofstream(binary, std::ios::binary) << std::string("\0\xff\xfe\n\x01 says: x\n", 12);
    const Case cases[] = {
        {{"--top", "x"}, 2},
        {{"--top", "-1"}, 2},
        {{"--top", "99999999999999999999999"}, 2},
        {{"--top"}, 2},
        {{"--bogus"}, 2},
        {{"--db", db.string(), "--top", "0", "--no-import"}, 0},
        {{"--db", db.string(), "--top", "1000000000", "--no-import"}, 0},
        {{"--db", db.string(), "--log", dir.path().string()}, 1},
        {{"--db", db.string(), "--log", (dir / "nothing.txt").string()}, 1},
        {{"--db", db.string(), "--log", binary.string()}, 0},
        {{"--db", (binary / "s.sqlite3").string(), "--no-import"}, 1},  // its folder cannot be made
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == 2) {
            EXPECT_NE(r.err.find("social_context_import: error: "), std::string::npos);
        }
        if (c.code != 0) {
            EXPECT_NE(r.err, "");
        }
    }
}

}  // namespace
