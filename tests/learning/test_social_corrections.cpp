// The corrections of each line over a real learning database: uses recorded once the line
// is sent, hidden starters turned into one-shots, the repeat check before sending with its
// bounded wait, and the spoken reject.
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "social_context.hpp"
#include "social_lookups.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace nim;
using nim::test::eventually;

namespace {

struct CorrectionsTest : ::testing::Test {
    test::TempDir dir;
    FakeClock clock;
    LogCapture logs;
    fs::path cfg = dir / "cfg";
    fs::path db_file = cfg / "social_context.sqlite3";
    std::mutex unlearned_mutex;
    std::vector<std::string> unlearned;

    CorrectionsTest() {
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "proc");
        fs::create_directories(cfg);
        decisions::set_path(dir / "decisions.jsonl");
        decisions::set_clock(&clock);
        decisions::reset_session();
        SocialContextDB db(db_file);
        typed(db, "intent", "gilled", "guild", 0.95);
        typed(db, "intent", "rayed", "raid", 0.51);
        typed(db, "command_word", "numbah", "number", 0.95);
    }
    ~CorrectionsTest() override {
        decisions::set_path(std::nullopt);
        decisions::set_clock(nullptr);
        decisions::reset_session();
    }
    static void typed(SocialContextDB& db, const std::string& kind, const std::string& heard, const std::string& target,
                      double confidence) {
        db.db->run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                   "target_text, confidence, status) VALUES (?, ?, ?, ?, ?, ?, ?, 'active')",
                   {kind + ":" + heard, kind, adaptive_key(heard), heard, mapping_target_key(target), target, confidence});
    }
    std::unique_ptr<SocialContextManager> make() {
        SocialContextOptions o;
        o.db_path = db_file;
        o.log_path = dir / "WoWChatLog.txt";
        o.clock = &clock;
        o.proc_root = dir / "proc";
        o.root = dir / "home";
        o.home = dir / "home";
        o.chat_log_allowed_provider = [] { return true; };
        auto m = SocialContextManager::create(std::move(o));
        EXPECT_TRUE(eventually([&] {
            const auto l = m->lookups();
            const auto it = l->stored_indexes.find("intent");
            return m->database_open() && it != l->stored_indexes.end() && !it->second.empty();
        }));
        m->set_unlearned_callback([this](const std::string& heard, const std::string& target) {
            std::lock_guard lock(unlearned_mutex);
            unlearned.push_back(heard + " -> " + target);
        });
        return m;
    }
    // One sent line: begin, the intent lookup, finish.
    std::string line(SocialContextManager& m, const std::string& heard, bool sent = true) {
        m.begin_expression_corrections(true, clock.wall());
        m.unlearn_before_repeat(heard);
        std::string out = m.apply_adaptive_intent_correction(heard);
        if (sent) m.finish_expression_corrections(heard, out);
        return out;
    }
    long long stored_uses() {
        SocialContextDB db(db_file);
        const auto n = db.db->scalar("SELECT COUNT(*) FROM correction_uses");
        return n && std::holds_alternative<long long>(*n) ? std::get<long long>(*n) : -1;
    }
    std::optional<std::string> intent_of(SocialContextManager& m, const std::string& heard) {
        return m.resolve_adaptive_alias("intent", heard);
    }
    std::size_t decisions_of(const std::string& kind) {
        std::size_t n = 0;
        for (const Json& e : decisions::read())
            if (json_string(e, "kind") == kind) ++n;
        return n;
    }
};

