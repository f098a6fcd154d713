// The learning worker over a real database, real chat logs and journals in a temporary
// folder, with a provided WoW run and the clock injected.
#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_sqlite.hpp"
#include "nim_thread.hpp"
#include "social_context.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace nim;
using nim::test::eventually;

namespace {

// Reads the file afresh at each call, so a test can poll the result. A file that does not exist
// yet gives an empty list, and the newline at the end of the last line adds no empty entry.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file, std::ios::binary);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The fixture outlives each manager made in a test body, which the provider lambdas need: they
// capture this and may run on the worker's thread. That is also why allowed is atomic and run sits
// behind a guard. The temporary folder is declared first and so is removed last.
struct ManagerTest : ::testing::Test {
    test::TempDir dir;
    FakeClock clock;
    LogCapture logs;
    fs::path cfg = dir / "cfg";
    // The constructor does not create the settings folder. A test that writes there before a
    // manager exists has to create it first.
    fs::path db_file = cfg / "social_context.sqlite3";
    fs::path log = dir / "WoWChatLog.txt";
    fs::path runtime = cfg / RUNTIME_STATE_NAME;
    std::atomic<bool> allowed{true};
    Guarded<std::optional<wow_session_record>> run;

    // The decisions log is shared by the whole process, so its path, clock and session are set for
    // each test and undone in the destructor.
    ManagerTest() {
        fs::create_directories(dir / "proc");
        fs::create_directories(dir / "home");
        decisions::set_path(dir / "decisions.jsonl");
        decisions::set_clock(&clock);
        decisions::reset_session();
    }
    // Takes the clock pointer back before the fake clock is destroyed; otherwise later decisions
    // would go through a dangling pointer.
    ~ManagerTest() override {
        decisions::set_path(std::nullopt);
        decisions::set_clock(nullptr);
        decisions::reset_session();
    }

    // The process and home folders are the empty ones made by the constructor, so a run reaches
    // the manager through the provider alone.
    SocialContextOptions options() {
        SocialContextOptions o;
        o.db_path = db_file;
        o.log_path = log;
        o.poll_interval = 2.0;
        o.clock = &clock;
        o.proc_root = dir / "proc";
        o.root = dir / "home";
        o.home = dir / "home";
        o.chat_log_allowed_provider = [this] { return allowed.load(); };
        return o;
    }
    // Puts the shared run behind the provider. The worker asks for it on its own thread, so a test
    // waits for wow_running instead of expecting it directly after this call.
    std::unique_ptr<SocialContextManager> make(SocialContextOptions o) {
        auto m = SocialContextManager::create(std::move(o));
        m->set_remote_session_provider([this] { return run.get(); });
        return m;
    }
    std::unique_ptr<SocialContextManager> make() { return make(options()); }

    // The token joins pid and start stamp: pid 7 with "100" gives "pc:7:100". The same pid with
    // "200" is therefore another run.
    static wow_session_record pc_run(long long pid, const std::string& started, std::optional<std::string> log_path) {
        wow_session_record r;
        r.pid = pid;
        r.cmdline = "Wow.exe";
        r.token = "pc:" + std::to_string(pid) + ":" + started;
        r.log_path = std::move(log_path);
        return r;
    }
    // Appends one finished line. The temporary stream is closed at the end of the statement, so
    // the bytes are in the file before the next poll is made due.
    void say(const std::string& name, const std::string& body) {
        std::ofstream(log, std::ios::binary | std::ios::app) << "4/12 20:00:00.000  " << name << " says: " << body << "\n";
    }
    // The next poll is due: the worker's clock moves past the poll interval.
    void next_poll() { clock.advance(2.5); }
    // Sums over all sessions of the player, so a line imported twice shows up as 2. SUM over no
    // rows is NULL, which COALESCE turns into 0. The column name is pasted into the SQL and must
    // be a literal from the test; the key is the name in lower case.
    long long count(const std::string& player, const std::string& column) {
        sql::Connection c(db_file);
        auto v = c.scalar("SELECT COALESCE(SUM(" + column + "), 0) FROM player_sessions WHERE player_key = ?", {player});
        return std::get<long long>(*v);
    }
    // One entry for each session row, in the order they were created, so the size also tells how
    // many sessions were written.
    std::vector<std::string> sources() {
        std::vector<std::string> out;
        sql::Connection c(db_file);
        auto st = c.query("SELECT source FROM sessions ORDER BY id");
        while (st.step()) out.push_back(st.get_text("source"));
        return out;
    }
    // A decisions file that was never written reads as empty text, so a search in it simply finds
    // nothing.
    std::string decisions_text() { return read_file(dir / "decisions.jsonl").value_or(""); }
};

// Values below a floor are raised, not refused: 0.5 s becomes 2, 10 s becomes 60 and a limit of 0
// becomes 1. The missing folders of the database path are created, and the runtime file is placed
// beside the database.
TEST_F(ManagerTest, OptionsKeepTheirFloors) {
    auto o = options();
    o.poll_interval = 0.5;
    o.reassert_seconds = 10;
    o.keyword_limit = 0;
    o.db_path = dir / "a" / "b" / "social_context.sqlite3";
    auto m = make(o);
    EXPECT_EQ(m->poll_interval, 2.0);
    EXPECT_EQ(m->reassert_seconds, 60.0);
    EXPECT_EQ(m->keyword_limit, 1);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_EQ(m->runtime_state_path, dir / "a" / "b" / RUNTIME_STATE_NAME);
    EXPECT_TRUE(eventually([&] { return m->database_open(); }));
    m->close();
    EXPECT_FALSE(m->database_open());
}

// Start, journal lines, a flush, the run gone: the whole life of one session.
TEST_F(ManagerTest, OneSessionFromStartToEnd) {
    // This line is in the log before the manager first sees the option on, so it must never be
    // counted; the check on "brisa" below relies on it.
    say("Brisa", "written before the option was on");
    run.set(pc_run(4242, "1700000000", log.string()));
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    const std::string id = *m->session_uuid();
    EXPECT_TRUE(is_session_uuid(id));
    ASSERT_TRUE(eventually([&] { return fs::exists(runtime); }));
    const auto state = parse_runtime_state(*read_file(runtime), cfg);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->process_token, "pc:4242:1700000000");
    EXPECT_EQ(state->pid, 4242);
    EXPECT_EQ(state->session_uuid, id);
    EXPECT_EQ(state->journal_path, journal_path_for(cfg, id));
    EXPECT_EQ(state->log_path, log.string());
    // Compares the raw start of the file, because parsing it would not notice a change in the
    // order of the keys.
    EXPECT_EQ(read_file(runtime)->rfind("{\"process_token\": ", 0), 0u);

