/*
 * Joins two SettingsSync objects in one process and checks whose value survives when both hold a
 * setting. A local change is stamped with the device's clock, a connection sends what is held, and
 * the receiver takes an item if its time, moved to the receiver's clock, is later than its own.
 * Change times live in a file in the device's folder, so building the sync again stands for a
 * restart. The later tests feed it invalid values, malformed messages, unreadable files and
 * callbacks that throw.
 */
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_settings_sync.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace nim {
namespace {

using settings_sync::KEYS;

// One device: a plain store per key behind the sync, with its own clock and folder.
struct Device {
    // The members are all constructed before this body runs, so make_sync can use the folder and
    // clock although they are declared further down.
    explicit Device(double wall_start) : clock(wall_start) { make_sync(); }

    // Called again within a test to act as a restart: the folder, clock and values stay, but the
    // sync must get its change times back from the file. The bindings capture this, so a Device
    // must stay where it was built.
    void make_sync() {
        SyncBindings b;
        for (const auto& key : KEYS) {
            // The key is captured by value because the loop's reference ends with its iteration,
            // while the getter is called long after.
            b.getters[key] = [this, key]() -> std::optional<Json> {
                auto it = values.find(key);
                // No value means the setting is not held here, and it is then left out of the
                // message.
                if (it == values.end()) return std::nullopt;
                return it->second;
            };
            b.setters[key] = [this, key](const Json& v, double at) {
                // Returning false tells the sync that the value was refused, so neither the value
                // nor its time may be kept.
                if (refuse == key) return false;
                values[key] = v;
                taken_at[key] = at;
                return true;
            };
        }
        sync = std::make_unique<SettingsSync>(dir.path(), std::move(b), clock);
    }

    // The player changes a setting here.
    void change(const std::string& key, Json v) {
        // The value must be stored before changed is called: while connected, changed sends at
        // once, and the message is built from what the getter returns.
        values[key] = std::move(v);
        sync->changed({key});
    }

    test::TempDir dir;
    FakeClock clock;
    std::map<std::string, Json> values;
    // The times handed to the setters, already moved to this device's clock.
    std::map<std::string, double> taken_at;
    std::string refuse;
    // Declared after the folder and clock it works with, so it is destroyed before them.
    std::unique_ptr<SettingsSync> sync;
    // Counts messages leaving through link_to, which lets a test prove that a received value is
    // not sent back.
    int sent = 0;
};

// The link between two devices: each message crosses as JSON text.
SyncSend link_to(Device& from, Device& to) {
    // Holds both devices by reference, so they must outlive the link. Going through to.sync at
    // each call means a rebuilt receiver is still reached.
    return [&from, &to](const Json& msg) {
        ++from.sent;
        // Delivery is immediate: the receiver has applied the message before the sender's
        // connected or changed call returns, so tests need no waiting.
        to.sync->receive(*parse_json(dump_json(msg)));
        return true;
    };
}

void connect(Device& a, Device& b) {
    // The first device's settings arrive before the second one connects, so the second already
    // sends the merged state. Items it has just taken return with equal times and change nothing.
    a.sync->connected(link_to(a, b));
    b.sync->connected(link_to(b, a));
}

TEST(SettingsSync, FirstExchangeTakesOnlyChangedValues) {
    Device pc(1'800'000'000.0), deck(1'800'000'000.0);
    pc.values["remember_minutes"] = 5;   // never changed here: time 0
    deck.values["remember_minutes"] = 10;
    // Braces around one string build a JSON array with one word, which is the form emote_words
    // needs.
    pc.change("emote_words", Json{"wave"});
    deck.values["emote_words"] = Json::array();
    pc.values["chat_log"] = true;  // held on neither side as a change

    pc.clock.advance(1);
    deck.clock.advance(1);
    connect(pc, deck);
    EXPECT_EQ(deck.values["emote_words"], Json{"wave"});
    // Both sides hold this setting with time 0, and 0 is not later than 0, so 5 and 10 both stay.
    // The same rule keeps chat_log from reaching the deck.
    EXPECT_EQ(pc.values["remember_minutes"], 5);
    EXPECT_EQ(deck.values["remember_minutes"], 10);
    EXPECT_FALSE(deck.values.contains("chat_log"));
    EXPECT_EQ(deck.sync->changed_at("emote_words"), pc.sync->changed_at("emote_words"));
}

TEST(SettingsSync, EqualTimesKeepTheReceiversValue) {
    Device a(1'800'000'000.0), b(1'800'000'000.0);
    a.change("message_names_on", true);
    b.change("message_names_on", false);
    connect(a, b);
    // A tie moves nothing in either direction, so the two devices keep different values until one
    // of them changes again.
    EXPECT_EQ(a.values["message_names_on"], true);
    EXPECT_EQ(b.values["message_names_on"], false);
}

TEST(SettingsSync, ClockSkewIsMovedOut) {
    // The sender's clock runs 300 s behind; its change, 10 s later in real time, still wins.
    Device behind(1'800'000'000.0 - 300), ahead(1'800'000'000.0);
    ahead.change("remember_minutes", 15);
    behind.clock.advance(10);
    ahead.clock.advance(10);
    // Stamped 1799999710 on the slow clock. At that moment the other clock shows 1800000010, so
    // the receiver adds 300 and gets 1800000010, later than its own 1800000000. Compared as they
    // stand, the stamps would let the older change win.
    behind.change("remember_minutes", 30);
    connect(behind, ahead);
    EXPECT_EQ(ahead.values["remember_minutes"], 30);
    EXPECT_EQ(behind.values["remember_minutes"], 30);
    // Stored on the receiver's clock.
    EXPECT_DOUBLE_EQ(ahead.sync->changed_at("remember_minutes"), 1'800'000'010.0);
}

TEST(SettingsSync, ChangesFollowWhileConnectedAndNeverEcho) {
    Device a(1'800'000'000.0), b(1'800'000'000.0);
    connect(a, b);
    EXPECT_EQ(a.sent + b.sent, 0);  // nothing held yet: no empty message goes out
    a.clock.advance(5);
    b.clock.advance(5);
    a.change("remember_channels", Json{"guild", "say"});
    EXPECT_EQ(b.values["remember_channels"], (Json{"guild", "say"}));
    EXPECT_EQ(a.sent, 1);
    EXPECT_EQ(b.sent, 0);

    // A change while the other device is away goes out with the next connection.
    a.sync->disconnected();
    a.clock.advance(5);
    b.clock.advance(5);
    a.change("emote_words_on", false);
    EXPECT_FALSE(b.values.contains("emote_words_on"));
    // Set directly and not through change, so it has time 0 here and the change made during the
    // break must replace it.
    b.values["emote_words_on"] = true;
    connect(a, b);
    EXPECT_EQ(b.values["emote_words_on"], false);
    EXPECT_DOUBLE_EQ(b.taken_at["emote_words_on"], 1'800'000'010.0);
}

TEST(SettingsSync, RefusedValueIsNotRecorded) {
    Device a(1'800'000'000.0), b(1'800'000'000.0);
    b.refuse = "emote_words_on";
    a.change("emote_words_on", true);
    LogCapture log;
    connect(a, b);
    EXPECT_FALSE(b.values.contains("emote_words_on"));
    // Time 0 means that no change is recorded. Had the refused item's time been kept, the sync
    // would claim a change this device never took.
    EXPECT_EQ(b.sync->changed_at("emote_words_on"), 0.0);
    EXPECT_FALSE(log.contains("Settings sync: took"));
}

TEST(SettingsSync, OnlyValidValuesTravel) {
    struct Row {
        const char* key;
        Json value;
        bool ok;
    };
    // Minutes must be a whole number from 0 to 1440, so 5.0 and true are refused as well as 1441.
    // Switches need a real boolean, word lists take strings alone, name maps take booleans alone,
    // and a key outside the known set fails whatever its value.
    const Row rows[] = {
        {"remember_minutes", 0, true},          {"remember_minutes", 1440, true},
        {"remember_minutes", 1441, false},      {"remember_minutes", -1, false},
        {"remember_minutes", true, false},      {"remember_minutes", 5.5, false},
        {"remember_minutes", 5.0, false},       {"remember_minutes", "5", false},
        {"chat_log", false, true},              {"chat_log", 1, false},
        {"emote_words", Json::array(), true},   {"emote_words", Json{"wave", 1}, false},
        {"remember_channels", "say", false},    {"message_names_players", Json{{"Aa", true}, {"Bb", false}}, true},
        {"message_names_first", Json{{"Aa", 1}}, false}, {"message_names_players", Json::array(), false},
        {"message_names_first_only", nullptr, false},    {"volume", 3, false},
    };
    for (const auto& r : rows) EXPECT_EQ(settings_sync::valid(r.key, r.value), r.ok) << r.key << " " << r.value;

    Device a(1'800'000'000.0);
    a.values["remember_minutes"] = 1441;
    a.values["emote_words"] = Json{"wave", 2};
    a.values["chat_log"] = true;
    // Invalid stored values are left out and do not block the rest. A valid value that was never
    // changed still goes out, with time 0.
    const Json msg = a.sync->message();
    EXPECT_EQ(msg["t"], "settings");
    // The sender's own clock travels along, so the receiver can work out the difference between
    // the two.
    EXPECT_EQ(msg["now"], 1'800'000'000.0);
    EXPECT_EQ(msg["items"], (Json{{"chat_log", {{"v", true}, {"at", 0.0}}}}));
}

TEST(SettingsSync, MalformedMessagesApplyOnlyWhatIsSound) {
    Device b(1'800'000'000.0);
    const double now = 1'800'000'000.0;
    EXPECT_TRUE(b.sync->receive(Json::array()).empty());
    EXPECT_TRUE(b.sync->receive(Json{{"t", "settings"}, {"now", now}, {"items", Json::array()}}).empty());
    EXPECT_TRUE(b.sync->receive(Json{{"t", "settings"}}).empty());

    // Each item is judged alone. Refused are a bare value, times that are text, boolean or absent,
    // an unknown key, a value of the wrong type, and a time of 0, which is not later than the
    // receiver's 0. One sound item remains and must still be applied.
    const Json msg = {{"t", "settings"},
                      {"now", "soon"},  // not a number: times as they come
                      {"items",
                       {{"chat_log", "on"},
                        {"remember_minutes", {{"v", 10}, {"at", "yesterday"}}},
                        {"remember_channels", {{"v", Json{"say"}}, {"at", 0}}},
                        {"emote_words_on", {{"v", true}, {"at", true}}},
                        {"volume", {{"v", 1}, {"at", now - 5}}},
                        {"message_names_on", {{"v", "yes"}, {"at", now - 5}}},
                        {"message_names_first_only", {{"v", true}, {"at", now - 5}}},
                        {"emote_words", {{"v", Json{"wave"}}}}}}};
    EXPECT_EQ(b.sync->receive(msg), std::vector<std::string>{"message_names_first_only"});
    EXPECT_DOUBLE_EQ(b.taken_at["message_names_first_only"], now - 5);
}

TEST(SettingsSync, TimesFromTheFutureCannotOutrankLaterChanges) {
    Device b(1'800'000'000.0);
    const double now = 1'800'000'000.0;
    // This time lies 1e9 seconds ahead, over 31 years. It is cut to the receiver's present, so a
    // change made one second later already outranks it.
    const Json msg = {{"t", "settings"},
                      {"now", now},
                      {"items", {{"remember_minutes", {{"v", 2}, {"at", now + 1e9}}}}}};
    EXPECT_EQ(b.sync->receive(msg).size(), 1u);
    EXPECT_DOUBLE_EQ(b.sync->changed_at("remember_minutes"), now);
    b.clock.advance(1);
    b.change("remember_minutes", 5);
    EXPECT_DOUBLE_EQ(b.sync->changed_at("remember_minutes"), now + 1);
}

TEST(SettingsSync, ChangeTimesSurviveARestart) {
    // A quarter second is exact in binary, so the stored text can be compared character by
    // character.
    Device a(1'800'000'000.25);
    a.change("emote_words_on", true);
    a.clock.advance(1);
    a.change("chat_log", false);
    // The unknown key is ignored and must not appear in the file.
    a.sync->changed({"chat_log", "not_a_key"});
    EXPECT_EQ(*read_file(a.sync->path()),
              "{\n \"times\": {\n  \"chat_log\": 1800000001.25,\n  \"emote_words_on\": 1800000000.25\n }\n}");
    a.make_sync();
    EXPECT_DOUBLE_EQ(a.sync->changed_at("chat_log"), 1'800'000'001.25);

    // A damaged file, or one with wrong types, counts as no changes.
    for (const char* text : {"{\"times\": [1]}", "not json", "{\"times\": {\"chat_log\": true, \"x\": 5}}"}) {
        write_file_atomic(a.sync->path(), text);
        a.make_sync();
        EXPECT_EQ(a.sync->changed_at("chat_log"), 0.0) << text;
    }
    write_file_atomic(a.sync->path(), "{\"times\": {\"chat_log\": 7, \"volume\": 5}}");
    a.make_sync();
    EXPECT_EQ(a.sync->changed_at("chat_log"), 7.0);
}

TEST(SettingsSync, AFileUnreadableAtStartIsNotSavedOver) {
    Device a(1'800'000'000.0);
    a.change("emote_words_on", true);
    a.clock.advance(1);
    a.change("chat_log", false);
    write_file_atomic(a.dir / "settings_sync.json.tmp", "{}");  // a save killed midway
    LogCapture log;
    {
        test::FailReadOnce fail(a.sync->path());
        a.make_sync();
        // Proves that the start really met the failing read, or the checks below would test an
        // ordinary start.
        EXPECT_TRUE(fail.used());
    }
    EXPECT_FALSE(fs::exists(a.dir / "settings_sync.json.tmp"));
    EXPECT_TRUE(log.contains("Settings sync: could not read the change times"));
    // The file reads again at the first save: its times are kept beside this run's.
    a.clock.advance(1);
    // The save reads the file first and merges: 1800000000 and 1800000001 come from the file,
    // 1800000002 from this run. Writing just this run's times would lose the other two.
    a.change("remember_minutes", 5);
    EXPECT_EQ(*read_file(a.sync->path()),
              "{\n \"times\": {\n  \"chat_log\": 1800000001.0,\n  \"emote_words_on\": 1800000000.0,\n"
              "  \"remember_minutes\": 1800000002.0\n }\n}");
    EXPECT_EQ(a.sync->changed_at("emote_words_on"), 1'800'000'000.0);

    // Still unreadable when a save falls due: nothing is written.
    const std::string now_stored = *read_file(a.sync->path());
    {
        test::FailReadOnce fail(a.sync->path());
        a.make_sync();
    }
    {
        test::FailReadOnce fail(a.sync->path());
        // Drops what the failed start logged, so the line checked below can come from the save
        // alone.
        log.clear();
        a.change("chat_log", true);
        EXPECT_TRUE(fail.used());
    }
    EXPECT_TRUE(log.has_line("Settings sync: change times not saved: the file still cannot be read"));
    // Skipping the save keeps the stored times of all three settings, where a write would have
    // left chat_log alone.
    EXPECT_EQ(*read_file(a.sync->path()), now_stored);
}

TEST(SettingsSync, FailuresAreLoggedAndTheSyncGoesOn) {
    test::TempDir dir;
    write_file_atomic(dir / "blocker", "");  // a file where the folder should be
    FakeClock clock(1'800'000'000.0);
    Json chat = true;
    SyncBindings b;
    b.getters["chat_log"] = [&]() -> std::optional<Json> { return chat; };
    b.getters["remember_minutes"] = []() -> std::optional<Json> { throw std::runtime_error("store gone"); };
    b.setters["emote_words_on"] = [](const Json&, double) -> bool { throw std::runtime_error("nope"); };
    b.setters["message_names_on"] = [](const Json&, double) { return true; };
    // When the source of a change time throws, the item is still sent, with time 0, as the
    // expected message below shows.
    b.time_of["chat_log"] = [] () -> std::optional<double> { throw std::runtime_error("unreadable"); };
    SettingsSync sync(dir / "blocker" / "sub", std::move(b), clock);

    LogCapture log;
    int sends = 0;
    sync.connected([&](const Json& msg) -> bool {
        ++sends;
        // The getter for remember_minutes threw, so that setting is missing while chat_log still
        // travels.
        EXPECT_EQ(msg["items"], (Json{{"chat_log", {{"v", true}, {"at", 0.0}}}}));
        throw std::runtime_error("link down");
    });
    EXPECT_EQ(sends, 1);
    EXPECT_TRUE(log.has_line("Settings sync: could not read remember_minutes: store gone"));
    EXPECT_TRUE(log.has_line("Settings sync: could not send: link down"));

    const Json msg = {{"t", "settings"},
                      {"now", 1'800'000'000.0},
                      {"items", {{"emote_words_on", {{"v", true}, {"at", 5.0}}},
                                 {"message_names_on", {{"v", true}, {"at", 6.0}}}}}};
    // The setter that throws costs just its own item: the next one is applied and reported, even
    // though saving the times then fails too.
    EXPECT_EQ(sync.receive(msg), std::vector<std::string>{"message_names_on"});
    EXPECT_TRUE(log.has_line("Settings sync: could not apply emote_words_on: nope"));
    EXPECT_TRUE(log.contains("Settings sync: could not save change times: "));
    EXPECT_TRUE(log.has_line("Settings sync: took message_names_on from the paired device"));
    EXPECT_EQ(sync.changed_at("message_names_on"), 6.0);  // kept in memory
}

TEST(SettingsSync, ChatLogToastTexts) {
    // The first argument says whether the setting is now on, the second picks the device named in
    // the text: false gives the Steam Deck, true the PC app.
    EXPECT_EQ(settings_sync::chat_log_toast(true, false),
              std::make_pair(std::string("Learn names from WoW's chat log is now on"),
                             std::string("You switched it on on your Steam Deck.")));
    EXPECT_EQ(settings_sync::chat_log_toast(false, true).second, "You switched it off in the PC app.");
}

}  // namespace
}  // namespace nim
