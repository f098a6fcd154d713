// The name one-shot run against the real worker over a real database whose players were
// ranked from a real chat-log file: the fix by sound, the repeat that switches a wrong one
// off, refused and test lines, the bounded wait for a busy worker, and bad input.
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_sqlite.hpp"
#include "social_context.hpp"
#include "social_db.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace name_one_shot_tests {
using namespace nim;
using nim::test::eventually;

// The three words after the command are the heard name; "see you" must come through unchanged.
// Tests that expect a repeat to be recognised say this exact line again.
const std::string LINE = "whisper tavi fern hold see you";

// Each test gets its own folder, database and hand-moved clock. The callback set in start() writes
// to members declared after the manager, which are destroyed before it, so the destructor body
// closes the manager while they are still alive.
struct NameOneShotRun : ::testing::Test {
    test::TempDir dir;
    // The retry timer runs on this clock, so a test says a line "2 seconds later" without
    // sleeping. The caller's wait for the worker runs on real time instead, which is why the two
    // slow-worker tests block a thread.
    FakeClock clock{1800000000.0};
    LogCapture logs;
    fs::path db_file = dir / "cfg" / "social_context.sqlite3";
    fs::path chat_log = dir / "WoWChatLog.txt";
    std::unique_ptr<SocialContextManager> m;
    std::mutex unlearned_mutex;
    std::vector<std::string> unlearned;

    // Builds the history before a manager exists. Fernholt gets three whispers and Fernhald one,
    // which settles who is tried first when both sound equally close. The database object is
    // local, so it is gone before start() opens the same file.
    NameOneShotRun() {
        fs::create_directories(dir / "proc");
        fs::create_directories(dir / "home");
        fs::create_directories(db_file.parent_path());
        decisions::set_path(dir / "decisions.jsonl");
        decisions::set_clock(&clock);
        decisions::reset_session();
        // Two players whose names sound alike, the first one more talked to, and a third.
        std::ofstream log(chat_log);
        for (int i = 0; i < 3; ++i) log << "1/15 07:0" << i << ":00.000  Tavi Fernholt whispers: hi\n";
        log << "1/15 07:05:00.000  Tavi Fernhald whispers: hello\n";
        log << "1/15 07:06:00.000  Bryn Ashwood whispers: yo\n";
        // The stream buffers its output, so it has to be closed here or the import below could
        // read a short or empty file.
        log.close();
        SocialContextDB db(db_file, clock);
        ImportOptions o;
        o.session_uuid = "5d0c9a3e-1f2b-4c6d-8e7f-9a0b1c2d3e4f";
        o.completed = true;
        db.import_new(chat_log, o);
    }
    // The decision log's path and clock are process-wide. Leaving them set would point later tests
    // at a removed folder and at a destroyed clock, so both are cleared once the manager is
    // closed.
    ~NameOneShotRun() override {
        if (m) m->close();
        decisions::set_path(std::nullopt);
        decisions::set_clock(nullptr);
        decisions::reset_session();
    }
    SocialContextManager& start(std::optional<fs::path> db = std::nullopt) {
        SocialContextOptions o;
        o.db_path = db.value_or(db_file);
        o.clock = &clock;
        o.proc_root = dir / "proc";
        o.root = dir / "home";
        o.home = dir / "home";
        o.chat_log_allowed_provider = [] { return true; };
        m = SocialContextManager::create(std::move(o));
        // The name index is filled in the background, and a line said before that would find no
        // players. With a caller's own path the wait is skipped, because the one test that passes
        // a path gives one that can't be opened and would never fill the index.
        if (!db) {
            EXPECT_TRUE(eventually([&] { return !m->lookups()->structural_name_index.empty(); }));
        }
        // The callback can arrive while the test thread is polling switched_off(), so both sides
        // take the mutex.
        m->set_unlearned_callback([this](const std::string& heard, const std::string& target) {
            std::lock_guard lock(unlearned_mutex);
            unlearned.push_back(heard + " -> " + target);
        });
        return *m;
    }
    // One recorded line: begin, the one-shot, and (when the input took it) finish.
    std::string say(const std::string& heard, bool sent = true, double timeout = ONE_SHOT_WAIT_SECONDS) {
        // The order matters: begin opens the line, the one-shot answers it, finish confirms it was
        // delivered. With sent false, finish is left out, which is how a test plays a line the
        // input refused. Passing true makes it a real line; tests that pass false to begin get a
        // preview.
        m->begin_expression_corrections(true, clock.wall());
        std::string out = m->apply_name_one_shot(heard, timeout);
        if (sent) m->finish_expression_corrections(heard, out);
        return out;
    }
    // Hands out a copy made under the lock, so a polling test never compares a list that is being
    // appended to.
    std::vector<std::string> switched_off() {
        std::lock_guard lock(unlearned_mutex);
        return unlearned;
    }
    // Reads the log afresh on each call and keeps its order, so back() is the latest entry of that
    // kind.
    std::vector<Json> entries(const std::string& kind) {
        std::vector<Json> out;
        for (const Json& e : decisions::read())
            if (json_string(e, "kind") == kind) out.push_back(e);
        return out;
    }
    // (confidence, active) of the stored alias of heard to player
    std::optional<std::pair<double, bool>> alias(const std::string& heard_key, const std::string& player_key) {
        // A separate connection shows what is really stored in the file rather than what the
        // manager holds in memory.
        sql::Connection c(db_file);
        auto st = c.query("SELECT confidence, active FROM learned_aliases WHERE heard_key = ? AND canonical_key = ?",
                          {heard_key, player_key});
        // No row gives nullopt, which differs from a switched-off alias: that one still has its
        // row, with active false. A null confidence reads as -1.0, so it can't pass for a real
        // value.
        if (!st.step()) return std::nullopt;
        return std::make_pair(st.opt_double("confidence").value_or(-1.0), st.opt_int("active").value_or(0) != 0);
    }
};

