// The Deck client's state file, announcements and the cheap operations of push-to-talk,
// without a PC.
#include "deck_support.hpp"
#include "nim_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

namespace nim {
namespace {

using test::TempDir;

// Each test gets its own temporary folder, fake clock and UDP port, so state never leaks between
// tests. Seeding the folder comes before make(), as the client loads its state when it is built.
// Clients are locals of the test bodies and so are destroyed before the fixture's clock, which
// they hold by pointer.
class DeckState : public ::testing::Test {
protected:
    // Listening is off, so announcements come in only through note_datagram, and whatever the
    // client broadcasts stays on loopback at the port held by quiet.
    CompanionClientOptions options() {
        CompanionClientOptions o;
        o.device_name = "Test Deck";
        o.listen_for_announcements = false;
        o.broadcast_address = "127.0.0.1";
        o.discovery_port = quiet.port();
        o.app_version = "1.0.0";
        o.update_dir = dir / "exe";
        o.times = test::fast_times();
        // Set after times is assigned as a whole, which would overwrite it. The short wait lets a
        // pairing request that finds no PC end quickly.
        o.times.discovery_wait = 0.1;
        o.clock = &clock;
        return o;
    }
    std::unique_ptr<CompanionClient> make(CompanionClientOptions o) {
        return std::make_unique<CompanionClient>(dir.path(), std::move(o));
    }
    std::unique_ptr<CompanionClient> make() { return make(options()); }
    // Reads the file afresh on each call, so it shows what was really saved and not what the
    // client holds in memory. The file must exist, since the result is dereferenced unchecked.
    Json state() { return Json::parse(*read_file(dir / "companion.json")); }
    void write_state(const std::string& text) { append_file(dir / "companion.json", text); }

    // flushes and port are Json rather than int so that a test can send null, text or an array in
    // their place.
    static std::string here(const std::string& pc_id, bool wow, Json flushes = 0, Json port = 47800) {
        return encode_discovery(HERE_MAGIC, Json{{"v", 1}, {"pc_id", pc_id}, {"pc_name", "PC " + pc_id},
                                                 {"port", port}, {"wow", wow}, {"flushes", flushes}});
    }

