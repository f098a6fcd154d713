/*
 * Imports chat logs and session journals into a real SQLite file in a temporary directory and
 * checks what is stored. A typical test writes lines through the fixture, calls run, then compares
 * the returned import_result with the tables, which the helpers read over a connection of their
 * own. The log, the stored read position and the player rows carry over from one run to the next
 * within a test. The order of writes and runs is therefore part of what is tested. The last tests
 * cover failed, large and killed imports, where counts and read position must move together.
 */
#include "nim_sqlite.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

using namespace nim;
using nim::sql::Connection;

namespace {

struct ImportTest : ::testing::Test {
    test::TempDir dir;
    FakeClock clock;
    fs::path log = dir / "WoWChatLog.txt";
    fs::path journal = dir / "ptt-s1.jsonl";
    // Declared after dir and clock because its initializer uses both. Members are destroyed in
    // reverse order, so the database goes before its directory.
    std::unique_ptr<SocialContextDB> db = std::make_unique<SocialContextDB>(dir / "social.sqlite3", clock);

    // Epoch seconds of a stamp of the log's day.
    double at(const std::string& hms) { return *parse_timestamp("4/12 " + hms, std::nullopt, clock); }

    // Binary mode keeps CR, LF and invalid bytes exactly as given. The temporary stream closes at
    // the end of the statement, so the bytes are in the file before the next import.
    void append(const std::string& text) {
        std::ofstream(log, std::ios::binary | std::ios::app) << text;
    }
    void line(const std::string& hms, const std::string& body) { append("4/12 " + hms + "  " + body + "\n"); }
    void journal_line(const Json& entry) {
        std::ofstream(journal, std::ios::binary | std::ios::app) << dump_json(entry) << "\n";
    }

