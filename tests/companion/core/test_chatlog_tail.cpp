/*
 * A ChatLogTail is run over a real file in a temporary folder: a test appends bytes, calls
 * read_batch, compares the lines and offsets it gets, and acknowledges some of them. Two positions
 * drive the checks: sent moves on as batches are read, while acked moves on acknowledgement or
 * skip_to_end and is what Settings stores, beside a generation number. A file shorter than the
 * confirmed position starts a new generation at offset 0. Tests that need a restart rebuild
 * Settings and the tail on the same folder, so state passes between runs through disk alone.
 */
#include "companion_chatlog.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace nim {
namespace {

class Tail : public ::testing::Test {
protected:
    Tail() { open_settings(); }

    // The tail was built on *settings, so it is dropped before the Settings object under it is
    // replaced.
    void open_settings() {
        tail.reset();
        settings = std::make_unique<Settings>(dir / "config");
    }
    // Building the tail is what takes or loads the position, so whatever is in the log before this
    // call counts as history and whatever is appended after it is new.
    ChatLogTail& follow() {
        tail = std::make_unique<ChatLogTail>(log, *settings, clock);
        return *tail;
    }
    void append(const std::string& text) { append_file(log, text); }
    // The batch's lines as (end, text) pairs.
    static std::vector<std::pair<long long, std::string>> lines(const Json& batch) {
        std::vector<std::pair<long long, std::string>> out;
        // The end is the file offset just past the line's newline: "one\n" at the start of a file
        // gives (4, "one").
        for (const auto& l : batch["lines"]) out.emplace_back(l[0].get<long long>(), l[1].get<std::string>());
        return out;
    }
    // Dereferences without a check, so a position must be stored already; constructing the tail
    // does that.
    Json stored() const { return *settings->log_state(chat_log_file_key(log)); }

    test::TempDir dir;
    fs::path log = dir / "Logs" / "WoWChatLog.txt";
    FakeClock clock;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ChatLogTail> tail;

    // Makes the folder but not the log, so a test can choose whether the file exists when it is
    // first seen.
    void SetUp() override { fs::create_directories(log.parent_path()); }
};

using Lines = std::vector<std::pair<long long, std::string>>;

TEST_F(Tail, FirstSightStartsAtTheEnd) {
    // With the newline added below, the history is exactly 5 MiB, and none of it may be sent.
    const std::string history(5 * 1024 * 1024 - 1, 'h');
    append(history + "\n");
    auto& t = follow();
    EXPECT_EQ(t.acked(), history.size() + 1);
    // The starting position is stored on construction, before any batch is read.
    EXPECT_EQ(stored(), (Json{{"gen", 1}, {"offset", history.size() + 1}}));
    EXPECT_FALSE(t.read_batch());

    append("11/1 12:00:00.000  Aa whispers: hi\n");
    const auto batch = t.read_batch();
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["t"], "log");
    EXPECT_EQ((*batch)["file"], chat_log_file_key(log));
    EXPECT_EQ((*batch)["gen"], 1);
    EXPECT_EQ((*batch)["start"], history.size() + 1);
    EXPECT_EQ((*batch)["end"], fs::file_size(log));
    EXPECT_EQ((*batch)["pc_now"], pc_clock_now(clock));
    // The batch holds one line, so that line's end, the batch's end and the file size are the same
    // number.
    EXPECT_EQ(lines(*batch), (Lines{{static_cast<long long>(fs::file_size(log)), "11/1 12:00:00.000  Aa whispers: hi"}}));
    EXPECT_FALSE(t.read_batch());
}

TEST_F(Tail, AMissingFileIsFollowedFromItsStart) {
    auto& t = follow();
    // No file counts as offset 0, so text written once it appears is all new, unlike history found
    // at first sight.
    EXPECT_EQ(stored(), (Json{{"gen", 1}, {"offset", 0}}));
    EXPECT_FALSE(t.read_batch());
    append("one\n");
    EXPECT_EQ(lines(*t.read_batch()), (Lines{{4, "one"}}));
}

TEST_F(Tail, WholeLinesOnly) {
    append("");
    auto& t = follow();
    // The second line has no newline yet. It stays unread, and the batch ends at 6, just past
    // "first\n".
    append("first\nsecond without its end");
    auto batch = t.read_batch();
    ASSERT_TRUE(batch);
    EXPECT_EQ(lines(*batch), (Lines{{6, "first"}}));
    EXPECT_FALSE(t.read_batch());
    append(" yet\n");
    // The 22 bytes left over and the 5 of " yet\n" make 27, and 6 + 27 = 33: the line comes whole,
    // from its real start.
    EXPECT_EQ(lines(*t.read_batch()), (Lines{{33, "second without its end yet"}}));
}