    ExpressionArgs e;
    // The accented letter has to reach the journal as plain UTF-8, not as an escape, which the
    // text comparison below checks.
    e.raw_text = "tell brisa héllo";
    e.processed_text = "/w Brisa héllo";
    e.intent = ExpressionIntent{"chat", "whisper", "héllo", std::nullopt, true};
    e.pressed_at = clock.wall() - 1.0;
    m->record_expression(e);
    m->record_sent_message("whisper", "héllo", true);
    const fs::path journal = journal_path_for(cfg, id);
    ASSERT_TRUE(eventually([&] { return lines_of(journal).size() == 2; }));
    const auto lines = lines_of(journal);
    // The line is checked in two parts, around the time value: first its start, then everything
    // that follows the time.
    EXPECT_EQ(lines[0].rfind("{\"event\": \"expression\", \"time\": ", 0), 0u);
    EXPECT_NE(lines[0].find("\"raw_text\": \"tell brisa héllo\", \"text\": \"/w Brisa héllo\", "
                            "\"processed_text\": \"/w Brisa héllo\", \"kind\": \"chat\", \"channel\": \"whisper\", "
                            "\"message\": \"héllo\", \"action\": null, \"explicit\": true, \"session_uuid\": \"" +
                            id + "\"}"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("{\"event\": \"sent\", \"time\": ", 0), 0u);

    // The chat-log command is due while no success has been reported. The reported success ends
    // that, and the flush further down makes it due again.
    EXPECT_TRUE(m->should_assert_logging());
    m->note_logging_assertion(true);
    EXPECT_FALSE(m->should_assert_logging());
    EXPECT_EQ(m->logging_state(), LOGGING_ASSUMED_ENABLED);

    say("Cato", "after a reload");
    next_poll();
    // The counter and the row are waited for together, since the flush is worked through on the
    // worker's thread.
    ASSERT_TRUE(eventually([&] { return m->chat_log_flushes() == 1 && count("cato", "say") == 1; }));
    EXPECT_TRUE(m->should_assert_logging());
    EXPECT_NE(decisions_text().find("\"relog\""), std::string::npos);
    // logged after the flush is counted
    EXPECT_TRUE(eventually([&] { return logs.contains("SocialContext: processed live chat-log flush bytes="); }));
    EXPECT_EQ(count("brisa", "say"), 0);

    run.set(std::nullopt);
    next_poll();
    ASSERT_TRUE(eventually([&] { return !m->wow_running(); }));
    // The final import raises the counter as well, from 1 to 2, although the log has not grown:
    // the message checked below reports bytes=0.
    EXPECT_EQ(m->chat_log_flushes(), 2);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(eventually([&] { return !fs::exists(runtime); }));
    // The flush and the final import belong to the same session, so there is one row and not two.
    EXPECT_EQ(sources(), std::vector<std::string>{"wow_process"});
    // Still 1 after the second import, so the line read at the flush was not read again at the
    // end.
    EXPECT_EQ(count("cato", "say"), 1);
    EXPECT_TRUE(logs.contains("SocialContext: finalized session " + id + " bytes=0 events=0 journal=2"));
    EXPECT_FALSE(m->should_assert_logging());
}

// Each block destroys its manager before the next one starts, as a restart of the program would.
// First the run goes on and is resumed, then it is gone and gets finalized, and last there is only
// new log text to import.
TEST_F(ManagerTest, RestartResumesTheRunOrFinalizesIt) {
    run.set(pc_run(7, "100", log.string()));
    std::string id;
    {
        auto m = make();
        ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
        id = *m->session_uuid();
        m->record_sent_message("say", "hello", false);
        ASSERT_TRUE(eventually([&] { return fs::exists(journal_path_for(cfg, id)); }));
    }
    // Destroying the manager does not end the session: the runtime file stays, and the next start
    // finds the run through it.
    EXPECT_TRUE(fs::exists(runtime));
    {
        auto m = make();
        ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
        EXPECT_EQ(*m->session_uuid(), id);
        // Resuming keeps the journal as it was, with neither a lost nor a repeated line.
        EXPECT_EQ(lines_of(journal_path_for(cfg, id)).size(), 1u);
    }
    say("Brisa", "while nobody watched");
    run.set(std::nullopt);
    {
        auto m = make();
        // The runtime file was left by the manager before, so its disappearance shows that the
        // recovery has dealt with the old run.
        ASSERT_TRUE(eventually([&] { return m->database_open() && !fs::exists(runtime); }));
        ASSERT_TRUE(eventually([&] { return sources().size() == 1; }));
        EXPECT_EQ(sources()[0], "startup_recovery");
        EXPECT_FALSE(m->wow_running());
        EXPECT_TRUE(eventually([&] { return !fs::exists(journal_path_for(cfg, id)); }));
        EXPECT_EQ(count("brisa", "say"), 1);
    }
    // Lines written while no session was open are imported at the next start.
    say("Cato", "between runs");
    auto m = make();
    ASSERT_TRUE(eventually([&] { return sources().size() == 2; }));
    EXPECT_EQ(sources()[1], "startup_unprocessed");
    EXPECT_EQ(count("cato", "say"), 1);
    // The recovery already read this line, and the import of the new text starts behind it.
    EXPECT_EQ(count("brisa", "say"), 1);
}

// A last line WoW has not finished is no news: restarts over it write no session.
TEST_F(ManagerTest, UnfinishedLastLineMakesNoSessionAtStart) {
    say("Brisa", "hello");
    // No newline at the end: this is the state of the file while a line is still being written.
    std::ofstream(log, std::ios::binary | std::ios::app) << "4/12 20:00:01.000  Cato says: half writ";
    fs::create_directories(cfg);
    {
        // The option was on before, so the log is not skipped.
        SocialContextDB db(db_file, clock);
        db.set_meta(CHAT_LOG_ALLOWED_META, "1");
        db.db->commit();
    }
    // The first start imports the finished line. The second and third find nothing but the
    // fragment, so the list of sources must stay at one entry.
    for (int start = 0; start < 3; ++start) {
        auto m = make();
        ASSERT_TRUE(eventually([&] { return m->database_open(); }));
        m->close();
    }
    EXPECT_EQ(sources(), std::vector<std::string>{"startup_unprocessed"});
    EXPECT_EQ(count("brisa", "say"), 1);
    EXPECT_EQ(count("cato", "say"), 0);

    // Once the line is finished the next start takes it.
    std::ofstream(log, std::ios::binary | std::ios::app) << "ten\n";
    {
        auto m = make();
        ASSERT_TRUE(eventually([&] { return sources().size() == 2; }));
    }
    // Counted once and as a whole line, so the earlier starts did not move past the fragment's
    // beginning.
    EXPECT_EQ(count("cato", "say"), 1);
}

// A run restarting (new start stamp) ends one session and starts the next in the same poll.
TEST_F(ManagerTest, NewRunReplacesTheSession) {
    run.set(pc_run(7, "100", log.string()));
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    const std::string first = *m->session_uuid();
    // Only the start stamp differs; the pid stays 7, so comparing pids would miss the change.
    run.set(pc_run(7, "200", log.string()));
    next_poll();
    // The id is checked for presence before it is read, because it is optional and the worker is
    // changing it meanwhile.
    ASSERT_TRUE(eventually([&] { return m->session_uuid() && *m->session_uuid() != first; }));
    EXPECT_TRUE(m->wow_running());
    // The runtime file is waited for separately. A read that finds it missing gives empty text,
    // which does not parse, and the wait goes on.
    EXPECT_TRUE(eventually([&] {
        const auto state = parse_runtime_state(read_file(runtime).value_or(""), cfg);
        return state && state->process_token == "pc:7:200";
    }));
}

// The first lines of a streamed session's mirror are imported at once, with no relog.
TEST_F(ManagerTest, FirstMirrorLinesAreImportedWithoutARelog) {
    // Neither the mirror file nor its folder exists when the session starts; both appear only
    // after the run has been seen.
    const fs::path mirror = dir / "mirror" / "WoWChatLog.txt";
    auto streamed = pc_run(9, "500", mirror.string());
    streamed.token = "companion:pc1:9:500";
    streamed.remote = true;
    run.set(streamed);
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    fs::create_directories(mirror.parent_path());
    std::ofstream(mirror, std::ios::binary) << "4/12 20:00:00.000  Dagna says: hi from the pc\n";
    next_poll();
    ASSERT_TRUE(eventually([&] { return count("dagna", "say") == 1; }));
    EXPECT_EQ(m->chat_log_flushes(), 0);
    EXPECT_EQ(sources(), std::vector<std::string>{"companion_flush"});
    // Imported lines leave the command due again even though no flush was counted.
    EXPECT_EQ(m->logging_state(), LOGGING_REASSERT_DUE);
}

// A log whose only change is its file id (copied back in place) is no flush.
TEST_F(ManagerTest, NewFileIdAloneIsNoFlush) {
    say("Brisa", "hello");
    // A whole second: std::filesystem sets no finer time on Windows.
    const auto stamp = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(log));
    // Rounded down beforehand so that the same time can be put back exactly after the copy.
    fs::last_write_time(log, stamp);
    run.set(pc_run(7, "100", log.string()));
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the first poll is over
    // Copying and renaming puts a different file with the same bytes under the old path. With the
    // time restored as well, only the file id is left as a difference.
    fs::copy_file(log, dir / "copy.txt");
    fs::rename(dir / "copy.txt", log);
    fs::last_write_time(log, stamp);
    next_poll();
    // The expected result is that nothing happens, so there is no condition to wait for. The pause
    // gives the worker time to make the poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(m->chat_log_flushes(), 0);
    EXPECT_TRUE(sources().empty());
    EXPECT_EQ(m->logging_state(), LOGGING_NEEDS_ENABLE);
}

