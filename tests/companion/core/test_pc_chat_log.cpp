/*
 * Links two SettingsSync objects in one process and checks how the chat-log choice passes between
 * them. The PC side reads and writes privacy.json through its binding, while the Deck side keeps
 * the choice in deck_choice. connect() crosses the two, and messages are dumped to text and parsed
 * again on the way, so they arrive as they would from a real link. A test then changes one side
 * and looks at the other side's value, the stored answers, last_applied and toasts.
 */
#include "companion_sync.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace nim {
namespace {

// The PC's sync with the chat-log binding over a real privacy.json, and a Deck side whose
// chat-log choice is a plain value.
class PcChatLog : public ::testing::Test {
protected:
    // The Deck's clock runs 120 seconds ahead, so a time copied over without conversion would miss
    // the PC's wall time by two minutes.
    PcChatLog() : pc_clock(1'800'000'000.0), deck_clock(1'800'000'000.0 + 120) {
        SyncBindings pcb;
        bind_pc_chat_log(pcb, [this](const std::string& t, const std::string& b) { toasts.emplace_back(t, b); },
                         privacy_path());
        pc = std::make_unique<SettingsSync>(pc_dir.path(), std::move(pcb), pc_clock);

        SyncBindings db;
        db.getters["chat_log"] = [this]() -> std::optional<Json> { return deck_choice; };
        db.setters["chat_log"] = [this](const Json& v, double) {
            deck_choice = v;
            return true;
        };
        deck = std::make_unique<SettingsSync>(deck_dir.path(), std::move(db), deck_clock);
    }

    fs::path privacy_path() const { return pc_dir / "privacy.json"; }
    void connect() {
        pc->connected([this](const Json& m) {
            deck->receive(*parse_json(m.dump()));
            return true;
        });
        deck->connected([this](const Json& m) {
            last_applied = pc->receive(*parse_json(m.dump()));
            return true;
        });
    }
    // Both clocks step together, which keeps the gap between them. changed() gets just the key, so
    // the new value must be in deck_choice before the call.
    void deck_changes(bool on) {
        deck_clock.advance(1);
        pc_clock.advance(1);
        deck_choice = on;
        deck->changed({"chat_log"});
    }

    // Members are destroyed in reverse order, so the two sync objects go before the clocks and
    // folders they were built with.
    test::TempDir pc_dir, deck_dir;
    FakeClock pc_clock, deck_clock;
    std::unique_ptr<SettingsSync> pc, deck;
    std::optional<Json> deck_choice;
    std::vector<std::string> last_applied;
    std::vector<std::pair<std::string, std::string>> toasts;
};

TEST_F(PcChatLog, RefusedWhileTheFirstRunScreenBlocksTalk) {
    connect();
    deck_changes(true);
    EXPECT_TRUE(last_applied.empty());
    EXPECT_FALSE(fs::exists(privacy_path()));
    EXPECT_EQ(pc->changed_at("chat_log"), 0.0);
    EXPECT_TRUE(toasts.empty());
}

TEST_F(PcChatLog, DeckChoiceIsStoredWithItsTimeAndShown) {
    privacy::save_answers(true, privacy::AGE_16_OR_OLDER, privacy_path(), pc_clock.wall());
    connect();
    deck_changes(true);
    EXPECT_EQ(last_applied, std::vector<std::string>{"chat_log"});
    // After the one-second step the Deck's clock reads 1'800'000'121 and the PC's 1'800'000'001;
    // the answers must hold the second number.
    const auto answers = privacy::load_answers(privacy_path());
    EXPECT_EQ(answers.chat_log, true);
    EXPECT_DOUBLE_EQ(answers.chat_log_changed_at, pc_clock.wall());  // moved onto the PC's clock
    EXPECT_TRUE(privacy::chat_log_allowed(privacy_path()));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].first, "Learn names from WoW's chat log is now on");
    EXPECT_EQ(toasts[0].second, "You switched it on on your Steam Deck.");

    // The same choice again, newer: stored time moves, no second pop-up.
    deck_changes(true);
    EXPECT_EQ(toasts.size(), 1u);
    EXPECT_DOUBLE_EQ(privacy::load_answers(privacy_path()).chat_log_changed_at, pc_clock.wall());
}

TEST_F(PcChatLog, PcChoiceTravelsWithTheAnswersTime) {
    privacy::save_answers(true, privacy::AGE_16_OR_OLDER, privacy_path(), pc_clock.wall());
    deck_choice = true;
    connect();
    EXPECT_EQ(deck_choice, true);  // neither side changed it: nothing moves
    pc_clock.advance(30);
    deck_clock.advance(30);
    // The choice is written straight to the file, past the sync, so changed() has to follow it.
    privacy::set_chat_log(false, privacy_path(), pc_clock.wall());
    pc->changed({"chat_log"});
    EXPECT_EQ(deck_choice, false);
    EXPECT_DOUBLE_EQ(pc->changed_at("chat_log"), pc_clock.wall());
    // The chat-log time lives in the answers, not in the sync's own file.
    EXPECT_EQ(*read_file(pc->path()), "{\n \"times\": {}\n}");
}

}  // namespace
}  // namespace nim