TEST_F(Tail, LineEndsEmptyLinesAndBadText) {
    append("");
    auto& t = follow();
    // The lines end at 6, 7, 9, 18 and 23. The two empty ones are left out of the batch but their
    // bytes still count in the offsets. Every carriage return before a newline goes, even a
    // doubled one. Bytes that are not UTF-8 become replacement characters: one each for ff and fe,
    // and one for the cut-off pair e2 82.
    append("crlf\r\n\n\r\n\xff\xfe ok \xe2\x82\n\xc3\xa9\r\r\n");
    const auto batch = t.read_batch();
    ASSERT_TRUE(batch);
    EXPECT_EQ(lines(*batch), (Lines{{6, "crlf"}, {18, "\xef\xbf\xbd\xef\xbf\xbd ok \xef\xbf\xbd"}, {23, "\xc3\xa9"}}));
    EXPECT_EQ((*batch)["end"], 23);

    // A batch of empty lines still goes out so the Deck confirms its bytes.
    append("\n\r\n");
    const auto empty = t.read_batch();
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)["lines"].empty());
    EXPECT_EQ((*empty)["start"], 23);
    EXPECT_EQ((*empty)["end"], 26);
}

TEST_F(Tail, ALineLongerThanABatchIsSkippedWhole) {
    append("");
    auto& t = follow();
    const std::string huge(LOG_BATCH_MAX_BYTES * 2 + 100, 'x');
    append("before\n" + huge + "\nafter\n");
    auto batch = t.read_batch();
    EXPECT_EQ(lines(*batch), (Lines{{7, "before"}}));
    // Nothing of the long line is ever sent; the next line arrives whole.
    std::vector<Json> later;
    // Getting past the long line may take several calls that return nothing, so an empty result
    // here does not mean the end of the file.
    for (int i = 0; i < 8; ++i)
        if (auto b = t.read_batch()) later.push_back(*b);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(lines(later[0]), (Lines{{static_cast<long long>(fs::file_size(log)), "after"}}));
    // Confirming the later batch also confirms the skipped bytes before it, so a restart does not
    // meet the long line again.
    t.acknowledge(1, later[0]["end"]);
    EXPECT_EQ(t.acked(), fs::file_size(log));
}

TEST_F(Tail, ALongLineStillBeingWrittenIsSkippedToItsEnd) {
    append("");
    auto& t = follow();
    // A full batch of bytes with no newline is already too long to send. The tail must remember
    // between calls that it is inside such a line, or its last part would go out as a line of its
    // own.
    append(std::string(LOG_BATCH_MAX_BYTES, 'y'));
    EXPECT_FALSE(t.read_batch());
    append(std::string(10, 'y'));
    EXPECT_FALSE(t.read_batch());
    append("yyy\nnext\n");
    const auto batch = t.read_batch();
    ASSERT_TRUE(batch);
    EXPECT_EQ(lines(*batch), (Lines{{static_cast<long long>(fs::file_size(log)), "next"}}));
    // The skipped line takes the limit, then 10 bytes, then the 4 of "yyy\n", and the batch starts
    // right after it.
    EXPECT_EQ((*batch)["start"], LOG_BATCH_MAX_BYTES + 14);
}

TEST_F(Tail, BacklogDrainsInBoundedBatches) {
    append("");
    auto& t = follow();
    std::string backlog;
    for (int i = 0; i < 20000; ++i) backlog += "line number " + std::to_string(i) + "\n";
    append(backlog);
    std::uint64_t expected_start = 0;
    std::size_t count = 0;
    // Nothing is acknowledged in this loop: reading goes on from what was sent. Each start must
    // equal the previous end, so no byte is left out or sent twice across the 348,890 bytes.
    while (auto b = t.read_batch()) {
        EXPECT_EQ((*b)["start"], expected_start);
        EXPECT_LE((*b)["end"].get<std::uint64_t>() - expected_start, LOG_BATCH_MAX_BYTES);
        expected_start = (*b)["end"];
        count += (*b)["lines"].size();
    }
    EXPECT_EQ(count, 20000u);
    EXPECT_EQ(expected_start, backlog.size());
}

TEST_F(Tail, ShorterFileStartsANewGeneration) {
    append("old line one\nold line two\n");
    auto& t = follow();
    // Replaced by a new, shorter file.
    write_file_atomic(log, "new\n");
    auto batch = t.read_batch();
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["gen"], 2);
    EXPECT_EQ((*batch)["start"], 0);
    EXPECT_EQ(lines(*batch), (Lines{{4, "new"}}));
    // Reading does not move the stored offset; it stays 0 in the new generation until an
    // acknowledgement comes.
    EXPECT_EQ(stored(), (Json{{"gen", 2}, {"offset", 0}}));

    // Truncated in place.
    t.acknowledge(2, 4);
    fs::resize_file(log, 0);
    append("x\n");  // 2 bytes, below the confirmed 4
    batch = t.read_batch();
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["gen"], 3);
    EXPECT_EQ(lines(*batch), (Lines{{2, "x"}}));
}