// The same step error every poll is logged once a minute.
TEST_F(ManagerTest, RepeatedStepErrorsAreLoggedOnceAMinute) {
    // A folder stands where the temporary file would be written. Its inner folder keeps it from
    // being empty, so a plain remove of it fails too.
    fs::create_directories(dir / "cfg" / "social_context_runtime.tmp" / "busy");
    std::atomic<int> polls{0};
    std::atomic<int> unarmed{0};
    std::atomic<bool> armed{false};
    // The manager is declared after the counters its provider captures by reference, so it is
    // destroyed before them.
    auto m = SocialContextManager::create(options());
    // A new run at every poll, each start failing to save; none until the start-up is over,
    // which would end the worker instead.
    m->set_remote_session_provider([&]() -> std::optional<wow_session_record> {
        if (!armed) {
            ++unarmed;
            return std::nullopt;
        }
        // The counter serves as start stamp, giving "pc:1:1", "pc:1:2" and so on. Each poll thus
        // sees a new run and tries to save the runtime file again.
        return pc_run(1, std::to_string(++polls), std::nullopt);
    });
    // Counts the lines that begin with the message; each comparison adds 0 or 1.
    const auto errors = [&] {
        int n = 0;
        for (const auto& l : logs.lines()) n += l.rfind("SocialContext background error, skipping this step: ", 0) == 0;
        return n;
    };
    // One poll's step begun; the one worker has finished the step before.
    const auto poll = [&] {
        const int before = polls;
        next_poll();
        // The provider being asked shows only that the step has begun, not that it has failed. A
        // failed assertion here leaves this lambda, not the test.
        ASSERT_TRUE(eventually([&] { return polls > before; }, 120));
    };
    // the start-up asks for the run once, and its end is the worker loop's first poll
    ASSERT_TRUE(eventually([&] { return unarmed >= 2; }, 120));
    armed = true;
    poll();
    // Waited for, since the step may still be on its way to the error after the provider has
    // answered.
    EXPECT_TRUE(eventually([&] { return errors() == 1; }, 120));
    // Three polls move the clock by 7.5 s. Once the third has begun, the two before it are
    // finished and their errors would have been logged.
    poll();
    poll();
    poll();
    EXPECT_EQ(errors(), 1) << "two more failed steps within the minute";
    // With the 7.5 s already gone, this takes the clock past the minute since the logged error.
    // The first poll after it may log again; the second makes sure that the first is finished.
    clock.advance(60.0);
    poll();
    poll();
    EXPECT_EQ(errors(), 2) << "a minute later, once more";
}

