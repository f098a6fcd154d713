// Whole push-to-talk turns against the real learning service: the voice service's hooks
// answered by a SocialContextManager over a real database in the rig's settings folder,
// following a WoW run whose chat log is a real file.
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "voice_harness.hpp"
#include "wow_voice_chat_deck.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace deck_learning_tests {
using namespace nim;
using test::eventually;

// Speaks turns into a voice rig and checks three traces of each: the lines delivered, the entries
// in the learning journal and the toasts. rig() fills the database first, then starts the learning
// manager with a made-up WoW run on the PC, and returns once a session is open. What a turn types
// can be read as soon as the turn returns, but the journal is written by a worker, so the tests
// poll for its entries. A test ends by shutting down the voice service and then closing the
// manager it uses.
struct LearningTurns : ::testing::Test {
    test::TempDir home;
    fs::path chat_log = home / "WoWChatLog.txt";
    // Empty until the voice service calls the factory in rig(). The tests keep this pointer to
    // look at the same manager that the service talks to.
    std::shared_ptr<SocialContextManager> manager;

    LearningTurns() {
        fs::create_directories(home / "proc");
        std::ofstream(chat_log) << "";
    }
    // The seed runs inside the factory, after the rig has put its settings folder in force and
    // before the manager opens the database. It is captured by copy because the factory may be
    // called after the options callback has returned.
    std::unique_ptr<test::VoiceRig> rig(std::function<void(SocialContextDB&)> seed = {}) {
        auto r = std::make_unique<test::VoiceRig>(nullptr, [&, seed](VoiceOptions& o) {
            // Copied out as a pointer: the factory must not hold on to the reference o, which is
            // good only during this callback.
            const Clock* clock = o.clock;
            o.learning_factory = [this, clock, seed]() -> std::shared_ptr<VoiceLearning> {
                SocialContextOptions so;  // the database: the settings folder in force
                if (seed) {
                    SocialContextDB db(DEFAULT_DB());
                    seed(db);
                }
                so.clock = clock;
                so.proc_root = home / "proc";
                so.root = home.path();
                so.home = home.path();
                so.chat_log_allowed_provider = [] { return true; };
                manager = std::make_shared<SocialContextManager>(std::move(so));
                // Reports a run on the PC whose chat log is the fixture's empty file. It is
                // registered before start(), so the manager's worker can find the run from its
                // first poll on.
                manager->set_remote_session_provider([this]() -> std::optional<wow_session_record> {
                    wow_session_record run;
                    run.pid = 77;
                    run.cmdline = "Wow.exe";
                    run.token = "pc:77:1";
                    run.log_path = chat_log.string();
                    run.remote = true;
                    return run;
                });
                manager->start();
                return std::make_shared<DeckLearning>(manager);
            };
        });
        // The tests dereference session_uuid() to form the journal's path, so no rig is returned
        // before a session has had its chance to open.
        EXPECT_TRUE(eventually([&] { return manager && manager->session_uuid().has_value(); }));
        return r;
    }
    // Adds an active mapping with the keys built by the service's own helpers, so that its lookups
    // match. For "intent" and "gilled" the id becomes "intent:gilled".
    static void typed(SocialContextDB& db, const std::string& kind, const std::string& heard,
                      const std::string& target, double confidence) {
        db.db->run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                   "target_text, confidence, status) VALUES (?, ?, ?, ?, ?, ?, ?, 'active')",
                   {kind + ":" + heard, kind, adaptive_key(heard), heard, mapping_target_key(target), target, confidence});
    }
    // Leaves out the chat-log command and the chat-closing line, which the service types on its
    // own account. back() is then the last spoken line.
    static std::vector<std::string> texts(const test::VoiceRig& r) {
        std::vector<std::string> out;
        for (const test::Delivered& d : r.voice->delivered())
            if (d.kind == "text" && d.value != RoutingMixin::WOW_CHAT_LOG_ENABLE_COMMAND && d.value != CHAT_CLOSE_LINE)
                out.push_back(d.value);
        return out;
    }
    // The journal's entries of one kind.
    static std::vector<Json> entries(const fs::path& journal, const std::string& event) {
        std::vector<Json> out;
        // A missing file counts as empty and a line that doesn't parse is skipped. The journal can
        // therefore be polled while the worker is still creating it or is halfway through a line.
        for (const std::string& l : py_splitlines(read_file(journal).value_or("")))
            if (auto j = parse_json(l); j && j->is_object() && json_string(*j, "event") == event) out.push_back(*j);
        return out;
    }
    static bool toasted(const test::VoiceRig& r, const std::string& title) {
        const Json status = r.voice->voice_toast_status();
        for (const Json& t : status["voice_toasts"])
            if (json_string(t, "title") == title) return true;
        return false;
    }
};