// Three rounds of one line, 2 seconds apart: Fernholt is tried, then Fernhald, then the line goes
// out as heard. Each repeat also switches off the alias that the round before it stored.
TEST_F(NameOneShotRun, FixesBySoundThenARepeatTriesTheNextPlayerUntilNoneIsLeft) {
    start();
    EXPECT_EQ(say(LINE), "whisper Tavi Fernholt see you");
    const auto uses = m->expression_uses();
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_TRUE(uses[0].one_shot);
    EXPECT_EQ(alias("tavi fern hold", "tavi fernholt"), std::make_pair(NAME_ONE_SHOT_CONFIDENCE, true));
    EXPECT_TRUE(logs.contains("Name one-shot: 'tavi fern hold' -> 'Tavi Fernholt' (sound 1.00)"));
    ASSERT_EQ(entries("one_shot").size(), 1u);
    const Json first = entries("one_shot")[0];
    EXPECT_EQ(first["needed"], NAME_ONE_SHOT_SOUND);
    // The field is missing on a first attempt; the retry below carries 1, for the one player
    // already ruled out.
    EXPECT_FALSE(first.contains("tried"));
    ASSERT_TRUE(first["candidates"].is_array());
    // The chosen player was Fernholt, so the list opens with the runner-up, the same player the
    // second round moves to.
    EXPECT_EQ(json_string(first["candidates"][0], "name"), "Tavi Fernhald");

    // Said again within the retry timer: the one-shot was wrong.
    clock.advance(2.0);
    EXPECT_EQ(say(LINE), "whisper Tavi Fernhald see you");
    // The switch-off is reported apart from the answer, so it is polled for. Waiting for it first
    // lets the next check read the row without a wait of its own.
    EXPECT_TRUE(eventually([&] { return switched_off() == std::vector<std::string>{"tavi fern hold -> Tavi Fernholt"}; }));
    EXPECT_EQ(alias("tavi fern hold", "tavi fernholt")->second, false);
    EXPECT_EQ(entries("one_shot").back()["tried"], 1);
    EXPECT_FALSE(entries("one_shot_repeat_check").empty());
    EXPECT_EQ(entries("one_shot_repeat_check")[0]["nearly_same"], true);

    // Once more: nobody not yet tried is left.
    clock.advance(2.0);
    EXPECT_EQ(say(LINE), LINE);
    EXPECT_TRUE(logs.contains("Name one-shot: no candidate left for 'tavi fern hold'; sent as heard"));
    // Two in all: Fernholt from the second round and Fernhald from the third. With both off, no
    // live pair remains.
    EXPECT_TRUE(eventually([&] { return switched_off().size() == 2; }));
    EXPECT_TRUE(m->one_shot_pairs().empty());
}

// A one-shot the player pinned stands: saying the line again within the retry timer
// neither switches it off nor moves the line to the other player who sounds alike.
TEST_F(NameOneShotRun, ARepeatOfAPinnedOneShotKeepsItsPlayer) {
    start();
    EXPECT_EQ(say(LINE), "whisper Tavi Fernholt see you");
    const auto uses = m->expression_uses();
    ASSERT_EQ(uses.size(), 1u);
    // The flag is set with the keys the manager itself reported for this use, so the pin lands on
    // the stored alias.
    ASSERT_TRUE(m->set_mapping_flag("name", uses[0].source_key, uses[0].target_key, std::string("pinned")));
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        clock.advance(2.0);
        // The one-shot may return the line as heard and leave a stored alias to the learned
        // corrections, so the test runs both stages and checks only the final text.
        EXPECT_EQ(m->apply_learned_corrections(say(LINE)), "whisper Tavi Fernholt see you");
    }
    say("whisper bryn ashwood hi");  // a later item: the earlier ones were all handled
    EXPECT_TRUE(switched_off().empty());
    EXPECT_TRUE(alias("tavi fern hold", "tavi fernholt")->second);
    EXPECT_FALSE(alias("tavi fern hold", "tavi fernhald"));
}

