// First-hearing fixes through whole push-to-talk turns: the voice service's hooks answered
// by a SocialContextManager over a real database in the rig's settings folder, its players
// ranked from a real chat-log file imported at a session's end.
#include "nim_json.hpp"
#include "nim_sqlite.hpp"
#include "nim_text.hpp"
#include "social_adaptive.hpp"
#include "voice_harness.hpp"
#include "wow_voice_chat_deck.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace deck_one_shot_tests {
using namespace nim;
using test::eventually;

// A test calls rig() first, speaks its turns, then shuts the voice service down before closing the
// manager. The temporary folder belongs to the test object, so database, chat log and learned
// fixes start empty each time.
struct OneShotTurns : ::testing::Test {
    test::TempDir home;
    fs::path chat_log = home / "WoWChatLog.txt";
    // Null until the voice service calls the learning factory. The test keeps this second owner
    // beside DeckLearning's so that it can set hooks on the manager and close it itself.
    std::shared_ptr<SocialContextManager> manager;

    OneShotTurns() {
        fs::create_directories(home / "proc");
        std::ofstream(chat_log) << "";
    }
    std::unique_ptr<test::VoiceRig> rig() {
        auto r = std::make_unique<test::VoiceRig>(nullptr, [&](VoiceOptions& o) {
            // Copied out of the options because the factory is stored and may run after this
            // callback has returned, when its reference parameter must no longer be used.
            const Clock* clock = o.clock;
            o.learning_factory = [this, clock]() -> std::shared_ptr<VoiceLearning> {
                // Seeding comes before the manager exists, so the imported players are already in
                // the database when it starts and builds its name index.
                seed(*clock);
                SocialContextOptions so;  // the database: the settings folder in force
                so.clock = clock;
                so.proc_root = home / "proc";
                so.root = home.path();
                so.home = home.path();
                so.chat_log_allowed_provider = [] { return true; };
                manager = std::make_shared<SocialContextManager>(std::move(so));
                manager->start();
                return std::make_shared<DeckLearning>(manager);
            };
        });
        // Waits both for the factory to have run and for the name index to be filled. A turn
        // spoken earlier would find no player to match, and the test would fail by timing.
        EXPECT_TRUE(eventually([&] { return manager && !manager->lookups()->structural_name_index.empty(); }));
        r->voice->folder = "_classic_tbc_";  // a game with two-word names
        return r;
    }
    // Two players whose names sound alike, the first one more talked to.
    void seed(const Clock& clock) {
        const fs::path played = home / "played.txt";
        std::ofstream log(played);
        // Three lines, stamped 07:00 to 07:02, against a single one for Fernhald at 07:05: the
        // count puts Fernholt first although Fernhald spoke last.
        for (int i = 0; i < 3; ++i) log << "1/15 07:0" << i << ":00.000  Tavi Fernholt whispers: hi\n";
        log << "1/15 07:05:00.000  Tavi Fernhald whispers: hello\n";
        // The import opens the file by its path, so the buffered lines must be on disk before it
        // runs.
        log.close();
        SocialContextDB db(DEFAULT_DB(), clock);
        ImportOptions o;
        o.session_uuid = "7e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
        o.completed = true;
        db.import_new(played, o);
    }
    // Leaves out the chat-log enable command and the chat close line, which the service sends for
    // its own needs, so that back() is the line made from the spoken words.
    static std::vector<std::string> texts(const test::VoiceRig& r) {
        std::vector<std::string> out;
        for (const test::Delivered& d : r.voice->delivered())
            if (d.kind == "text" && d.value != RoutingMixin::WOW_CHAT_LOG_ENABLE_COMMAND && d.value != CHAT_CLOSE_LINE)
                out.push_back(d.value);
        return out;
    }
    static bool toasted(const test::VoiceRig& r, const std::string& title) {
        const Json status = r.voice->voice_toast_status();
        for (const Json& t : status["voice_toasts"])
            if (json_string(t, "title") == title) return true;
        return false;
    }
    // Reads the stored row over a connection of its own. No row gives nullopt; a null confidence
    // reads as -1.0 and a null active flag as off.
    std::optional<std::pair<double, bool>> alias(const std::string& heard_key, const std::string& player_key) {
        sql::Connection c(DEFAULT_DB());
        auto st = c.query("SELECT confidence, active FROM learned_aliases WHERE heard_key = ? AND canonical_key = ?",
                          {heard_key, player_key});
        if (!st.step()) return std::nullopt;
        return std::make_pair(st.opt_double("confidence").value_or(-1.0), st.opt_int("active").value_or(0) != 0);
    }
    // Returns -1 when the count cannot be read as an integer, which keeps a failed query apart
    // from a true zero.
    long long stored_one_shots(const std::string& kind) {
        sql::Connection c(DEFAULT_DB());
        const auto n = c.scalar("SELECT COUNT(*) FROM adaptive_mappings WHERE correction_type = ?", {kind});
        return n && std::holds_alternative<long long>(*n) ? std::get<long long>(*n) : -1;
    }
};