TEST_F(LearningTurns, ATurnIsJournalledAndTheNextCorrectedAsTyped) {
    auto r = rig([](SocialContextDB& db) {
        db.mark_own("Cato Vel");
        db.db->run("INSERT INTO learned_aliases (heard_key, heard_text, canonical_key, canonical_name, confidence, "
                   "active) VALUES ('kato vell', 'kato vell', 'cato vel', 'Cato Vel', 0.95, 1)");
        // The mapping starts at a confidence of 0.6 and is pinned below, before the first turn
        // that uses it.
        typed(db, "intent", "gilled", "guild", 0.6);
    });
    ASSERT_TRUE(manager->set_mapping_flag("intent", "gilled", "guild", std::string("pinned")));
    r->turn("hello there");
    const fs::path journal = journal_path_for(r->dir.path(), *manager->session_uuid());
    ASSERT_TRUE(eventually([&] { return !entries(journal, "expression").empty(); }));
    EXPECT_EQ(json_string(entries(journal, "expression")[0], "raw_text"), "hello there");

    r->turn("gilled ask them");
    EXPECT_EQ(texts(*r).back(), "/g Ask them");  // the pinned mapping
    // One use after the corrected channel word. It is still one after the whisper, because a
    // learned name is not counted as a use of a mapping.
    EXPECT_EQ(manager->expression_uses().size(), 1u);
    r->voice->folder = "_classic_tbc_";  // a game with two-word names
    r->turn("whisper kato vell see you");
    EXPECT_EQ(texts(*r).back(), "/w Cato Vel See you");  // the learned alias
    EXPECT_EQ(manager->expression_uses().size(), 1u);
    r->voice->shutdown();
    manager->close();
}

TEST_F(LearningTurns, ARepeatOfAWeakCorrectionGoesOutWithoutIt) {
    auto r = rig([](SocialContextDB& db) { typed(db, "intent", "rayed", "raid", 0.51); });
    r->turn("rayed pull now");
    EXPECT_EQ(texts(*r).back(), "/raid Pull now");
    // Saying the same line again 1 s later is taken as a sign that the correction was wrong, so
    // the weak mapping (0.51) is left out and then unlearned.
    r->clock.advance(1.0);
    r->turn("rayed pull now");
    EXPECT_EQ(texts(*r).back(), "/raid Rayed pull now");  // the remembered channel, the word as heard
    EXPECT_TRUE(eventually([&] { return toasted(*r, "Unlearned"); }));
    r->voice->shutdown();
    manager->close();
}

TEST_F(LearningTurns, ALineTheInputRefusedIsNeverASentLine) {
    auto r = rig([](SocialContextDB& db) { typed(db, "intent", "rayed", "raid", 0.51); });
    // Refuses the whole text of the first turn. The line is still heard and journalled as an
    // expression, but nothing reaches the chat.
    r->voice->refuse_text = [](const std::string&) { return true; };
    r->turn("rayed pull now");
    r->voice->refuse_text = nullptr;
    r->clock.advance(1.0);
    // Not a repeat of the refused line: the mapping stays and corrects it.
    r->turn("rayed pull now");
    EXPECT_EQ(texts(*r).back(), "/raid Pull now");
    EXPECT_FALSE(toasted(*r, "Unlearned"));
    const fs::path journal = journal_path_for(r->dir.path(), *manager->session_uuid());
    // Two turns were heard, so there are two expressions, but just the second was typed, so there
    // is one "sent" entry.
    ASSERT_TRUE(eventually([&] { return entries(journal, "expression").size() == 2; }));
    // the worker takes each item as it comes, so the sent line may follow the expressions
    EXPECT_TRUE(eventually([&] { return entries(journal, "sent").size() == 1; }));
    EXPECT_EQ(entries(journal, "sent").size(), 1u);
    r->voice->shutdown();
    manager->close();
}

TEST_F(LearningTurns, SpokenRejectSwitchesTheLastCorrectionOff) {
    auto r = rig([](SocialContextDB& db) {
        typed(db, "intent", "gilled", "guild", 0.95);
        typed(db, "command_word", "numbah", "number", 0.95);
    });
    // Joins title and body of the newest toast, so that one comparison covers both.
    auto last_toast = [&] {
        const Json status = r->voice->voice_toast_status();
        return json_string(status, "voice_toast_title") + ": " + json_string(status, "voice_toast_body");
    };
    r->turn("gilled pull the boss");
    // The spoken command must not be typed as chat, so the number of lines has to be the same
    // after it.
    const std::size_t typed_before = texts(*r).size();
    r->turn("reject correction");
    EXPECT_EQ(last_toast(), "Won't correct again: gilled \u2192 /guild");
    EXPECT_EQ(texts(*r).size(), typed_before);  // nothing typed
    // A rejected mapping no longer answers a lookup. It is not deleted, though: the next check
    // finds it listed as rejected.
    EXPECT_EQ(manager->resolve_adaptive_alias("intent", "gilled"), std::nullopt);
    EXPECT_EQ(manager->mappings("channels", std::string("rejected")).size(), 1u);
    r->turn("reject correction");
    EXPECT_EQ(last_toast(), "Nothing else to reject: The last correction is already rejected");
    // 25 s is past the 20 s in which a correction can be rejected by voice, so the answer changes
    // from "already rejected" to "no correction".
    r->clock.advance(25.0);
    r->turn("reject correction");
    EXPECT_EQ(last_toast(), "Nothing to reject: No correction in last 20 s");

    // a line with two corrections
    r->turn("type numbah 5");
    // "numbah" gave the line its first correction. This adds a second by hand, so the command
    // can't tell which one is meant and has to say so.
    manager->note_correction_use("intent", "x", "guild");
    r->turn("reject correction");
    EXPECT_NE(last_toast().find("Several corrections"), std::string::npos) << last_toast();
    r->voice->shutdown();
    manager->close();
}

}  // namespace deck_learning_tests
