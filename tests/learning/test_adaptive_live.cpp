// Live typed learning through the running learning worker: its own journal, its database.
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_sqlite.hpp"
#include "nim_thread.hpp"
#include "social_context.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace nim;
using nim::test::eventually;

namespace {

// Runs a real manager against temporary paths, with a fake clock and a game run that the test
// switches on and off. The manager holds pointers into the fixture, so each test keeps it as a
// local that ends first.
struct LiveTypedTest : ::testing::Test {
    test::TempDir dir;
    FakeClock clock;
    LogCapture logs;
    fs::path cfg = dir / "cfg";
    fs::path db_file = cfg / "social_context.sqlite3";
    // The game run as the manager sees it. It is guarded because the test changes it while the
    // worker may be reading it.
    Guarded<std::optional<wow_session_record>> run;

    // The decisions settings are shared by the whole process, so they are pointed at this test's
    // directory and clock before any manager exists.
    LiveTypedTest() {
        fs::create_directories(dir / "proc");
        fs::create_directories(dir / "home");
        decisions::set_path(dir / "decisions.jsonl");
        decisions::set_clock(&clock);
        decisions::reset_session();
    }
    // Runs before the members are destroyed, so decisions lets go of clock and directory while
    // both still exist.
    ~LiveTypedTest() override {
        decisions::set_path(std::nullopt);
        decisions::set_clock(nullptr);
        decisions::reset_session();
    }
    std::unique_ptr<SocialContextManager> make() {
        SocialContextOptions o;
        o.db_path = db_file;
        o.log_path = dir / "WoWChatLog.txt";
        o.poll_interval = 2.0;
        o.clock = &clock;
        o.proc_root = dir / "proc";
        o.root = dir / "home";
        o.home = dir / "home";
        // With the chat log off, the typed mappings can come only from the lines recorded through
        // the manager.
        o.chat_log_allowed_provider = [] { return false; };
        auto m = SocialContextManager::create(std::move(o));
        // Asks for the current value on each call, so setting run is all a test needs to start or
        // end the game.
        m->set_remote_session_provider([this] { return run.get(); });
        return m;
    }
    // Records a line pressed at the current fake time and only then moves the clock, so the next
    // line follows 2 s later, well within the retry window.
    void line(SocialContextManager& m, const std::string& raw, ExpressionIntent intent) {
        ExpressionArgs e;
        e.raw_text = raw;
        e.processed_text = raw;
        e.intent = std::move(intent);
        e.pressed_at = clock.wall();
        m.record_expression(e);
        clock.advance(2.0);
    }
    // Opens its own connection, so it sees only what the worker has committed. It gives none while
    // the row is missing, which lets callers poll it. The target is not checked, as each heard
    // word has one mapping here.
    std::optional<std::string> status(const std::string& heard) {
        sql::Connection c(db_file);
        auto v = c.scalar("SELECT status FROM adaptive_mappings WHERE correction_type = 'intent' AND source_key = ?",
                          {heard});
        if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
        return std::get<std::string>(*v);
    }
    long long evidence() {
        sql::Connection c(db_file);
        return std::get<long long>(*c.scalar("SELECT COUNT(*) FROM adaptive_evidence"));
    }
};

// Follows the learning while the game runs and then through the end of the run, where the same
// journal is read once more.
TEST_F(LiveTypedTest, TwoRetriesSwitchAMappingOnMidSessionAndTheEndLearnsNothingTwice) {
    wow_session_record r;
    r.pid = 4242;
    r.cmdline = "Wow.exe";
    r.token = "pc:4242:1700000000";
    run.set(r);
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    for (int i = 0; i < 2; ++i) {
        line(*m, "potty hello all", ExpressionIntent{"chat", "say", "potty hello all", std::nullopt, false});
        line(*m, "party hello all", ExpressionIntent{"chat", "party", "hello all", std::nullopt, true});
        const std::string want = i == 0 ? "candidate" : "active";
        // Waiting in each round keeps the two retries in separate learning passes. Otherwise both
        // could be learned at once and the candidate state would never be seen.
        ASSERT_TRUE(eventually([&] { return status("potty") == want; })) << i;
    }
    EXPECT_TRUE(eventually([&] { return logs.contains("potty"); }));
    EXPECT_EQ(evidence(), 2);
    // The run ends with the chat log off: the journal is learned again, nothing twice.
    run.set(std::nullopt);
    // Longer than the poll interval of 2.0, so the end of the run is due to be noticed.
    clock.advance(3.0);
    ASSERT_TRUE(eventually([&] { return !m->wow_running(); }));
    m->close();
    // Counted again after closing, so that a second learning at the run's end would show up as
    // more than 2.
    EXPECT_EQ(evidence(), 2);
    EXPECT_EQ(status("potty"), "active");
    sql::Connection c(db_file);
    // The manager picks the session id itself, so the key is matched by its prefix.
    EXPECT_FALSE(c.scalar("SELECT value FROM meta WHERE key LIKE 'adaptive_learned_upto::%'"));
}

// New retry evidence for a mapping already switched off announces it again, with its
// target as the lists show it.
TEST_F(LiveTypedTest, AnUnlearnedMappingIsAnnouncedWithItsShownTarget) {
    {
        // Prepares the database in a scope of its own, so that this store is closed before the
        // manager opens the file.
        SocialContextDB db(db_file);
        db.db->run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                   "target_text, confidence, status, unlearned_at) "
                   "VALUES ('m1', 'intent', 'potty', 'potty', 'party', 'party', 0.05, 'unlearned', 1.0)");
    }
    wow_session_record r;
    r.pid = 4243;
    r.cmdline = "Wow.exe";
    r.token = "pc:4243:1700000000";
    run.set(r);
    auto m = make();
    // Guarded because the callback adds to it while the test is waiting.
    Guarded<std::vector<std::string>> told;
    m->set_unlearned_callback([&](const std::string& heard, const std::string& target) {
        told.with([&](std::vector<std::string>& t) { t.push_back(heard + " -> " + target); });
    });
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    line(*m, "potty hello all", ExpressionIntent{"chat", "say", "potty hello all", std::nullopt, false});
    line(*m, "party hello all", ExpressionIntent{"chat", "party", "hello all", std::nullopt, true});
    // The row holds "party", but the log line and the callback both show "/party".
    ASSERT_TRUE(eventually([&] { return logs.has_line("Unlearned: 'potty' -> '/party'"); }));
    EXPECT_EQ(told.get(), std::vector<std::string>{"potty -> /party"});
    // New evidence announces the mapping but does not bring it back.
    EXPECT_EQ(status("potty"), "unlearned");
    // Closed here because told, which the callback writes to, goes out of scope before m does.
    m->close();
}

}  // namespace