// With the option off the session is still tracked and its journal written, but at the end the
// journal is deleted and no session row is stored.
TEST_F(ManagerTest, ChatLogOptionOffLeavesTheLogAlone) {
    allowed = false;
    say("Brisa", "private");
    run.set(pc_run(7, "100", log.string()));
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    const std::string id = *m->session_uuid();
    // A session is running, so it is the option alone that keeps the command from being due.
    EXPECT_FALSE(m->should_assert_logging());
    m->record_sent_message("say", "hello", false);
    ASSERT_TRUE(eventually([&] { return fs::exists(journal_path_for(cfg, id)); }));
    run.set(std::nullopt);
    next_poll();
    ASSERT_TRUE(eventually([&] { return !m->wow_running(); }));
    EXPECT_FALSE(fs::exists(journal_path_for(cfg, id)));
    EXPECT_TRUE(sources().empty());

    // Switched on: everything written so far counts as read.
    allowed = true;
    next_poll();
    ASSERT_TRUE(eventually([&] { return logs.contains("SocialContext: chat log option on; reading starts at the end"); }));
    allowed = false;
    next_poll();
    ASSERT_TRUE(eventually([&] { return logs.contains("SocialContext: chat log option off; the chat log is left alone"); }));
    // The worker has to be gone before the test opens the database itself and reads the final
    // values.
    m.reset();
    SocialContextDB db(db_file, clock);
    // The stored offset equals the file size, so the line written while the option was off counts
    // as read. The key holds the canonical path, which is why the test resolves it in the same
    // way.
    EXPECT_EQ(db.get_meta("log::" + fs::canonical(log).string() + "::offset"), std::to_string(fs::file_size(log)));
    EXPECT_EQ(db.get_meta(CHAT_LOG_ALLOWED_META), "0");
}

TEST_F(ManagerTest, MissingChatLogKeepsNothingOfTheJournal) {
    run.set(pc_run(7, "100", (dir / "gone" / "WoWChatLog.txt").string()));
    auto o = options();
    // Neither this path nor the one named by the run exists, so no log can be found at the end of
    // the session.
    o.log_path = dir / "none.txt";
    auto m = make(o);
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    const std::string id = *m->session_uuid();
    m->record_sent_message("say", "hello", false);
    ASSERT_TRUE(eventually([&] { return fs::exists(journal_path_for(cfg, id)); }));
    run.set(std::nullopt);
    next_poll();
    ASSERT_TRUE(eventually([&] { return !m->wow_running(); }));
    // Without a log the journal has nothing to be matched with: a warning is logged and the file
    // is deleted, not kept for a later start.
    EXPECT_TRUE(logs.contains("SocialContext warning: journal exists but WoWChatLog.txt was not found"));
    EXPECT_FALSE(fs::exists(journal_path_for(cfg, id)));
}