    // Sums over all sessions of the player, and COALESCE makes a player without rows 0 instead of
    // NULL. The column goes into the SQL text as it is, so it must be a real column name; the
    // player is the lower-case key.
    long long count(const std::string& player, const std::string& column) {
        Connection c(dir / "social.sqlite3");
        auto v = c.scalar("SELECT COALESCE(SUM(" + column + "), 0) FROM player_sessions WHERE player_key = ?",
                          {player});
        return std::get<long long>(*v);
    }
    double adjacency(const std::string& player) {
        Connection c(dir / "social.sqlite3");
        auto v = c.scalar("SELECT COALESCE(SUM(adjacency_points), 0.0) FROM player_sessions WHERE player_key = ?",
                          {player});
        // SQLite's SUM gives an integer when all its inputs are integers, so both types are
        // accepted.
        return std::holds_alternative<double>(*v) ? std::get<double>(*v) : double(std::get<long long>(*v));
    }
    // Fills in the fixture's journal path unless the test set one. The file need not exist: many
    // tests never write it.
    import_result run(ImportOptions o = {}) {
        if (!o.journal_path) o.journal_path = journal;
        return db->import_new(log, o);
    }
};

TEST_F(ImportTest, CountsLinesOnceAndKeepsTheReadPosition) {
    line("20:00:00.000", "Brisa says: hello");
    line("20:00:01.000", "Brisa whispers: hi");
    line("20:00:02.000", "Dagna added to friends.");
    append("junk that is no chat line\n");
    auto r = run();
    // Four lines but three events: the junk line gives none, yet its bytes count as read, so the
    // offset still reaches the end of the file.
    EXPECT_EQ(r.events, 3);
    EXPECT_EQ(r.bytes, static_cast<long long>(fs::file_size(log)));
    EXPECT_EQ(r.offset, r.bytes);
    ASSERT_TRUE(r.session_id);
    EXPECT_EQ(count("brisa", "say"), 1);
    EXPECT_EQ(count("brisa", "whisper_in"), 1);
    EXPECT_TRUE(db->get_meta("log::" + fs::canonical(log).string() + "::inode"));

    // Nothing new and no journal: nothing is written, no session.
    auto again = run();
    EXPECT_FALSE(again.session_id);
    EXPECT_EQ(again.offset, r.offset);
    EXPECT_EQ(again.bytes, 0);
    EXPECT_EQ(count("brisa", "say"), 1);

    line("20:00:03.000", "Brisa says: more");
    auto third = run();
    // One event, not four: reading resumes at the stored offset, and the new count adds to the old
    // one.
    EXPECT_EQ(third.events, 1);
    EXPECT_EQ(count("brisa", "say"), 2);
    Connection c(dir / "social.sqlite3");
    EXPECT_EQ(std::get<long long>(*c.scalar("SELECT is_friend FROM player_relationships WHERE player_key = 'dagna'")),
              1);
}

TEST_F(ImportTest, ReadPositionFollowsReplacedCutAndRewrittenLogs) {
    line("20:00:00.000", "Brisa says: one");
    line("20:00:01.000", "Brisa says: two");
    run();
    ASSERT_EQ(count("brisa", "say"), 2);

    // Cut shorter: read from the first byte.
    fs::resize_file(log, 0);
    // The log is now 32 bytes and the stored offset is 70 (two lines of 35), so the size alone
    // shows that the log was cut.
    line("20:01:00.000", "Cato says: a");
    EXPECT_EQ(run().events, 1);
    EXPECT_EQ(count("cato", "say"), 1);

    // Rewritten in place past the offset (same file): only the bytes past the offset count.
    const auto size = fs::file_size(log);
    {
        std::fstream f(log, std::ios::binary | std::ios::in | std::ios::out);
        // Opening for both reading and writing neither truncates nor replaces the file, so its
        // identity and length stay the same.
        f << "XXXX";  // overwrites the read part
    }
    line("20:01:01.000", "Cato says: b");
    auto r = run();
    EXPECT_EQ(r.events, 1);
    // Offset minus bytes is where this read began: at the old end of the file, not at zero.
    EXPECT_EQ(r.offset - r.bytes, static_cast<long long>(size));
    EXPECT_EQ(count("cato", "say"), 2);

    // Replaced (a new file) with more bytes than the offset: read from the first byte.
    {
        std::ofstream out(dir / "fresh.txt", std::ios::binary);
        // Five lines of 49 bytes make 245, more than the stored offset of 64, so size can't reveal
        // the swap. Writing under another name while the old log exists gives the new file an
        // inode of its own.
        for (int i = 0; i < 5; ++i) out << "4/12 20:02:0" << i << ".000  Dagna says: longer lines here\n";
    }
    fs::rename(dir / "fresh.txt", log);  // a new file under the old name
    EXPECT_EQ(run().events, 5);
    EXPECT_EQ(count("dagna", "say"), 5);
}

TEST_F(ImportTest, UnfinishedLastLineWaitsAndLineEndsOfEveryKindSplit) {
    // The first line ends in CRLF, the second in a lone CR, and the third is broken off inside the
    // name.
    append("4/12 20:00:00.000  Brisa says: one\r\n4/12 20:00:01.000  Brisa says: two\r4/12 20:00:02.000  Bri");
    auto r = run();
    EXPECT_EQ(r.events, 2);
    EXPECT_LT(r.offset, static_cast<long long>(fs::file_size(log)));
    append("sa says: three");
    EXPECT_EQ(run().bytes, 0);  // still no line end
    append("\n");
    // The third line was written in three pieces but gives one event, because the offset had
    // stayed at its start.
    EXPECT_EQ(run().events, 1);
    EXPECT_EQ(count("brisa", "say"), 3);
    // Every Unicode line boundary splits, as py_splitlines does.
    append("4/12 20:00:04.000  Cato says: a\v4/12 20:00:05.000  Cato says: b\x1e" "4/12 20:00:06.000  Cato says: c"
           "\xe2\x80\xa8" "4/12 20:00:07.000  Cato says: d\xc2\x85" "4/12 20:00:08.000  Cato says: e\n");
    // Vertical tab, 0x1E, U+2028, U+0085 and LF each end one line, hence five events. The literals
    // are split so that the hex escape 1e doesn't swallow the 4 of the next date.
    EXPECT_EQ(run().events, 5);
    EXPECT_EQ(count("cato", "say"), 5);
    // Invalid bytes never fail the import.
    append("4/12 20:00:03.000  Brisa says: \xff\xfe\n");
    EXPECT_EQ(run().events, 1);
}

TEST_F(ImportTest, ACrLfSplitBetweenTwoImportsIsOneLineEnd) {
    append("4/12 20:00:00.000  Brisa says: one\r");
    auto r = run();
    // A CR at the very end may be the first half of a CRLF, so its line waits until another byte
    // follows.
    EXPECT_EQ(r.bytes, 0);
    EXPECT_FALSE(r.session_id);
    append("\n4/12 20:00:01.000  Brisa says: two\r");
    // The LF completes the first line, while the new CR at the end holds back the second in the
    // same way.
    EXPECT_EQ(run().events, 1);
    append("\n");
    EXPECT_EQ(run().events, 1);
    EXPECT_EQ(count("brisa", "say"), 2);
    Connection c(dir / "social.sqlite3");
    // every session row holds counts: none was made for a lone LF
    EXPECT_EQ(std::get<long long>(*c.scalar(
                  "SELECT COUNT(*) FROM sessions WHERE id NOT IN (SELECT session_id FROM player_sessions)")),
              0);
}

// The last line counts once its line break is written: the read position stays at the last
// line break, so a line WoW is still writing is never read cut in two.
TEST_F(ImportTest, ALastLineWithoutItsLineBreakWaitsForIt) {
    append("4/12 20:00:00.000  Brisa says: hello\n4/12 20:00:01.000  Cato says: later");
    // The finished line takes 37 bytes and the unfinished one 35. The expected offsets follow from
    // this: 37 while waiting, 73 once the LF is there.
    ASSERT_EQ(fs::file_size(log), 72u);
    // Run twice, because a waiting line must neither move the offset nor be counted however often
    // the import looks at it.
    for (int again = 0; again < 2; ++again) {
        const import_result r = run();
        EXPECT_EQ(r.offset, 37);
        EXPECT_EQ(count("cato", "say"), 0);
    }
    append("\n");
    const import_result r = run();
    EXPECT_EQ(r.events, 1);
    EXPECT_EQ(r.offset, 73);
    EXPECT_EQ(count("cato", "say"), 1);
}

// A NUL is a control character: in a name the line gives no player (no name WoW writes
// holds one), in a message it is only text.
TEST_F(ImportTest, ANulInANameGivesNothingAndInAMessageIsKept) {
    using namespace std::string_literals;
    // The s suffix builds a std::string of the full length; a plain literal would end at the NUL
    // and lose the line break too.
    append("4/12 20:00:00.000  Bri\0sa says: hi\n"s);
    append("4/12 20:00:01.000  Cato says: a\0b\n"s);
    append("4/12 20:00:02.000  To Da\0gna: hi\n"s);
    EXPECT_EQ(run().events, 1);
    EXPECT_EQ(count("cato", "say"), 1);
    Connection c(dir / "social.sqlite3");
    // Only Cato has a row: neither the bad sender nor the bad whisper target created a player.
    EXPECT_EQ(std::get<long long>(*c.scalar("SELECT COUNT(*) FROM players")), 1);
}

TEST_F(ImportTest, OwnCharactersComeOnlyFromJournalledSentLines) {
    line("20:00:00.000", "Arlen says: on my way!");
    line("20:00:30.000", "Hugo says: hand typed");
    line("20:00:40.000", "Hugo says: late one");
    line("20:00:41.000", "Arlen says: counted nothing");
    line("20:00:42.000", "To Arlen: to my alt");
    line("20:00:43.000", "Arlen added to friends.");
    // Sent 2 s after Arlen's logged line. The texts match although case and the exclamation mark
    // differ, so the speaker is taken as an own character.
    journal_line({{"event", "sent"}, {"session_uuid", "s1"}, {"time", at("20:00:02.000")}, {"channel", "say"},
                  {"message", "On my way"}});
    journal_line({{"event", "sent"}, {"session_uuid", "s1"}, {"time", at("20:00:51.000")}, {"channel", "say"},
                  {"message", "late one"}});  // 11 s away
    ImportOptions o;
    o.session_uuid = "s1";
    auto r = run(o);
    EXPECT_EQ(r.own_learned, std::vector<std::string>{"arlen"});
    // Both sent entries count here, including the one that matched no log line in time.
    EXPECT_EQ(r.journal_events, 2);
    EXPECT_EQ(db->own_names(), (std::set<std::string, std::less<>>{"arlen"}));
    // Neither of Arlen's say lines is counted, not even the one without a journal entry: once the
    // name is known as own, its speech is left out. A whisper sent to that name still counts.
    EXPECT_EQ(count("arlen", "say"), 0);
    EXPECT_EQ(count("arlen", "whisper_out"), 1);
    EXPECT_EQ(count("hugo", "say"), 2);
    Connection c(dir / "social.sqlite3");
    // The friend line for an own character leaves no relationship row.
    EXPECT_FALSE(c.scalar("SELECT 1 FROM player_relationships WHERE player_key = 'arlen'"));
}

TEST_F(ImportTest, AdjacencyPointsByDistanceToAnOwnLine) {
    db->mark_own("Arlen");
    // Own line, then strangers 0..3 lines after it; Fenn's only own neighbour is 21 s away.
    line("20:00:00.000", "Arlen says: hi all");
    line("20:00:01.000", "Brisa says: a");
    line("20:00:02.000", "Cato says: b");
    line("20:00:03.000", "Dagna says: c");
    line("20:00:04.000", "Eske says: d");
    line("20:10:00.000", "Arlen yells: x");
    line("20:10:21.000", "Fenn yells: y");
    run();
    // Points fall with the distance in lines: 1.0 for the next line, 0.65 for the second, 0.35 for
    // the third, none for the fourth. Eske also stands right before Arlen's yell, but almost ten
    // minutes earlier, which must earn nothing.
    EXPECT_DOUBLE_EQ(adjacency("brisa"), 1.0);
    EXPECT_DOUBLE_EQ(adjacency("cato"), 0.65);
    EXPECT_DOUBLE_EQ(adjacency("dagna"), 0.35);
    EXPECT_DOUBLE_EQ(adjacency("eske"), 0.0);
    // Fenn's line directly follows Arlen's, so only the gap of 21 s keeps it from earning points.
    EXPECT_DOUBLE_EQ(adjacency("fenn"), 0.0);
}

TEST_F(ImportTest, ReciprocalWhispersWithinTwoMinutes) {
    line("20:00:00.000", "Brisa whispers: hi");
    line("20:01:59.000", "To Brisa: hey");
    line("20:02:00.000", "To Brisa: again");  // 120 s: still counts
    line("20:02:01.000", "To Cato: nobody wrote");
    line("20:10:00.000", "To Brisa: much later");
    run();
    // The replies after 119 s and 120 s both count against the same incoming whisper. The one
    // after 600 s is too late, though it still counts as a whisper sent.
    EXPECT_EQ(count("brisa", "whisper_reciprocal"), 2);
    EXPECT_EQ(count("brisa", "whisper_out"), 3);
    EXPECT_EQ(count("cato", "whisper_reciprocal"), 0);
}

TEST_F(ImportTest, JournalNameSignalsApplyOncePerLine) {
    db->mark_own("Arlen");
    line("20:00:00.000", "Brisa says: hello");
    ImportOptions o;
    o.session_uuid = "s1";
    // The session stays open, so later imports with the same uuid add to its row instead of making
    // a new one.
    o.completed = false;
    run(o);
    journal_line({{"event", "expression"}, {"session_uuid", "s1"}, {"text", "type Brisa."}, {"time", 5.0}});
    journal_line({{"event", "expression"}, {"session_uuid", "s1"}, {"text", "tell arlen hi"}});
    journal_line({{"event", "expression"}, {"session_uuid", "s1"}, {"text", "tell arlen, hi"}});
    journal_line({{"event", "expression"}, {"session_uuid", "s1"}, {"text", "nobody named here"}});
    auto r = run(o);
    // The log has nothing new, so the journal entries alone bring about this session's counts.
    EXPECT_EQ(r.bytes, 0);
    ASSERT_TRUE(r.session_id);
    EXPECT_EQ(count("brisa", "direct_name_entry"), 1);
    EXPECT_EQ(count("arlen", "own_name_reference"), 1);
    // Later imports of the session look again but count nothing twice.
    db->set_meta("adaptive_learned_upto::s1", "3");
    o.completed = true;
    auto last = run(o);
    EXPECT_EQ(last.session_id, r.session_id);
    EXPECT_EQ(count("brisa", "direct_name_entry"), 1);
    EXPECT_EQ(count("arlen", "own_name_reference"), 1);
    // The mark set just above is gone once an import is flagged as completed.
    EXPECT_FALSE(db->get_meta("adaptive_learned_upto::s1"));
    Connection c(dir / "social.sqlite3");
    // One row for Brisa and one for Arlen, though two imports have gone over the same journal
    // entries. These rows show what was already counted.
    EXPECT_EQ(std::get<long long>(*c.scalar("SELECT COUNT(*) FROM journal_signals_applied")), 2);
    EXPECT_EQ(std::get<long long>(*c.scalar("SELECT COUNT(*) FROM sessions")), 1);
}

TEST_F(ImportTest, JournalReaderSkipsBadLinesAndRejectsUndecodableFiles) {
    std::ofstream(journal, std::ios::binary)
        << "not json\n"
        << "[1, 2]\n"
        << R"({"event": "expression", "session_uuid": "other", "text": "x"})" << "\n"
        << R"({"event": "expression", "session_uuid": "s1", "text": "  a   b ", "time": "late", "explicit": "yes"})"
        << "\r\n"
        << R"({"event": "expression", "session_uuid": "s1", "raw_text": "", "text": ""})" << "\r"
        << R"({"event": "sent", "session_uuid": "s1", "message": ")" << std::string(10u << 20, 'm') << "\"}\n"
        << R"({"event": "expression", "session_uuid": "s1", "raw_text": "r", "processed_text": "p", "explicit": true,)"
        << R"( "kind": "chat", "pressed_at": 1.5})";
    auto records = SocialContextDB::_load_journal(journal, std::string("s1"));
    // Kept are the four objects of session s1, including the one with a 10 MiB message. The text
    // that isn't JSON, the array and the entry of another session are dropped. ASSERT is used
    // because the next lines index into the result.
    ASSERT_EQ(records.size(), 4u);
    // The index counts the kept records from zero, not the lines of the file, where this one is
    // the seventh.
    EXPECT_EQ(records[3].index, 3u);
    auto exprs = SocialContextDB::_journal_expressions(records);
    // The sent entry is no expression, and the expression with empty texts is dropped.
    ASSERT_EQ(exprs.size(), 2u);
    // Runs of spaces shrink to one and the ends are trimmed; without raw_text, the text field is
    // used.
    EXPECT_EQ(exprs[0].raw, "a b");
    // Values of the wrong type fall back to a default: the string "late" becomes 0.0 and the
    // string "yes" isn't true.
    EXPECT_EQ(exprs[0].time, 0.0);
    EXPECT_FALSE(exprs[0].explicit_);
    EXPECT_EQ(exprs[0].message, "a b");
    // The index comes from the record, so it stays 3 although two records before it gave no
    // expression.
    EXPECT_EQ(exprs[1].index, 3);
    EXPECT_EQ(exprs[1].processed, "p");
    EXPECT_TRUE(exprs[1].explicit_);
    EXPECT_EQ(exprs[1].pressed_at, 1.5);
    EXPECT_EQ(SocialContextDB::_load_journal(journal, std::nullopt).size(), 5u);
    EXPECT_TRUE(SocialContextDB::_load_journal(dir / "missing.jsonl", std::nullopt).empty());
    EXPECT_TRUE(SocialContextDB::_load_journal(std::nullopt, std::nullopt).empty());