// Without finish the first line never counts as said, so the second isn't a repeat. The confidence
// at the end is still the starting value: the alias was neither blamed nor credited.
TEST_F(NameOneShotRun, ARefusedLineIsNoAttemptSoSayingItAgainSwitchesNothingOff) {
    start();
    EXPECT_EQ(say(LINE, false), "whisper Tavi Fernholt see you");  // the input refused it
    clock.advance(2.0);
    const std::string again = say(LINE);
    EXPECT_EQ(m->apply_learned_corrections(again), "whisper Tavi Fernholt see you");
    clock.advance(2.0);
    say("whisper bryn ashwood hi");  // a later item: the earlier ones were all handled
    EXPECT_TRUE(switched_off().empty());
    EXPECT_EQ(alias("tavi fern hold", "tavi fernholt"), std::make_pair(NAME_ONE_SHOT_CONFIDENCE, true));
}

// A preview gives the same answer and log line as a real run, marked [preview], but leaves no
// alias row, no live pair and no decision entry.
TEST_F(NameOneShotRun, ATestLinePreviewsAndStoresNothing) {
    start();
    m->begin_expression_corrections(false);
    EXPECT_EQ(m->apply_name_one_shot(LINE), "whisper Tavi Fernholt see you");
    EXPECT_TRUE(logs.contains("Name one-shot: 'tavi fern hold' -> 'Tavi Fernholt' (sound 1.00) [preview]"));
    EXPECT_FALSE(alias("tavi fern hold", "tavi fernholt"));
    EXPECT_TRUE(m->one_shot_pairs().empty());
    EXPECT_TRUE(entries("one_shot").empty());
    EXPECT_TRUE(entries("one_shot_none").empty());
}

// The correct name is spoken this time, so there is nothing to fix, yet the rest of the line
// matches the earlier message. That is enough to show that the first guess was wrong.
TEST_F(NameOneShotRun, AKnownNameSaidSwitchesOffTheEarlierWrongOneShotOfThatMessage) {
    start();
    EXPECT_EQ(say(LINE), "whisper Tavi Fernholt see you");
    clock.advance(2.0);
    EXPECT_EQ(say("whisper Tavi Fernhald see you"), "whisper Tavi Fernhald see you");
    EXPECT_TRUE(eventually([&] { return switched_off() == std::vector<std::string>{"tavi fern hold -> Tavi Fernholt"}; }));
}

// The same heard name with a different message is no repeat. The one-shot returns the line as
// heard because an alias already covers it, and the alias's confidence rises above its starting
// value.
TEST_F(NameOneShotRun, AnotherMessageThroughTheAliasIsAGoodUseAtOnce) {
    start();
    EXPECT_EQ(say(LINE), "whisper Tavi Fernholt see you");
    clock.advance(2.0);
    EXPECT_EQ(say("whisper tavi fern hold the boss is up"), "whisper tavi fern hold the boss is up");
    EXPECT_TRUE(eventually([&] { return alias("tavi fern hold", "tavi fernholt")->first > NAME_ONE_SHOT_CONFIDENCE; }));
    EXPECT_TRUE(switched_off().empty());
}

TEST_F(NameOneShotRun, NoCloseCandidateIsLoggedAndEntered) {
    start();
    EXPECT_EQ(say("whisper zorvak quimble see you"), "whisper zorvak quimble see you");
    EXPECT_TRUE(logs.contains("Name one-shot: no match for "));
    // The three candidates are the three players in the imported chat log; the entry below must
    // give the same count.
    EXPECT_TRUE(logs.contains("(needs 0.85; 3 candidates)"));
    ASSERT_EQ(entries("one_shot_none").size(), 1u);
    EXPECT_EQ(entries("one_shot_none")[0]["candidate_count"], 3);
}