TEST_F(CorrectionsTest, UsesReachTheDatabaseOnlyForSentLines) {
    auto m = make();
    // Capture is off until a line begins: nothing is noted.
    EXPECT_EQ(m->apply_adaptive_intent_correction("gilled hi"), "guild hi");
    EXPECT_TRUE(m->expression_uses().empty());

    // A test line notes nothing either and keeps the last recorded line's uses.
    line(*m, "gilled hello");
    m->begin_expression_corrections(false);
    EXPECT_EQ(m->apply_adaptive_intent_correction("gilled again"), "guild again");
    ASSERT_EQ(m->expression_uses().size(), 1u);

    // One use per mapping and line, however often it changed the line.
    m->begin_expression_corrections(true, clock.wall());
    m->note_correction_use("intent", "gilled", "guild");
    m->note_correction_use("intent", "GILLED", "Guild");
    EXPECT_EQ(m->expression_uses().size(), 1u);
    m->finish_expression_corrections("gilled x", "/g x");
    EXPECT_TRUE(eventually([&] { return stored_uses() == 2; }));
    EXPECT_EQ(decisions_of("fired"), 2u);

    // A line the input refused never finishes: its use is not recorded.
    line(*m, "gilled refused", false);
    clock.advance(1.0);
    line(*m, "nothing learned here");
    EXPECT_TRUE(eventually([&] { return !m->worker_stopped(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(stored_uses(), 2);
    EXPECT_EQ(decisions_of("fired"), 2u);
    m->close();
}

TEST_F(CorrectionsTest, AHiddenStarterIsStoredOnceAsAOneShot) {
    auto m = make();
    const auto l = m->lookups();
    ASSERT_TRUE(l->starter_virtual.contains({"intent", "gild"}));
    // Not sent: its one-shot is forgotten with the line and fires again on the next.
    EXPECT_EQ(line(*m, "gild refused", false), "guild refused");
    EXPECT_EQ(m->pending_one_shots().size(), 1u);
    m->begin_expression_corrections(true, clock.wall());
    EXPECT_TRUE(m->pending_one_shots().empty());
    EXPECT_EQ(m->apply_adaptive_intent_correction("gild hi"), "guild hi");
    m->note_correction_use("intent", "gild", "guild");  // a second use before it is stored
    EXPECT_EQ(m->expression_uses().size(), 1u);
    EXPECT_TRUE(logs.contains("One-shot: [intent] 'gild' -> 'guild' (sound 1.00)"));
    m->finish_expression_corrections("gild hi", "/g hi");
    EXPECT_TRUE(eventually([&] { return !m->lookups()->starter_virtual.contains({"intent", "gild"}); }));
    EXPECT_EQ(m->lookups()->stored_indexes.at("intent").at("gild"), "guild");
    EXPECT_TRUE(m->pending_one_shots().empty());
    EXPECT_EQ(decisions_of("adaptive_one_shot"), 1u);

    // In a test line the one-shot only shows what it would do.
    m->begin_expression_corrections(false);
    m->_fire_one_shot("intent", "whisker", "whisper", 0.87);
    EXPECT_TRUE(logs.contains("One-shot: [intent] 'whisker' -> 'whisper' (sound 0.87) [preview]"));
    EXPECT_TRUE(m->pending_one_shots().empty());
    m->close();
}

TEST_F(CorrectionsTest, ARepeatWithinTheRetryTimerUnlearnsBeforeSending) {
    auto m = make();
    EXPECT_EQ(line(*m, "rayed pull now"), "raid pull now");
    clock.advance(2.0);
    // Other words, or the same words too late, queue nothing.
    m->begin_expression_corrections(true, clock.wall());
    EXPECT_TRUE(m->unlearn_before_repeat("rayed pull later").empty());
    m->begin_expression_corrections(true, clock.wall() + 30.0);
    EXPECT_TRUE(m->unlearn_before_repeat("rayed pull now").empty());
    EXPECT_EQ(intent_of(*m, "rayed"), "raid");

    // Within the timer the weak mapping goes before the line is corrected.
    m->begin_expression_corrections(true, clock.wall());
    const auto off = m->unlearn_before_repeat("rayed pull now");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].source, "rayed");
    EXPECT_EQ(intent_of(*m, "rayed"), std::nullopt);
    EXPECT_EQ(m->apply_adaptive_intent_correction("rayed pull now"), "rayed pull now");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(unlearned_mutex);
        return unlearned == std::vector<std::string>{"rayed -> /raid"};
    }));
    m->close();
}

