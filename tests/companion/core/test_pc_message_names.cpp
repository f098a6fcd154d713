/*
 * Runs a PC sync and a Deck sync against each other for the four message-name settings. The PC's
 * bindings work on message_names.json in a temporary folder, and the Deck's on the deck_values
 * map. Once connect() has crossed the two senders, a change on one side should arrive on the
 * other, and on_disk() reads the file afresh to show what was really stored. last_applied keeps
 * the keys that the PC's latest receive reported as taken over.
 */
#include "companion_sync.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace nim {
namespace {

// The PC's sync with the Names in messages bindings over a real message_names.json (voice
// off: a fresh settings object per call), and a Deck side holding plain values.
class PcMessageNames : public ::testing::Test {
protected:
    PcMessageNames() : pc_clock(1'800'000'000.0), deck_clock(1'800'000'000.0 + 60) {
        SyncBindings pcb;
        bind_pc_message_names(pcb, message_names_from_file(pc_dir.path()));
        pc = std::make_unique<SettingsSync>(pc_dir.path(), std::move(pcb), pc_clock);
        SyncBindings db;
        for (const char* key : KEYS) {
            // A key missing from the map reads as nullopt, so the Deck starts out with no value of
            // its own for any of the four settings.
            db.getters[key] = [this, key]() -> std::optional<Json> {
                const auto it = deck_values.find(key);
                return it == deck_values.end() ? std::nullopt : std::optional<Json>(it->second);
            };
            db.setters[key] = [this, key](const Json& v, double) {
                deck_values[key] = v;
                return true;
            };
        }
        deck = std::make_unique<SettingsSync>(deck_dir.path(), std::move(db), deck_clock);
    }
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
    // The value goes into the map first, because changed() names just the key. The clocks advance
    // together and stay 60 seconds apart.
    void deck_changes(const std::string& key, Json value) {
        deck_clock.advance(1);
        pc_clock.advance(1);
        deck_values[key] = std::move(value);
        deck->changed({key});
    }
    MessageNameSettings on_disk() const { return MessageNameSettings(pc_dir / "message_names.json"); }

    static constexpr const char* KEYS[] = {"message_names_on", "message_names_first_only", "message_names_players",
                                           "message_names_first"};
    test::TempDir pc_dir, deck_dir;
    FakeClock pc_clock, deck_clock;
    std::unique_ptr<SettingsSync> pc, deck;
    std::map<std::string, Json> deck_values;
    std::vector<std::string> last_applied;
};

TEST_F(PcMessageNames, DeckChangesReachTheFile) {
    connect();
    deck_changes("message_names_on", false);
    EXPECT_EQ(last_applied, std::vector<std::string>{"message_names_on"});
    deck_changes("message_names_players", Json{{"tavi fernholt", true}, {"stone river", false}});
    deck_changes("message_names_first", Json{{"tavi fernholt", false}});
    deck_changes("message_names_first_only", false);
    const MessageNameSettings s = on_disk();
    EXPECT_FALSE(s.on());
    EXPECT_FALSE(s.first_names_only());
    EXPECT_EQ(s.chosen(), (PlayerFlags{{"stone river", false}, {"tavi fernholt", true}}));
    EXPECT_EQ(s.first_chosen(), (PlayerFlags{{"tavi fernholt", false}}));
}

TEST_F(PcMessageNames, PcValuesGoOutFromTheFile) {
    {
        MessageNameSettings s(pc_dir / "message_names.json");
        // One call fills two settings: choosing the first name also lists the player, and both
        // entries are stored under the lower-case name.
        ASSERT_TRUE(s.set_first("Tavi Fernholt", true));
    }
    // These changes are reported before any link exists and must still go out once connect() is
    // called.
    pc->changed({"message_names_players", "message_names_first", "message_names_on"});
    connect();
    EXPECT_EQ(deck_values["message_names_players"], (Json{{"tavi fernholt", true}}));
    EXPECT_EQ(deck_values["message_names_first"], (Json{{"tavi fernholt", true}}));
    // Nothing ever set this one, so the true that arrives is the default.
    EXPECT_EQ(deck_values["message_names_on"], true);
}

TEST_F(PcMessageNames, FailedWriteAnswersFalse) {
    // A folder takes the temporary file's name, and the file inside it keeps it from being removed
    // like an empty one, so the save cannot go through.
    fs::create_directory(pc_dir / "message_names.json.tmp");
    write_file_atomic(pc_dir / "message_names.json.tmp" / "x", "x");
    connect();
    deck_changes("message_names_on", false);
    EXPECT_TRUE(last_applied.empty());
    EXPECT_TRUE(on_disk().on());
}

}  // namespace
}  // namespace nim