// A journal whose final import failed is taken up at the next start.
TEST_F(ManagerTest, OrphanedJournalIsImportedAtTheNextStart) {
    // The id has the form of a real session id, because the journal's file name is built from it
    // and no runtime file points to this journal.
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    fs::create_directories(cfg);
    std::ofstream(journal_path_for(cfg, id), std::ios::binary)
        << "{\"event\": \"sent\", \"time\": 1.0, \"channel\": \"say\", \"message\": \"hi\", \"session_uuid\": \"" << id
        << "\"}\n";
    // Has the prefix and the ending of a journal but no session id between them, so the recovery
    // must leave it in place.
    std::ofstream(cfg / "ptt-notes.jsonl") << "kept\n";
    say("Brisa", "hello");
    {
        // The option was on before, so the log is not skipped.
        SocialContextDB db(db_file, clock);
        // The surrounding block closes this connection before the manager opens the same database.
        db.set_meta(CHAT_LOG_ALLOWED_META, "1");
    }
    auto m = make();
    ASSERT_TRUE(eventually([&] { return !fs::exists(journal_path_for(cfg, id)); }));
    EXPECT_TRUE(fs::exists(cfg / "ptt-notes.jsonl"));
    ASSERT_TRUE(eventually([&] { return sources().size() == 1; }));
    // The chat line and the orphaned journal are taken up together, in one recovery session.
    EXPECT_EQ(sources()[0], "startup_recovery");
}

// The answer of the provider is kept for 2 s of the injected clock. Each way of failing to get an
// answer counts as a no.
TEST_F(ManagerTest, PermissionIsCachedAndFailuresCountAsOff) {
    std::atomic<int> asked{0};
    auto o = options();
    o.chat_log_allowed_provider = [&] {
        ++asked;
        return true;
    };
    SocialContextManager m(o);  // no worker: only this test asks
    EXPECT_TRUE(m.chat_log_allowed());
    EXPECT_TRUE(m.chat_log_allowed());
    // The second question within the same moment was answered from the kept value.
    EXPECT_EQ(asked, 1);
    clock.advance(2.0);
    EXPECT_TRUE(m.chat_log_allowed());
    EXPECT_EQ(asked, 2);

    // Setting a provider also drops the kept answer: the clock does not move here, and yet the
    // earlier yes is gone at the next question.
    m.set_chat_log_allowed_provider([]() -> bool { throw std::runtime_error("privacy file locked"); });
    EXPECT_FALSE(m.chat_log_allowed());
    EXPECT_TRUE(logs.has_line("SocialContext warning: chat log choice unreadable: privacy file locked"));

    // Without a provider the privacy rule answers; an unreadable privacy file means off.
    set_config_folders(ConfigFolders{dir / "privacy", dir / "privacy"});
    // A folder under the file's name is what makes it unreadable.
    fs::create_directories(dir / "privacy" / "privacy.json");
    m.set_chat_log_allowed_provider(nullptr);
    EXPECT_FALSE(m.chat_log_allowed());
    // The config folders are set for the whole process, so the override must not reach later
    // tests.
    set_config_folders(std::nullopt);
}

TEST_F(ManagerTest, ChatLogCommandDueStates) {
    auto o = options();
    o.reassert_seconds = 10;  // raised to 60
    // Built directly, without a worker until start is called, so that the state before any session
    // can be checked without a race.
    SocialContextManager m(o);
    m.set_remote_session_provider([this] { return run.get(); });
    // Before any session: never due, and a reported result changes nothing.
    EXPECT_FALSE(m.should_assert_logging());
    m.note_logging_assertion(true);
    EXPECT_EQ(m.logging_state(), LOGGING_NEEDS_ENABLE);

    run.set(pc_run(7, "100", std::nullopt));
    m.start();
    ASSERT_TRUE(eventually([&] { return m.wow_running(); }));
    EXPECT_TRUE(m.should_assert_logging());
    // A reported failure does not count as an assertion, so the command stays due.
    m.note_logging_assertion(false);
    EXPECT_TRUE(m.should_assert_logging());
    m.note_logging_assertion(true);
    EXPECT_FALSE(m.should_assert_logging());
    // The age of the last success is measured in wall time: at 59 s it is still fresh, and one
    // second more reaches the 60 s limit.
    clock.jump_wall(59);
    EXPECT_FALSE(m.should_assert_logging());
    clock.jump_wall(1);
    EXPECT_TRUE(m.should_assert_logging());
    EXPECT_EQ(m.logging_state(), LOGGING_REASSERT_DUE);
    allowed = false;
    // The permission is kept for 2 s, so the change of the option shows only after the clock has
    // passed that.
    clock.advance(2.0);
    EXPECT_FALSE(m.should_assert_logging());
}

// An item that is accepted has only been queued. Whether it was written shows later, in the
// journal or in the log.
TEST_F(ManagerTest, WorkItemsAndTheirAnswers) {
    run.set(pc_run(7, "100", std::nullopt));
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    const std::string id = *m->session_uuid();
    // An item without a kind but with a session id is a journal line of that session.
    Json plain = Json::object();
    plain["note"] = "x";
    plain["session_uuid"] = id;
    EXPECT_TRUE(m->put_work(WorkItem{"", plain, nullptr}));
    Json stray = Json::object();
    // The session id becomes part of a file name, so a text that would lead out of the folder has
    // to be refused.
    stray["session_uuid"] = "../../escape";
    EXPECT_TRUE(m->put_work(WorkItem{"", stray, nullptr}));
    // Of the two accepted items only the first reaches the journal; the second ends in the warning
    // checked next.
    ASSERT_TRUE(eventually([&] { return lines_of(journal_path_for(cfg, id)).size() == 1; }));
    EXPECT_TRUE(eventually([&] { return logs.contains("SocialContext warning: could not write PTT journal: bad session id"); }));

    struct Case {
        const char* event;
        Json data;
        Json answer;
    };
    const Case cases[] = {
        {"set_mapping_flag", Json::object(), false},
        {"delete_data", Json::object(), Json::object()},  // no parts: nothing deleted
        {"pre_send_repeat", Json::object(), Json::array()},
        {"name_one_shot", Json{{"text", "hello arlen"}}, "hello arlen"},
    };
    // Each kind of work has its own type of answer, and here nothing has been learned yet. The
    // one-shot text therefore comes back unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(m->wait_for_work(c.event, c.data, 20.0), c.answer);
    }

    m->close();
    EXPECT_TRUE(m->worker_stopped());
    EXPECT_FALSE(m->put_work(WorkItem{"sent", plain, nullptr}));
    const double before = clock.monotonic();
    // After close the default answer comes at once. The clock standing still shows that none of
    // the 3 s were waited.
    EXPECT_EQ(m->wait_for_work("set_mapping_flag", Json::object(), 3.0), false);
    EXPECT_EQ(clock.monotonic(), before);
}