// The check before sending runs only for a press within the retry timer after the last
// corrected line finished.
TEST_F(CorrectionsTest, TheCheckBeforeSendingEndsWithTheRetryTimer) {
    struct Case {
        double after;  // seconds from the last line to the press, against the retry timer
        bool unlearns;
    };
    const Case cases[] = {{-0.5, true}, {0.0, true}, {0.5, false}, {1.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        {
            SocialContextDB db(db_file);
            db.db->run("UPDATE adaptive_mappings SET confidence = 0.51, status = 'active' WHERE source_key = 'rayed'");
        }
        auto m = make();
        line(*m, "rayed go");
        std::atomic<int> checks{0};
        m->set_item_hook([&](const std::string& event) { checks += event == "pre_send_repeat"; });
        m->begin_expression_corrections(true, clock.wall() + m->retry_timer_s() + c.after);
        EXPECT_EQ(m->unlearn_before_repeat("rayed go").size(), c.unlearns ? 1u : 0u);
        // a later item handled: whatever was queued before it has been seen
        EXPECT_FALSE(m->set_mapping_flag("intent", "nothing here", "say", std::string("pinned"), 30.0));
        EXPECT_EQ(checks.load(), c.unlearns ? 1 : 0) << "a check was queued";
        EXPECT_EQ(intent_of(*m, "rayed"), c.unlearns ? std::nullopt : std::optional<std::string>("raid"));
        m->set_item_hook({});
        m->close();
    }
}

TEST_F(CorrectionsTest, TheCheckBeforeSendingWaitsAtMostItsTimeout) {
    for (const bool begun : {false, true}) {
        SCOPED_TRACE(begun ? "begun" : "not begun");
        {
            SocialContextDB db(db_file);
            db.db->run("UPDATE adaptive_mappings SET confidence = 0.51, status = 'active' WHERE source_key = 'rayed'");
        }
        auto m = make();
        line(*m, "rayed go");
        clock.advance(1.0);
        std::atomic<bool> held{false};
        m->set_item_hook([&](const std::string& event) {
            if (event == (begun ? "begun pre_send_repeat" : "pre_send_repeat")) {
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            }
        });
        m->begin_expression_corrections(true, clock.wall());
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(m->unlearn_before_repeat("rayed go", 0.5).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
        EXPECT_TRUE(held);
        // The late item is skipped; one already begun still switches the mapping off.
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        EXPECT_EQ(intent_of(*m, "rayed"), begun ? std::nullopt : std::optional<std::string>("raid"));
        m->set_item_hook({});
        m->close();
    }
}

TEST_F(CorrectionsTest, SpokenRejectTakesTheLatestCorrection) {
    auto m = make();
    using R = SocialContextManager::reject_result;
    auto status = [](const R& r) { return r.status; };

    line(*m, "gilled one");
    clock.advance(25.0);
    EXPECT_EQ(status(m->reject_last_correction()), "nothing");  // too long ago

    // Two corrections on one line: "several", and nothing is taken off.
    m->begin_expression_corrections(true, clock.wall());
    m->apply_adaptive_intent_correction("gilled a");
    m->note_correction_use("command_word", "numbah", "number");
    m->finish_expression_corrections("gilled a", "/g a");
    EXPECT_EQ(status(m->reject_last_correction()), "several");
    EXPECT_EQ(status(m->reject_last_correction()), "several");

    // A line with none after one with one: the earlier one is rejected, then nothing is left.
    clock.advance(1.0);
    line(*m, "gilled b");
    clock.advance(4.0);
    line(*m, "plain words");
    const R r = m->reject_last_correction();
    EXPECT_EQ(r.status, "rejected");
    EXPECT_EQ(r.source, "gilled");
    EXPECT_EQ(r.target, "/guild");  // as the lists show it
    EXPECT_EQ(intent_of(*m, "gilled"), std::nullopt);
    EXPECT_EQ(status(m->reject_last_correction()), "nothing");
    m->close();
}

// A spoken reject that timed out (its full 3 s) has taken the use off: the worker still
// rejects the mapping when it gets there, and saying it again finds nothing.
TEST_F(CorrectionsTest, ARejectThatTimedOutIsCarriedOutLater) {
    auto m = make();
    line(*m, "gilled hi");
    std::atomic<bool> hold{true};
    m->set_item_hook([&](const std::string& event) {
        if (event == "set_mapping_flag")
            while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(m->reject_last_correction().status, "nothing");
    EXPECT_TRUE(m->expression_uses().empty());
    EXPECT_EQ(intent_of(*m, "gilled"), "guild");
    hold = false;
    EXPECT_TRUE(eventually([&] { return intent_of(*m, "gilled") == std::nullopt; }));
    EXPECT_EQ(m->mappings("channels", std::string("rejected")).size(), 1u);
    EXPECT_EQ(m->reject_last_correction().status, "nothing");
    m->set_item_hook({});
    m->close();
}

TEST_F(CorrectionsTest, OneShotsOfTypedWords) {
    {
        SocialContextDB db(db_file);
        db.mark_own("Cato Vel");
    }
    auto m = make();
    m->begin_expression_corrections(true, clock.wall());
    using O = std::optional<std::string>;
    // numbers: at most three words, never a word that already is one
    EXPECT_EQ(m->type_number_one_shot("twelv"), O("12"));
    EXPECT_EQ(m->type_number_one_shot("one two three four"), std::nullopt);
    EXPECT_EQ(m->type_number_one_shot("five"), std::nullopt);
    // raid markers: plain phrases fire nothing, a misheard name or mark word fires
    EXPECT_EQ(m->raid_marker_action("marks skull"), O("/tm 8"));
    EXPECT_EQ(m->raid_marker_action("skull mark"), O("/tm 8"));
    const std::size_t before = m->pending_one_shots().size();
    EXPECT_EQ(m->raid_marker_action("mark skul"), O("/tm 8"));
    EXPECT_EQ(m->raid_marker_action("skull marc"), O("/tm 8"));
    EXPECT_EQ(m->pending_one_shots().size(), before + 2);
    // a channel word needs two words after it and never becomes "type"
    EXPECT_EQ(m->apply_adaptive_intent_correction("partie pull the boss"), "party pull the boss");
    EXPECT_EQ(m->apply_adaptive_intent_correction("partie now"), "partie now");
    // two-word emotes and lead-ins before a known player's whole name
    EXPECT_EQ(m->one_shot_two_part_emote("emote", "danse"), O("/dance"));
    EXPECT_EQ(m->one_shot_social_prefix({"invyte", "cato", "vel"}), O("invite cato vel"));
    EXPECT_EQ(m->one_shot_social_prefix({"invait", "cato", "vel"}), std::nullopt);  // sounds 0.88: not enough
    EXPECT_EQ(m->one_shot_social_prefix({"invyte", "nobody", "here"}), std::nullopt);
    // a misheard "number" after "type", followed by at most three words
    const std::pair<const char*, const char*> type_lines[] = {
        {"type numbr 42", "type number 42"},
        {"type numbr 4 2 7", "type number 4 2 7"},
        {"type numbr 4 2 7 9", "type numbr 4 2 7 9"},
        {"type numbr", "type numbr"},
    };
    for (const auto& [heard, out] : type_lines) EXPECT_EQ(m->apply_type_word_correction(heard), out) << heard;

    // Stored once the line is sent, and then an ordinary learned mapping.
    m->finish_expression_corrections("mark skul", "/tm 8");
    EXPECT_TRUE(eventually([&] { return m->resolve_adaptive_alias("number", "twelv") == O("12"); }));
    EXPECT_TRUE(eventually([&] { return m->pending_one_shots().empty(); }));

    // A test line shows the fix and stores nothing.
    m->begin_expression_corrections(false);
    EXPECT_EQ(m->type_number_one_shot("thurteen"), O("13"));
    EXPECT_TRUE(logs.contains("One-shot: [number] 'thurteen' -> '13' (sound "));
    EXPECT_TRUE(m->pending_one_shots().empty());
    m->close();
}

TEST_F(CorrectionsTest, NoDatabaseMeansNothingLearnedAndNoWait) {
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder where the database should be" : "a file that is not a database");
        fs::remove_all(db_file);
        if (folder)
            fs::create_directories(db_file);
        else
            std::ofstream(db_file) << std::string(4096, 'x');
        SocialContextOptions o;
        o.db_path = db_file;
        o.clock = &clock;
        o.proc_root = dir / "proc";
        o.root = dir / "home";
        o.home = dir / "home";
        auto m = SocialContextManager::create(std::move(o));
        EXPECT_TRUE(eventually([&] { return m->worker_stopped(); }));
        m->begin_expression_corrections(true, clock.wall());
        EXPECT_EQ(m->apply_adaptive_intent_correction("gilled hi"), "gilled hi");
        EXPECT_EQ(m->canonicalize_transcript_names("whisper brisa hi"), "whisper brisa hi");
        m->finish_expression_corrections("gilled hi", "gilled hi");
        EXPECT_TRUE(m->unlearn_before_repeat("gilled hi").empty());
        EXPECT_EQ(m->reject_last_correction().status, "nothing");
        m->close();
        if (!folder) {
            EXPECT_EQ(fs::file_size(db_file), 4096u);  // the player's file is left as it was
        }
    }
}

// The marker is looked for by name: a folder of that name pauses the hints too, and the
// lines still go out.
TEST_F(CorrectionsTest, NameHintsMarkerAsAFolder) {
    auto m = make();
    ASSERT_TRUE(eventually([&] { return m->database_open(); }));
    fs::create_directories(cfg / NAME_HINTS_OFF_FILE);
    EXPECT_TRUE(m->name_hints_paused());
    EXPECT_TRUE(m->get_ranked_names().empty());
    EXPECT_EQ(m->apply_learned_corrections("party hi"), "party hi");
    m->close();
}

}  // namespace