    TempDir dir;
    test::QuietUdp quiet;
    FakeClock clock;
};

TEST_F(DeckState, FirstStartWritesAPrivateFileWithANewId) {
    auto c = make();
    const Json s = state();
    ASSERT_TRUE(s["device_id"].is_string());
    const std::string id = s["device_id"];
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s["logs"], Json::object());
    EXPECT_EQ(s["snooze"], Json::object());
    // Pairing is on by default without the key being stored: the file lacks "enabled", yet
    // enabled() below is true.
    EXPECT_FALSE(s.contains("enabled"));
    EXPECT_FALSE(s.contains("pc"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "companion.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(c->enabled());
    EXPECT_EQ(c->device_id(), id);
    // The first client is gone before the second is built, so the matching id can only have come
    // from the file.
    c.reset();
    // The id stays the same across runs.
    EXPECT_EQ(make()->device_id(), id);
}

TEST_F(DeckState, TemporaryFileLeftWithOtherRightsIsMadePrivate) {
    // A mode given when opening a file applies only if the file is created. A leftover with 0644
    // would keep those rights and carry them over to companion.json unless the client sets them
    // itself.
    append_file(dir / "companion.tmp", "old");
    ::chmod((dir / "companion.tmp").c_str(), 0644);
    auto c = make();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "companion.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DeckState, DamagedFileIsKeptAsideAndAFreshOneWritten) {
    // An earlier broken copy is already there. The exact comparison below shows that the new one
    // replaces it and is not appended to it.
    append_file(dir / "companion.json.broken", "older copy");
    // Cut off in the middle of the pc object, as after an interrupted write, so parsing fails.
    write_state("{\"pc\": {\"pc_id\": \"abc\", \"key\": ");
    LogCapture log;
    auto c = make();
    EXPECT_TRUE(log.contains("Companion warning: " + (dir / "companion.json").string() + " is damaged ("));
    EXPECT_TRUE(log.contains("); kept as companion.json.broken"));
    EXPECT_EQ(*read_file(dir / "companion.json.broken"), "{\"pc\": {\"pc_id\": \"abc\", \"key\": ");
    EXPECT_FALSE(c->read_only());
    EXPECT_EQ(state()["device_id"], c->device_id());
}

TEST_F(DeckState, InvalidUtf8CountsAsDamaged) {
    // The bytes ff and fe never occur in valid UTF-8, although the JSON around them is well
    // formed.
    write_state("{\"device_id\": \"\xff\xfe\"}");
    auto c = make();
    EXPECT_TRUE(fs::exists(dir / "companion.json.broken"));
    EXPECT_EQ(c->device_id().size(), 16u);
}

TEST_F(DeckState, ParsedValueThatIsNotAnObjectIsAnEmptyState) {
    // This parses, so it isn't damage: no broken copy is kept, and the array is simply overwritten
    // by a new state object.
    write_state("[1, 2, 3]");
    auto c = make();
    EXPECT_FALSE(fs::exists(dir / "companion.json.broken"));
    EXPECT_EQ(state()["device_id"], c->device_id());
}

TEST_F(DeckState, UnreadableFileMakesTheRunReadOnly) {
    // A folder where the file should be can't be read as one.
    fs::create_directories(dir / "companion.json" / "inside");
    LogCapture log;
    auto c = make();
    EXPECT_TRUE(c->read_only());
    EXPECT_TRUE(log.contains("Companion warning: can't read " + (dir / "companion.json").string() + " ("));
    EXPECT_TRUE(log.contains("); pairing changes won't be saved"));
    EXPECT_EQ(c->device_id().size(), 16u);
    // The switch still works in memory for this run. The missing companion.tmp shows that no save
    // was even begun.
    c->set_enabled(false);
    EXPECT_FALSE(c->enabled());
    EXPECT_FALSE(fs::exists(dir / "companion.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "companion.json" / "inside"));
}

TEST_F(DeckState, SaveFailureIsLoggedAndMemoryStaysAuthoritative) {
    auto c = make();
    // A folder that isn't empty occupies the temporary file's name, so the save can't write there.
    // It is put in place after make(), because the first start has to save successfully.
    fs::create_directories(dir / "companion.tmp" / "blocker");
    LogCapture log;
    c->set_enabled(false);
    EXPECT_TRUE(log.contains("Companion warning: could not save pairing state: "));
    EXPECT_FALSE(c->enabled());
    EXPECT_FALSE(state().contains("enabled"));
}

TEST_F(DeckState, SwitchIsStoredAndLogged) {
    auto c = make();
    LogCapture log;
    c->set_enabled(true);  // already on: nothing
    EXPECT_FALSE(state().contains("enabled"));
    c->set_enabled(false);
    EXPECT_EQ(state()["enabled"], false);
    EXPECT_TRUE(log.has_line("Companion: PC pairing switched off"));
    c->set_enabled(true);
    // Switching back on stores true instead of removing the key, so the file tells an explicit
    // choice from the default.
    EXPECT_EQ(state()["enabled"], true);
    EXPECT_TRUE(log.has_line("Companion: PC pairing switched on"));
}

TEST_F(DeckState, AnnouncementsAreCheckedAndNoted) {
    auto c = make();
    struct Row {
        std::string datagram;
        bool taken;
        int port;
    };
    // A port of 0, empty text or null falls back to 47800, and digits in text are converted, so
    // "5001" gives 5001. Other text, an array or 70000, which is above the highest port 65535,
    // rejects the whole datagram. JSON allows leading spaces, so what sets the last row apart is
    // its length.
    const std::vector<Row> rows = {
        {here("aa", true), true, 47800},
        {here("bb", true, 0, 0), true, 47800},
        {here("cc", true, 0, ""), true, 47800},
        {here("dd", true, 0, nullptr), true, 47800},
        {here("ee", true, 0, 5000), true, 5000},
        {here("ff", true, 0, "5001"), true, 5001},
        {here("gg", true, 0, "port"), false, 0},
        {here("hh", true, 0, Json::array()), false, 0},
        {here("ii", true, 0, 70000), false, 0},
        {here("", true), false, 0},
        {encode_discovery(HERE_MAGIC, Json{{"v", 2}, {"pc_id", "jj"}}), false, 0},
        {encode_discovery(HERE_MAGIC, Json{{"pc_id", "kk"}}), false, 0},
        {encode_discovery(DISCOVER_MAGIC, Json{{"v", 1}, {"pc_id", "ll"}}), false, 0},
        {std::string(HERE_MAGIC) + "[1]", false, 0},
        {std::string(HERE_MAGIC) + "{\"v\": 1, \"pc_id\": \"mm\"", false, 0},
        {std::string(HERE_MAGIC) + std::string(5000, ' ') + "{\"v\": 1, \"pc_id\": \"nn\"}", false, 0},
    };
    for (const auto& row : rows) {
        const auto e = c->note_datagram(row.datagram, "192.168.1.20");
        EXPECT_EQ(e.has_value(), row.taken) << row.datagram.substr(0, 80);
        if (e && row.taken) {
            EXPECT_EQ((*e)["port"], row.port);
            EXPECT_EQ((*e)["address"], "192.168.1.20");
            EXPECT_EQ((*e)["seen"], clock.monotonic());
        }
    }
    // A later datagram of the same PC replaces its entry in place.
    c->note_datagram(here("aa", false, 7), "192.168.1.21");
    const auto table = c->announcements();
    // Six rows were taken, aa to ff. The second datagram from aa adds no seventh entry and keeps
    // its place at index 0.
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table[0]["pc_id"], "aa");
    EXPECT_EQ(table[0]["address"], "192.168.1.21");
    EXPECT_EQ(table[0]["flushes"], 7);
}

TEST_F(DeckState, FloodOfPcsKeepsTheTableSmallAndThePairedPc) {
    write_state(Json{{"device_id", "fedcba9876543210"},
                     {"pc", {{"pc_id", "paired"}, {"pc_name", "Home"}, {"key", std::string(64, 'a')}}}}
                    .dump());
    auto c = make();
    c->set_enabled(false);  // no resume attempts meanwhile
    c->note_datagram(here("paired", true), "10.0.0.2");
    // The clock moves 1 ms per datagram, so every entry has its own age and the whole flood spans
    // only 0.5 s. The paired PC is the oldest entry and must survive the limit all the same, next
    // to the newest, fake499.
    for (int i = 0; i < 500; ++i) {
        clock.advance(0.001);
        c->note_datagram(here("fake" + std::to_string(i), true), "10.0.0.9");
    }
    auto table = c->announcements();
    EXPECT_EQ(table.size(), ANNOUNCEMENT_MAX_PCS);
    EXPECT_EQ(table[0]["pc_id"], "paired");
    EXPECT_EQ(table.back()["pc_id"], "fake499");
    // Stale entries go before any choice.
    clock.advance(ANNOUNCEMENT_MAX_AGE_SECONDS + 1);
    c->note_datagram(here("late", true), "10.0.0.3");
    table = c->announcements();
    // Being paired protects an entry from the size limit but not from its age: "paired" is gone
    // too.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0]["pc_id"], "late");
}

TEST_F(DeckState, AutomaticPairingCandidate) {
    // Atomic, so the client may call the test function from any of its threads while the test
    // changes the value.
    std::atomic<bool> local{false};
    auto o = options();
    o.local_wow_running = [&] { return local.load(); };
    auto c = make(std::move(o));
    EXPECT_FALSE(c->pc_app_nearby());
    EXPECT_FALSE(c->should_auto_pair());
    c->note_datagram(here("first", false), "10.0.0.1");
    EXPECT_FALSE(c->pc_app_nearby());
    c->note_datagram(here("second", true), "10.0.0.2");
    EXPECT_TRUE(c->pc_app_nearby());
    EXPECT_TRUE(c->should_auto_pair());
    // Too old for automatic pairing.
    clock.advance(ANNOUNCEMENT_FRESH_SECONDS + 0.5);
    EXPECT_FALSE(c->pc_app_nearby());
    c->note_datagram(here("second", true), "10.0.0.2");
    EXPECT_TRUE(c->should_auto_pair());
    // WoW on the Deck itself: the answer is cached for a while.
    local = true;
    EXPECT_TRUE(c->should_auto_pair());
    clock.advance(LOCAL_WOW_CHECK_SECONDS);
    // Announced again because the clock step may also have aged the entry. Without this, a false
    // answer could come from the old announcement instead of the local game.
    c->note_datagram(here("second", true), "10.0.0.2");
    EXPECT_FALSE(c->should_auto_pair());
    EXPECT_TRUE(c->pc_app_nearby());
    local = false;
    clock.advance(LOCAL_WOW_CHECK_SECONDS);
    // With the local game gone and the announcement fresh, only the switch is left to hold pairing
    // back. pc_app_nearby() ignores both the switch and the local game.
    c->note_datagram(here("second", true), "10.0.0.2");
    c->set_enabled(false);
    EXPECT_FALSE(c->should_auto_pair());
    EXPECT_TRUE(c->pc_app_nearby());
}

TEST_F(DeckState, RaisingLocalWowTestCountsAsNotRunning) {
    auto o = options();
    o.local_wow_running = []() -> bool { throw std::runtime_error("no /proc"); };
    auto c = make(std::move(o));
    EXPECT_FALSE(c->local_wow_running());
}

TEST_F(DeckState, SnoozedPcWaitsForItsNextFlush) {
    // Snooze maps a pc_id to a flush count. pc1 is stored with 3 and announces 3 below, so it is
    // held back.
    write_state(Json{{"device_id", "fedcba9876543210"}, {"snooze", {{"pc1", 3}, {"pc2", nullptr}}}}.dump());
    auto c = make();
    c->note_datagram(here("pc1", true, 3), "10.0.0.1");
    EXPECT_FALSE(c->should_auto_pair());
    c->note_datagram(here("pc2", true, nullptr), "10.0.0.2");
    EXPECT_TRUE(c->should_auto_pair());  // a null snooze holds nothing back
    c->note_datagram(here("pc1", true, 4), "10.0.0.1");
    EXPECT_TRUE(c->pc_app_nearby());
}

TEST_F(DeckState, AutomaticRequestWhileOffDoesNothingAndManualOneSwitchesOn) {
    // Declared before the client, so the hooks' target outlives it.
    test::Heard heard;
    auto o = options();
    heard.hook(o);
    auto c = make(std::move(o));
    c->set_enabled(false);
    c->request_pairing(true);
    // Gives a request that was wrongly started time to report something before the silence is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(heard.messages().empty());
    EXPECT_FALSE(c->enabled());
    c->request_pairing(false);
    EXPECT_TRUE(c->enabled());
    // The search goes on after request_pairing returns, so the result is awaited. The message must
    // have been delivered by then.
    ASSERT_TRUE(test::eventually([&] { return heard.results().size() == 1; }));
    EXPECT_EQ(heard.messages(), std::vector<std::string>{"Companion pairing: no PC found. Is the companion open on the PC?"});
    EXPECT_EQ(heard.results(), std::vector<bool>{false});
    EXPECT_FALSE(c->pairing());
}

TEST_F(DeckState, OperationsWithoutALink) {
    auto c = make();
    EXPECT_EQ(c->type_text("hello"), (std::pair<bool, std::optional<std::string>>{false, "companion not connected"}));
    EXPECT_EQ(c->press_key("ENTER"), (std::pair<bool, std::optional<std::string>>{false, "companion not connected"}));
    EXPECT_EQ(c->request_pc_update(), "not_connected");
    c->ptt(true);  // dropped; DeckChannel.PingsPushToTalkAndUpdateRequestGoOut shows it is not kept
    EXPECT_FALSE(c->is_active());
    EXPECT_FALSE(c->remote_session());
    EXPECT_FALSE(c->unpair());
    EXPECT_FALSE(c->last_seen_mono());
}

TEST_F(DeckState, ForgettingSwitchesOnExplicitly) {
    write_state(Json{{"device_id", "fedcba9876543210"},
                     {"pc", {{"pc_id", "p"}, {"pc_name", ""}, {"key", "zz"}}}}.dump());
    test::Heard heard;
    auto o = options();
    heard.hook(o);
    auto c = make(std::move(o));
    // A key that is not hex: the error is kept and the pairing stays until the player acts.
    ASSERT_TRUE(test::eventually([&] { return c->last_error().has_value(); }));
    EXPECT_TRUE(c->paired_pc().has_value());
    EXPECT_TRUE(c->unpair());
    // With an empty pc_name the message says "the PC" instead of a name.
    EXPECT_EQ(heard.messages().back(), "Companion unpaired from the PC");
    // The seeded file had no "enabled" key, so it is unpair() that writes true.
    EXPECT_EQ(state()["enabled"], true);
    EXPECT_FALSE(state().contains("pc"));
}

}  // namespace
}  // namespace nim