// close gives up after about 2 s while a step still runs; the manager then waits for it as
// it goes, and the step never meets a destroyed manager.
TEST_F(ManagerTest, CloseReturnsWhileAStepRuns) {
    std::atomic<bool> slow{false}, inside{false};
    auto m = SocialContextManager::create(options());
    m->set_remote_session_provider([&]() -> std::optional<wow_session_record> {
        if (slow) {
            inside = true;
            // A real pause, longer than the roughly 2 s that close waits, so close has to give up
            // while this step is still running.
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        }
        return std::nullopt;
    });
    // Waits until the start-up has opened the database, so that the slow step is an ordinary poll.
    ASSERT_TRUE(eventually([&] { return m->database_open(); }));
    slow = true;
    next_poll();
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    m->close();
    const auto took = std::chrono::steady_clock::now() - t0;
    // Measured in real time because the pause is real. The lower bound shows that close did wait,
    // the upper one that it did not wait for the whole step.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3400));  // not the step's 3.5 s
    EXPECT_TRUE(m->database_open());  // the worker has not got there yet
    // Blocks until the step has ended. It is done here while slow and inside, which the provider
    // refers to, still exist.
    m.reset();
}

TEST_F(ManagerTest, FailedStartDisablesTheWorker) {
    auto o = options();
    // The failure comes from opening the database, which ends the worker before its first poll.
    fs::create_directories(dir / "db-folder");
    o.db_path = dir / "db-folder";  // a folder is no database
    auto m = make(o);
    ASSERT_TRUE(eventually([&] { return m->worker_stopped(); }));
    int disabled = 0;
    for (const auto& l : logs.lines()) disabled += l.rfind("SocialContext disabled after background error: ", 0) == 0;
    EXPECT_EQ(disabled, 1);
    // With no worker the changes answer only after their whole time-out (the fake clock's
    // sleep), the waits of the push-to-talk turn at once.
    const double t0 = clock.monotonic();
    // The default answer of a change that was not carried out.
    EXPECT_FALSE(m->set_mapping_flag("intent", "gilled", "guild", std::string("pinned")));
    EXPECT_DOUBLE_EQ(clock.monotonic() - t0, 3.0);
    EXPECT_EQ(m->delete_data({"words"}), std::nullopt);
    // Deleting waits 20 s after the 3 s of the mapping change, 3 + 20 = 23. The sum then stays at
    // 23 because the later calls do not wait.
    EXPECT_DOUBLE_EQ(clock.monotonic() - t0, 23.0);
    EXPECT_EQ(m->wait_for_work("pre_send_repeat", Json::object(), 1.0), Json::array());
    EXPECT_EQ(m->wait_for_work("name_one_shot", Json{{"text", "hi"}}, 1.0), "hi");
    EXPECT_DOUBLE_EQ(clock.monotonic() - t0, 23.0);
    EXPECT_FALSE(m->wow_running());
    // Closed for good: nothing is waited for any more.
    m->close();
    EXPECT_FALSE(m->set_mapping_flag("intent", "gilled", "guild", std::string("pinned")));
    EXPECT_EQ(m->delete_data({"words"}), std::nullopt);
    EXPECT_DOUBLE_EQ(clock.monotonic() - t0, 23.0);
}

// An exception from the provider is caught and logged as a warning; the worker goes on as if there
// were no run.
TEST_F(ManagerTest, ThrowingProviderCountsAsNoRun) {
    auto m = SocialContextManager::create(options());
    m->set_remote_session_provider([]() -> std::optional<wow_session_record> { throw std::runtime_error("link down"); });
    next_poll();
    EXPECT_TRUE(eventually([&] { return logs.has_line("SocialContext warning: companion session check failed: link down"); }));
    EXPECT_FALSE(m->wow_running());
    m->set_unlearned_callback([](const std::string&, const std::string&) { throw std::runtime_error("toast"); });
}