    // The leading line break closes the last entry, which had none. A single byte that isn't valid
    // UTF-8 then makes the whole file give no records, even though its earlier lines are readable.
    std::ofstream(journal, std::ios::binary | std::ios::app) << "\n{\"text\": \"\xff\"}\n";
    EXPECT_TRUE(SocialContextDB::_load_journal(journal, std::nullopt).empty());
}

TEST_F(ImportTest, FailedImportKeepsNothingAndTheReadPositionStays) {
    EXPECT_THROW(run(), std::exception);  // no log yet
    fs::create_directory(dir / "folder");
    EXPECT_THROW(db->import_new(dir / "folder"), std::exception);

    line("20:00:00.000", "Brisa says: hello");
    {
        Connection c(dir / "social.sqlite3");
        // The trigger makes the insert into sessions fail, so the import breaks off after it has
        // started work on the database.
        c.exec("CREATE TRIGGER no_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'full'); END");
    }
    EXPECT_THROW(run(), sql::SqliteError);
    EXPECT_EQ(count("brisa", "say"), 0);
    // No offset may be stored: with one, the next import would start behind a line that was never
    // counted.
    EXPECT_FALSE(db->get_meta("log::" + fs::canonical(log).string() + "::offset"));
    {
        Connection c(dir / "social.sqlite3");
        c.exec("DROP TRIGGER no_sessions");
        // The failed import must not leave a player row behind either.
        EXPECT_FALSE(c.scalar("SELECT 1 FROM players"));
    }
    // The same line is read again and counted once, as if the failed attempt had not happened.
    EXPECT_EQ(run().events, 1);
    EXPECT_EQ(count("brisa", "say"), 1);
}