TEST_F(Tail, AcknowledgementsAndRewinding) {
    append("");
    auto& t = follow();
    append("a\nb\n");
    auto first = t.read_batch();
    append("c\n");
    auto second = t.read_batch();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(t.sent(), 6u);

    t.acknowledge(2, 4);     // another generation
    EXPECT_EQ(t.acked(), 0u);
    t.acknowledge(1, 4);
    EXPECT_EQ(t.acked(), 4u);
    EXPECT_EQ(stored()["offset"], 4);
    t.acknowledge(1, 2);     // not above the confirmed offset
    EXPECT_EQ(t.acked(), 4u);

    // A new connection sends everything unconfirmed again.
    t.rewind_unacked();
    // Reading resumes at the confirmed 4, so "a" and "b" are not repeated and "c" is.
    auto again = t.read_batch();
    ASSERT_TRUE(again);
    EXPECT_EQ(lines(*again), (Lines{{6, "c"}}));
    t.acknowledge(1, 1000);  // beyond what was sent: only up to what was sent
    EXPECT_EQ(t.acked(), 6u);
}

TEST_F(Tail, ConfirmedOffsetSurvivesARestart) {
    append("");
    follow();
    append("a\nb\n");
    auto batch = tail->read_batch();
    // Confirms "a\n" alone. "b" was sent but not confirmed, so the next run must send it again.
    tail->acknowledge(1, 2);
    open_settings();  // a new run reads companion.json afresh
    auto& t = follow();
    EXPECT_EQ(t.acked(), 2u);
    EXPECT_EQ(lines(*t.read_batch()), (Lines{{4, "b"}}));
}

TEST_F(Tail, SkipToEnd) {
    append("a\n");
    auto& t = follow();
    append("written while the option was off\n");
    t.skip_to_end();
    EXPECT_FALSE(t.read_batch());
    EXPECT_EQ(stored()["offset"], fs::file_size(log));

    // 1 byte is below the confirmed offset, so the skip starts generation 2 and confirms its end
    // at 1.
    fs::resize_file(log, 1);
    t.skip_to_end();
    EXPECT_EQ(t.gen(), 2);
    EXPECT_EQ(t.acked(), 1u);
    fs::remove(log);
    t.skip_to_end();  // no size: nothing happens
    EXPECT_EQ(t.acked(), 1u);
}

TEST_F(Tail, UnreadableFilesGiveNoBatch) {
    append("");
    auto& t = follow();
    fs::remove(log);
    EXPECT_FALSE(t.read_batch());
    // A folder under the log's name exists but cannot be read as a file; that too gives no batch
    // and leaves the position at 0.
    fs::create_directory(log);
    EXPECT_FALSE(t.read_batch());
    fs::remove(log);
    append("back\n");
    EXPECT_EQ(lines(*t.read_batch()), (Lines{{5, "back"}}));
}

TEST_F(Tail, StoreFailuresDoNotStopTheFollower) {
    append("");
    auto& t = follow();
    append("a\n");
    LogCapture capture;
    // Makes the step that puts the new settings file in place throw, so the position cannot be
    // saved while the hook is set.
    set_write_fault_hook([](std::string_view step, const fs::path&) {
        if (step == "rename") throw std::runtime_error("disk full");
    });
    auto batch = t.read_batch();
    EXPECT_NO_THROW(t.acknowledge(1, 2));
    set_write_fault_hook(nullptr);
    // The position in memory moves even though storing it failed.
    EXPECT_EQ(t.acked(), 2u);
    EXPECT_TRUE(capture.contains("Chat log: could not store the position: disk full"));
}

TEST(ChatLogPaths, KeysAndComparisons) {
    EXPECT_EQ(chat_log_file_key("C:/Games/WoW/_retail_/Logs/WoWChatLog.txt"), "c:/games/wow/_retail_/logs/wowchatlog.txt");
    // Case folding turns the sharp s into "ss", so both spellings give one key. The literal is
    // split because "\x9fe" would be read as a single, longer hex escape.
    EXPECT_EQ(chat_log_file_key(utf8_path("/STRASSE/Stra\xc3\x9f" "e")), "/strasse/strasse");
    EXPECT_TRUE(same_chat_log_path("C:\\WoW\\Logs\\WoWChatLog.txt", "c:/wow/logs/wowchatlog.txt"));
    EXPECT_FALSE(same_chat_log_path("C:/WoW/Logs/WoWChatLog.txt", "C:/WoW/Logs/WoWChatLog2.txt"));
}

TEST_F(Tail, HandEditedPositions) {
    append("abc\n");
    // A generation of 0 and an offset that is not a number fall back to generation 1 and offset 0.
    // The file is then read from its start, not from its end as at first sight.
    settings->set_log_state(chat_log_file_key(log), Json{{"gen", 0}, {"offset", "x"}});
    auto& t = follow();
    EXPECT_EQ(t.gen(), 1);
    EXPECT_EQ(t.acked(), 0u);
    EXPECT_EQ(lines(*t.read_batch()), (Lines{{4, "abc"}}));
}

}  // namespace
}  // namespace nim