// A runtime file that cannot be written: at start-up the worker stops, at a poll it is a
// step error; the file holds the old contents or none, never a torn one.
TEST_F(ManagerTest, RuntimeFileUnderFailingWrites) {
    run.set(pc_run(7, "100", std::nullopt));
    {
        auto m = make();
        // Leaves a good runtime file behind: the manager is destroyed while the run is still going
        // on.
        ASSERT_TRUE(eventually([&] { return fs::exists(runtime); }));
    }
    const std::string old = *read_file(runtime);
    // A folder in the temporary file's place makes every write of it fail.
    const fs::path tmp = cfg / "social_context_runtime.tmp";
    fs::create_directories(tmp / "busy");
    {
        auto m = make();
        ASSERT_TRUE(eventually([&] { return m->worker_stopped(); }));
        EXPECT_TRUE(logs.contains("SocialContext disabled after background error: "));
        // The save failed before it touched the real file, so the contents of the earlier start
        // are still whole.
        EXPECT_EQ(read_file(runtime), old);
    }
    fs::remove_all(tmp);
    // With the write possible again and the run gone, the next start clears the old runtime file
    // and gives the poll case an empty beginning.
    run.set(std::nullopt);
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->database_open() && !fs::exists(runtime); }));
    // Blocked only after the start-up is over; a failure before that would stop the worker instead
    // of skipping one step.
    fs::create_directories(tmp / "busy");
    run.set(pc_run(8, "300", std::nullopt));
    next_poll();
    ASSERT_TRUE(eventually([&] { return logs.contains("SocialContext background error, skipping this step: "); }));
    // The session is open although its state could not be saved, so a failed save costs the file
    // and not the session.
    EXPECT_TRUE(m->wow_running());
    EXPECT_FALSE(fs::exists(runtime));
}

// Text that is not a JSON object gives no state at all. In an object each field is judged alone,
// and a bad one falls back to its empty value.
TEST(RuntimeFile, BadFilesReadAsEmptyOrSafe) {
    // A settings folder as each system writes one, and its text in JSON.
#ifdef _WIN32
    const fs::path cfg = "C:\\cfg";
    const std::string cfg_json = "C:\\\\cfg\\\\";
#else
    const fs::path cfg = "/tmp/cfg";
    const std::string cfg_json = "/tmp/cfg/";
#endif
    // Builds a state that holds nothing but the journal path, with the path escaped as the system
    // at hand needs it.
    const auto journal_json = [](const fs::path& p) { return Json{{"journal_path", path_utf8(p)}}.dump(); };
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_FALSE(parse_runtime_state("not json", cfg));
    EXPECT_FALSE(parse_runtime_state("[1, 2]", cfg));
    EXPECT_FALSE(parse_runtime_state("", cfg));
    const auto s = parse_runtime_state("{\"process_token\": \"pc:1:2\", \"pid\": \"12\", \"start_ticks\": 5, "
                                       "\"session_uuid\": \"../x\", \"started_at\": \"soon\", "
                                       "\"journal_path\": \"/etc/passwd\", \"log_path\": null}",
                                       cfg);
    ASSERT_TRUE(s);
    // The text "12" is not converted to a number: a value of the wrong type reads as 0, while the
    // proper number 5 beside it is kept.
    EXPECT_EQ(s->pid, 0);
    EXPECT_EQ(s->start_ticks, 5);
    EXPECT_EQ(s->session_uuid, "");
    EXPECT_EQ(s->started_at, 0.0);
    // A journal path outside the settings folder is dropped. This matters because the recovery
    // deletes the journal it finds here.
    EXPECT_FALSE(s->journal_path);
    EXPECT_FALSE(s->log_path);

    runtime_state r;
    r.process_token = "companion:pc1:7:9";
    r.pid = 7;
    r.session_uuid = id;
    // A quarter is exact in binary, so the number can be compared as text.
    r.started_at = 1700000000.25;
    r.journal_path = journal_path_for(cfg, id);
    r.log_path = "/home/deck/Mirror Ünicode/WoWChatLog.txt";
    const std::string text = dump_runtime_state(r);
    EXPECT_EQ(text, "{\"process_token\": \"companion:pc1:7:9\", \"pid\": 7, \"start_ticks\": 0, \"session_uuid\": \"" +
                        id + "\", \"started_at\": 1700000000.25, \"journal_path\": \"" + cfg_json + "ptt-" + id +
                        ".jsonl\", \"log_path\": \"/home/deck/Mirror Ünicode/WoWChatLog.txt\"}");
    const auto back = parse_runtime_state(text, cfg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->journal_path, r.journal_path);
    const std::string name = "ptt-" + id + ".jsonl";
    // The file name is right in both cases, but the journal has to lie directly in the settings
    // folder, neither below it nor reached through its parent.
    EXPECT_FALSE(parse_runtime_state(journal_json(cfg / "sub" / name), cfg)->journal_path);
    EXPECT_FALSE(parse_runtime_state(journal_json(cfg / ".." / name), cfg)->journal_path);

    // A settings folder outside ASCII (the player's own name in it) comes back whole.
    const fs::path named = cfg / utf8_path("Zo\xc3\xab \xe4\xb8\xad");
    r.journal_path = journal_path_for(named, id);
    r.log_path = path_utf8(named / "WoWChatLog.txt");
    // Parsed against the same folder that the journal was built from; with cfg the path would lie
    // one level too deep and be dropped.
    const auto named_back = parse_runtime_state(dump_runtime_state(r), named);
    ASSERT_TRUE(named_back);
    EXPECT_EQ(named_back->journal_path, r.journal_path);
    EXPECT_EQ(named_back->log_path, r.log_path);
}