TEST_F(ImportTest, SkipToEndReadsNothingWrittenBefore) {
    line("20:00:00.000", "Brisa says: while off");
    // Sets the read position to the present end of the log, so the next import starts with Cato's
    // line.
    db->skip_log_to_end(log);
    line("20:00:01.000", "Cato says: while on");
    auto r = run();
    EXPECT_EQ(r.events, 1);
    EXPECT_EQ(count("brisa", "say"), 0);
    EXPECT_EQ(count("cato", "say"), 1);
}

// A log of several read blocks, with a line across each block border, counts every line;
// a say line with a 100,000-character name counts the same across a border as inside a block.
TEST_F(ImportTest, LargeLogReadInBlocksCountsEveryLine) {
    const std::string say = "4/12 20:00:00.000  Brisa says: " + std::string(80, 'x') + "\n";
    const std::string noise = "4/12 20:00:00.000  Nothing to see in this line at all, " + std::string(60, 'y') + "\n";
    const std::string long_name = "Q" + std::string(99999, 'q');
    const std::string long_say = "4/12 20:00:00.000  " + long_name + " says: hi\n";
    std::string chunk;
    for (int i = 0; i < 10; ++i) chunk += i == 0 ? say : noise;
    // Enough chunks for two and a half blocks, rounded up. Each chunk holds one say line and nine
    // lines without an event, so this is also the number of events the chunks give.
    const std::size_t lines_needed = (2 * IMPORT_BLOCK_BYTES + IMPORT_BLOCK_BYTES / 2) / chunk.size() + 1;
    {
        std::ofstream out(log, std::ios::binary);
        std::size_t written = 0;
        for (std::size_t i = 0; i < lines_needed; ++i) {
            // Once across the first border, once inside the second block.
            if (written < IMPORT_BLOCK_BYTES - 40000 && written + chunk.size() >= IMPORT_BLOCK_BYTES - 40000) {
                // The line is about 100,000 bytes long and starts some 40,000 before the border,
                // so it ends well inside the second block.
                out << long_say;
                written += long_say.size();
            }
            if (written < IMPORT_BLOCK_BYTES * 3 / 2 && written + chunk.size() >= IMPORT_BLOCK_BYTES * 3 / 2) out << long_say;
            out << chunk;
            written += chunk.size();
        }
        // 200 KiB without a line break inside: it gives no event and must not stop the say line
        // after it from being counted.
        out << std::string(200u << 10, 'z') << "\n";  // one runaway line
        out << say;
    }
    auto r = run();
    // One event per chunk, two from the long name and one from the final say line. Brisa gets all
    // but those two.
    EXPECT_EQ(r.events, static_cast<long long>(lines_needed) + 3);
    EXPECT_EQ(r.offset, static_cast<long long>(fs::file_size(log)));
    EXPECT_EQ(count("brisa", "say"), static_cast<long long>(lines_needed) + 1);
    EXPECT_EQ(count("q" + std::string(99999, 'q'), "say"), 2);
}