TEST_F(NameOneShotRun, BadInputAlwaysAnswersALine) {
    start();
    // The hook counts lines that reach the worker, which separates lines turned away early from
    // those searched without a match. It is atomic because the hook runs on the worker's thread.
    std::atomic<int> items{0};
    m->set_item_hook([&](const std::string& event) {
        if (event == "name_one_shot") ++items;
    });
    std::string twenty = "whisper";
    for (const char* w : {"alder", "birch", "cedar", "dune", "elm", "fern", "gorse", "heath", "iris", "juniper", "kelp",
                          "larch", "maple", "nettle", "oak", "pine", "quince", "rowan", "sorrel", "thistle"})
        twenty += std::string(" ") + w;
    struct Case {
        std::string heard, answer;
        bool queued;
    };
    // Only one row changes its text: "tavi fern-hold's" becomes the full name, with the hyphen and
    // the possessive ending both absorbed. The other rows must come back exactly as given, whether
    // or not they were queued.
    const Case cases[] = {
        {"", "", false},
        {"hello there", "hello there", false},
        {"whisper", "whisper", false},
        {"whisper um uh the", "whisper um uh the", false},
        {twenty, twenty, true},
        {"whisper 0 1 2 3 see", "whisper 0 1 2 3 see", true},
        {"whisper 20 21 99 100 see", "whisper 20 21 99 100 see", false},
        {"whisper tavi fern-hold's see you", "whisper Tavi Fernholt see you", true},
        {"whisper o'brien-smythe x hi", "whisper o'brien-smythe x hi", true},
        {"invite the party now", "invite the party now", false},
    };
    int queued = 0;
    for (const Case& c : cases) {
        clock.advance(100.0);  // no earlier attempt is live
        const int before = items.load();
        m->begin_expression_corrections(false);
        EXPECT_EQ(m->apply_name_one_shot(c.heard), c.answer) << c.heard;
        if (c.queued) ++queued;
        EXPECT_EQ(items.load() - before, c.queued ? 1 : 0) << c.heard;
    }
    // The check inside the loop names the failing line; this total also catches an item that
    // arrived after its own check.
    EXPECT_EQ(items.load(), queued);
}

TEST_F(NameOneShotRun, AWorkerThatFailedAtStartAnswersTheLineAsHeard) {
    const fs::path blocked = dir / "not_a_db";
    fs::create_directories(blocked / "social_context.sqlite3");  // a folder where the file should be
    start(blocked / "social_context.sqlite3");
    // Waiting for the stop makes sure the line meets a worker that has ended, not one still
    // starting up.
    ASSERT_TRUE(eventually([&] { return m->worker_stopped(); }));
    EXPECT_EQ(say(LINE), LINE);
    EXPECT_FALSE(m->database_open());
}

TEST_F(NameOneShotRun, ADatabaseErrorInTheRunAnswersTheLineAsHeard) {
    start();
    EXPECT_EQ(say(LINE), "whisper Tavi Fernholt see you");
    {
        // A second connection removes the table behind the running worker, so the next run fails
        // partway through. The first line was stored before that and is the one pair still
        // expected at the end.
        sql::Connection c(db_file);
        c.run("DROP TABLE learned_aliases");
    }
    clock.advance(2.0);
    EXPECT_EQ(say("whisper bryn ash would hi"), "whisper bryn ash would hi");
    EXPECT_TRUE(logs.contains("SocialContext warning: name one-shot failed: "));
    // the pairs were still refreshed from the attempts
    EXPECT_EQ(m->one_shot_pairs().size(), 1u);
}

TEST_F(NameOneShotRun, ABusyWorkerSendsAsHeardAndTheLateItemChangesNothing) {
    start();
    std::atomic<bool> release{false}, reached{false};
    // This event comes before the run begins, so holding it here keeps the item unstarted while
    // the caller's real-time wait runs out.
    m->set_item_hook([&](const std::string& event) {
        if (event != "name_one_shot") return;
        reached = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // The worker is held on the item before it may begin it, so the caller gives up first.
    EXPECT_EQ(say(LINE), LINE);
    EXPECT_TRUE(logs.contains("Name one-shot: timed out (worker busy), sent as heard: '" + LINE + "'"));
    release = true;
    m->set_item_hook({});
    clock.advance(2.0);
    // This line matches nobody, so it writes a different kind of entry from the late item. Once
    // that entry appears, the late item has been passed, and the checks that it stored nothing are
    // meaningful.
    say("whisper zorvak quimble see you");  // queued behind the late item
    ASSERT_TRUE(eventually([&] { return !entries("one_shot_none").empty(); }));
    EXPECT_TRUE(reached);
    EXPECT_FALSE(alias("tavi fern hold", "tavi fernholt"));
    EXPECT_TRUE(entries("one_shot").empty());
}

TEST_F(NameOneShotRun, ARunBegunBeforeTheTimeOutIsAwaitedToItsEnd) {
    start();
    std::atomic<bool> begun{false};
    // Unlike the plain event, this one fires once the run has started. From then on the caller
    // waits for the result even past its limit, since giving up would send the line as heard while
    // the alias was still being stored.
    m->set_item_hook([&](const std::string& event) {
        if (event != "begun name_one_shot") return;
        begun = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the caller's 1.0 s
    });
    const std::string out = say(LINE);
    // On a machine too slow to begin within 1.0 s the line goes as heard; a begun run never does.
    EXPECT_EQ(out, begun ? "whisper Tavi Fernholt see you" : LINE);
}

}  // namespace name_one_shot_tests