// A line is kept only if it is a JSON object of the wanted session. Wrong types inside such a line
// do not make it lost.
TEST(JournalLines, BadLinesAreSkippedAndWrongTypesReadAsDefaults) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::optional<std::string> session = id;
    struct Case {
        std::string line;
        bool kept;
    };
    const Case cases[] = {
        {"not json", false},
        {"[1, 2]", false},
        {"{\"event\": \"sent\", \"session_uuid\": \"another\"}", false},
        {"{\"event\": \"sent\"}", false},
        {"{\"event\": \"expression\", \"session_uuid\": \"" + id + "\", \"raw_text\": \"" +
             std::string(10u << 20, 'a') + "\"}",
         true},
        {"{\"event\": \"expression\", \"session_uuid\": \"" + id +
             "\", \"time\": \"12:00\", \"explicit\": \"yes\", \"raw_text\": \"type arlen\"}",
         true},
    };
    std::vector<journal_record> records;
    for (const Case& c : cases) {
        // Cut to 80 characters because one of the lines holds 10 MiB of text.
        SCOPED_TRACE(c.line.substr(0, 80));
        auto parsed = read_journal_line(c.line, session);
        EXPECT_EQ(parsed.has_value(), c.kept);
        // The record's number is the list's size before the insert, so the kept lines are numbered
        // 0 and 1 without gaps for the skipped ones.
        if (parsed) records.push_back({records.size(), std::move(*parsed)});
    }
    const auto expressions = SocialContextDB::_journal_expressions(records);
    ASSERT_EQ(expressions.size(), 2u);
    EXPECT_EQ(expressions[0].raw.size(), 10u << 20);
    // The time "12:00" is text and reads as 0, and in the same way "yes" is no boolean and reads
    // as false.
    EXPECT_EQ(expressions[1].time, 0.0);
    EXPECT_FALSE(expressions[1].explicit_);
}

// A stale runtime file naming a journal outside the settings folder never deletes it.
TEST_F(ManagerTest, RecoveryTouchesOnlyJournalsOfTheSettingsFolder) {
    fs::create_directories(cfg);
    // The name is that of a proper journal and its id matches the runtime file; only the folder is
    // wrong.
    const fs::path outside = dir / "ptt-0f8fad5b-d9cb-469f-a165-70867728950e.jsonl";
    std::ofstream(outside) << "{}\n";
    std::ofstream(runtime) << "{\"process_token\": \"pc:1:2\", \"pid\": 1, \"start_ticks\": 2, \"session_uuid\": "
                              "\"0f8fad5b-d9cb-469f-a165-70867728950e\", \"started_at\": 5.0, \"journal_path\": "
                           << Json(path_utf8(outside)).dump() << ", \"log_path\": null}";
    auto m = make();
    // The runtime file is gone once the recovery is through, so the check on the outside file is
    // not made too early.
    ASSERT_TRUE(eventually([&] { return m->database_open() && !fs::exists(runtime); }));
    EXPECT_TRUE(fs::exists(outside));
}

}  // namespace

namespace {

// A misheard whisper and its retry, imported at a chat-log flush and again at the session's
// end: the alias is learned once, recorded once, and its evidence stays as it was.
TEST_F(ManagerTest, NameAliasLearnedAtAFlushIsNotCountedAgainAtTheEnd) {
    say("Brisa", "written before the session");
    run.set(pc_run(4343, "1700000100", log.string()));
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->wow_running(); }));
    // Both attempts carry the same message, so the name is the only thing in which the retry
    // differs from the first try.
    auto whisper = [&](const std::string& raw, const std::string& processed) {
        ExpressionArgs e;
        e.raw_text = raw;
        e.processed_text = processed;
        e.intent = ExpressionIntent{"chat", "whisper", "are you there", std::nullopt, true};
        e.pressed_at = clock.wall() - 1.0;
        m->record_expression(e);
    };
    whisper("whisper tavi fern hold are you there", "/w tavi fern hold are you there");
    // Puts 6 s between the misheard try and the retry, so the second expression gets a later press
    // time.
    clock.advance(6.0);
    whisper("whisper tavi fernholt are you there", "/w Tavi Fernholt are you there");
    const fs::path journal = journal_path_for(cfg, *m->session_uuid());
    ASSERT_TRUE(eventually([&] { return lines_of(journal).size() == 2; }));
    // Makes the log grow, which the next poll sees as a flush, and at the same time gives the name
    // in the spelling of the retry.
    std::ofstream(log, std::ios::binary | std::ios::app) << "4/12 20:00:00.000  Tavi Fernholt added to friends.\n";
    next_poll();
    ASSERT_TRUE(eventually([&] { return m->chat_log_flushes() == 1; }));
    // Opens its own connection at each call and returns nothing while the row is missing, so it
    // can be polled.
    auto alias = [&]() -> std::optional<std::pair<long long, double>> {
        sql::Connection c(db_file);
        auto st = c.query("SELECT evidence_count, confidence FROM learned_aliases WHERE heard_key = 'tavi fern hold'");
        if (!st.step()) return std::nullopt;
        return std::make_pair(st.get_int("evidence_count"), st.get_double("confidence"));
    };
    ASSERT_TRUE(eventually([&] { return alias().has_value(); }));
    const auto first = *alias();
    EXPECT_EQ(first.first, 1);
    // the worker logs the alias after its row is stored
    EXPECT_TRUE(eventually([&] {
        return logs.contains("SocialContext correction ACTIVE: 'tavi fern hold' -> 'Tavi Fernholt' confidence=");
    }));

    // The end of the run imports the whole journal once more, with the same two whispers in it.
    run.set(std::nullopt);
    next_poll();
    ASSERT_TRUE(eventually([&] { return !m->wow_running() && !fs::exists(journal); }));
    // Stops the worker first, so that nothing can change the row or the decisions file while they
    // are compared.
    m->close();
    // Both values come from the stored row, so even the confidence must be exactly equal.
    EXPECT_EQ(*alias(), first);
    const std::string text = decisions_text();
    // First and last position being equal means at most one entry. It would also hold with none,
    // which the next check rules out.
    EXPECT_EQ(text.find("\"name_learned\""), text.rfind("\"name_learned\""));
    EXPECT_NE(text.find("\"name_learned\""), std::string::npos);
}

}  // namespace