// The same words are spoken three times, and each repeat moves one step down the ranked players:
// Fernholt, then Fernhald, then nobody.
TEST_F(OneShotTurns, AMisheardWhisperTargetIsFixedThenARepeatTriesTheNextPlayer) {
    auto r = rig();
    r->turn("whisper tavi fern hold see you");
    EXPECT_EQ(texts(*r).back(), "/w Tavi Fernholt See you");
    // Read without polling, so the alias must already be stored when turn() returns.
    EXPECT_EQ(alias("tavi fern hold", "tavi fernholt"), std::make_pair(NAME_ONE_SHOT_CONFIDENCE, true));

    // Said again within the retry timer: switched off, and the next player tried.
    r->clock.advance(2.0);
    r->turn("whisper tavi fern hold see you");
    EXPECT_EQ(texts(*r).back(), "/w Tavi Fernhald See you");
    EXPECT_TRUE(eventually([&] { return toasted(*r, "Unlearned"); }));
    // The row must still exist, only switched off: a deleted row would leave the optional empty
    // here.
    EXPECT_EQ(alias("tavi fern hold", "tavi fernholt")->second, false);

    // Nobody untried is left: the line goes out as heard.
    r->clock.advance(2.0);
    r->turn("whisper tavi fern hold see you");
    const std::string last = texts(*r).back();
    // "Fernh" is the part both names share, so either player would be caught, while the heard
    // "fern hold" does not match it.
    EXPECT_EQ(last.find("Fernh"), std::string::npos) << last;
    r->voice->shutdown();
    manager->close();
}

TEST_F(OneShotTurns, TypedWordsMisheardTheFirstTimeAreFixedBySoundAndStoredOnceSent) {
    auto r = rig();
    struct Case {
        std::string heard, typed, kind;
    };
    const Case cases[] = {
        {"type number thurteen", "13", "number"},
        {"skul mark", "/tm 8", "command"},
        {"emote wayve", "/wave", "emote_action"},
        {"in vite Tavi Fernholt", "/invite Tavi Fernholt", "social_prefix"},
    };
    for (const Case& c : cases) {
        // A long pause keeps a case from being taken as a quick repeat of the one before it.
        r->clock.advance(100.0);
        r->turn(c.heard);
        EXPECT_EQ(texts(*r).back(), c.typed) << c.heard;
        // Polled, because the fix is stored after the line has gone out. Each kind occurs once in
        // the table, so the count must be exactly 1.
        EXPECT_TRUE(eventually([&] { return stored_one_shots(c.kind) == 1; })) << c.heard;
    }
    r->voice->shutdown();
    manager->close();
}

TEST_F(OneShotTurns, AWorkerBusyPastTheWaitSendsTheLineAsHeard) {
    auto r = rig();
    std::atomic<bool> release{false};
    // Holds the name lookup until release is set. This works because the hook runs on another
    // thread than turn(); on the same one the loop could never end.
    manager->set_item_hook([&](const std::string& event) {
        if (event != "name_one_shot") return;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    r->turn("whisper tavi fern hold see you");
    // Taken while the lookup is still held, so it shows what was sent without an answer.
    const std::string sent = texts(*r).back();
    release = true;
    // The hook refers to a local variable, so it is taken off once the held item has been let go.
    manager->set_item_hook({});
    EXPECT_EQ(sent.find("Fernholt"), std::string::npos) << sent;
    // The late item, reached afterwards, stores nothing.
    r->clock.advance(100.0);
    r->turn("whisper tavi fern hold see you");
    EXPECT_EQ(texts(*r).back(), "/w Tavi Fernholt See you");
    r->voice->shutdown();
    manager->close();
}

}  // namespace deck_one_shot_tests