// A process killed in the middle of an import leaves the old state or the new one.
TEST_F(ImportTest, KilledImportLeavesTheOldStateOrTheNew) {
    NIM_SKIP_ON_WINDOWS("the import runs in a forked copy of the process, and Windows has no fork");
    {
        std::ofstream out(log, std::ios::binary);
        const std::string say = "4/12 20:00:00.000  Brisa says: hello there\n";
        // So many lines make the import long enough for the kill to have a chance of landing
        // inside it. The checks below hold whether it does or not.
        for (int i = 0; i < 400000; ++i) out << say;
    }
    const fs::path file = dir / "social.sqlite3";
    // An open SQLite connection must not be carried across a fork, so the parent closes its own
    // and the child opens another.
    db.reset();
    test::run_killed_after(
        [&] {
            SocialContextDB child(file, clock);
            child.import_new(log);
        },
        std::chrono::milliseconds(300));

    db = std::make_unique<SocialContextDB>(file, clock);
    {
        Connection c(file);
        EXPECT_EQ(std::get<std::string>(*c.scalar("PRAGMA integrity_check")), "ok");
    }
    const auto offset = db->get_meta("log::" + fs::canonical(log).string() + "::offset");
    const long long said = count("brisa", "say");
    // The offset and the counts are saved together or not at all: a stored offset goes with all
    // 400,000 lines, a missing one with none.
    if (offset) {
        EXPECT_EQ(*offset, std::to_string(fs::file_size(log)));
        EXPECT_EQ(said, 400000);
    } else {
        EXPECT_EQ(said, 0);
    }
    // From the old state this reads the whole log, from the new one nothing, so the total is the
    // same either way.
    run();
    EXPECT_EQ(count("brisa", "say"), 400000);
}

}  // namespace
