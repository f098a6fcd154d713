// The settings sync between the PC's link server and the Deck's end over 127.0.0.1, with
// the two clocks five minutes apart.
#include "companion_core.hpp"
#include "companion_sync.hpp"
#include "deck_peer.hpp"
#include "nim_privacy.hpp"
#include "test_support.hpp"
#include "win_desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nim {
namespace {

using test::eventually;

using test::DeckPeer;

class SyncOverTheLink : public ::testing::Test {
protected:
    SyncOverTheLink() : pc_clock(1'800'000'300.0), deck_clock(1'800'000'000.0) {}

    void SetUp() override {
        settings = std::make_unique<Settings>(dir / "pc");
        settings->set("deck_link", true);
        privacy::save_answers(true, privacy::AGE_16_OR_OLDER, privacy_path(), pc_clock.wall() - 100, false);

        SyncBindings pcb;
        bind_pc_chat_log(pcb, [this](const std::string& t, const std::string&) {
            std::lock_guard lock(toast_mutex);
            toasts.push_back(t);
        },
                         privacy_path());
        pcb.getters["remember_minutes"] = [this]() -> std::optional<Json> {
            if (hold_once.exchange(false)) {  // the reader waits here until the test lets it go
                std::unique_lock lock(gate_mutex);
                held = true;
                gate.notify_all();
                gate.wait(lock, [this] { return released; });
            }
            return pc_minutes.load();
        };
        pcb.setters["remember_minutes"] = [this](const Json& v, double) {
            const int m = v.get<int>();
            if (m != 0 && m != 1 && m != 2 && m != 5 && m != 10 && m != 15 && m != 30) return false;
            pc_minutes = m;
            return true;
        };
        pc_sync = std::make_shared<SettingsSync>(dir / "pc", std::move(pcb), pc_clock);

        SyncBindings db;
        db.getters["chat_log"] = [this]() -> std::optional<Json> { return deck_chat_log; };
        db.setters["chat_log"] = [this](const Json& v, double) {
            deck_chat_log = v.get<bool>();
            return true;
        };
        db.getters["remember_minutes"] = [this]() -> std::optional<Json> { return deck_minutes; };
        db.setters["remember_minutes"] = [this](const Json& v, double) {
            deck_minutes = v.get<int>();
            return true;
        };
        deck_sync = std::make_unique<SettingsSync>(dir / "deck", std::move(db), deck_clock);

        CompanionServerOptions options;
        options.tcp_port = 0;
        options.udp_port = 0;
        options.bind_host = "127.0.0.1";
        options.announce = false;
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(true); },
            [this] { ++changes; }, [] {}, options);
        server->set_settings_sync(pc_sync);
        server->start();
    }
    void TearDown() override { server.reset(); }

    fs::path privacy_path() const { return dir / "pc" / "privacy.json"; }

    // The Deck's end: pairs, then gives its sync a send function on this channel.
    void connect(DeckPeer& d) {
        ASSERT_EQ(d.pair().result, "ok");
        deck_sync->connected([&d](const Json& m) {
            d.send(m);
            return true;
        });
    }
    // Every "settings" message that reached the Deck before the answer to a ping.
    std::vector<Json> take_settings(DeckPeer& d) {
        d.seen.clear();
        d.send(Json{{"t", "ping"}});
        d.recv_kind("pong");
        std::vector<Json> out;
        for (auto& m : d.seen)
            if (m.value("t", "") == "settings") out.push_back(m);
        for (const auto& m : out) deck_sync->receive(m);
        return out;
    }

    test::TempDir dir;
    FakeClock pc_clock, deck_clock;
    std::unique_ptr<Settings> settings;
    WindowsDesktop desktop;
    std::atomic<int> pc_minutes{5};
    std::optional<Json> deck_chat_log = true;
    int deck_minutes = 10;
    std::mutex toast_mutex;
    std::vector<std::string> toasts;  // under toast_mutex
    std::shared_ptr<SettingsSync> pc_sync;
    std::unique_ptr<SettingsSync> deck_sync;
    std::atomic<int> changes{0};
    std::atomic<bool> hold_once{false};
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool held = false, released = false;  // under gate_mutex
    std::unique_ptr<CompanionServer> server;
};

TEST_F(SyncOverTheLink, BothEndsConvergeOnTheNewestChange) {
    // The PC changed the minutes first; the Deck, whose clock is 300 s behind, changed
    // them 10 s later in real time.
    pc_sync->changed({"remember_minutes"});  // no link yet: stored with its time
    pc_minutes = 15;
    pc_sync->changed({"remember_minutes"});
    pc_clock.advance(10);
    deck_clock.advance(10);
    deck_minutes = 30;
    deck_sync->changed({"remember_minutes"});

    DeckPeer d(server->tcp_port());
    connect(d);  // the Deck's full message goes out as its channel comes up
    const auto from_pc = take_settings(d);
    ASSERT_EQ(from_pc.size(), 1u);  // the PC's full message on adoption
    EXPECT_TRUE(from_pc[0]["items"].contains("chat_log"));
    EXPECT_EQ(deck_minutes, 30);  // the PC's older change did not win
    ASSERT_TRUE(eventually([&] { return pc_minutes == 30; }));
    EXPECT_GT(changes.load(), 0);

    // The chat-log choice: the Deck switches it on, the PC stores it in its answers and
    // shows the pop-up once; nothing comes back.
    deck_chat_log = true;
    deck_clock.advance(1);
    pc_clock.advance(1);
    deck_sync->changed({"chat_log"});
    ASSERT_TRUE(eventually([&] { return privacy::chat_log_allowed(privacy_path()); }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(toast_mutex);
        return !toasts.empty();
    }));
    {
        std::lock_guard lock(toast_mutex);
        EXPECT_EQ(toasts, std::vector<std::string>{"Learn names from WoW's chat log is now on"});
    }
    EXPECT_TRUE(take_settings(d).empty());

    // A change on the PC reaches the Deck at once.
    pc_clock.advance(5);
    deck_clock.advance(5);
    privacy::set_chat_log(false, privacy_path(), pc_clock.wall());
    pc_sync->changed({"chat_log"});
    take_settings(d);
    EXPECT_EQ(deck_chat_log, false);
}

TEST_F(SyncOverTheLink, AValueThePcIgnoresIsNotTaken) {
    DeckPeer d(server->tcp_port());
    connect(d);
    take_settings(d);
    deck_clock.advance(1);
    deck_minutes = 1440;  // valid for the sync, but no choice of the PC's
    deck_sync->changed({"remember_minutes"});
    take_settings(d);  // the message has been read by the PC once its ping is answered
    EXPECT_EQ(pc_minutes, 5);
    EXPECT_EQ(pc_sync->changed_at("remember_minutes"), 0.0);
}

TEST_F(SyncOverTheLink, AnOldConnectionsSendFunctionSendsNothing) {
    DeckPeer first(server->tcp_port());
    connect(first);
    take_settings(first);
    // As the first link's own thread would while it winds down.
    const auto first_conn = server->connection();
    ASSERT_TRUE(first_conn);
    // A change on the PC takes the first link's send function, then is held while it
    // builds its message...
    hold_once = true;
    std::thread changer([&] {
        pc_minutes = 2;
        pc_sync->changed({"remember_minutes"});
    });
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(5), [&] { return held; }));
    }
    // ...while the Deck comes back over a new link, which gets every setting.
    DeckPeer second(server->tcp_port());
    second.device_id = first.device_id;
    second.pairing = first.pairing;
    ASSERT_EQ(second.resume().result, "ok");
    const auto full = take_settings(second);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0]["items"]["remember_minutes"]["v"], 2);
    {
        std::lock_guard lock(gate_mutex);
        released = true;
    }
    gate.notify_all();
    changer.join();
    // The held message was the first link's: it reaches neither link.
    EXPECT_TRUE(take_settings(second).empty());
    first.set_timeout(2);
    try {
        for (;;) EXPECT_NE(first.recv().value("t", ""), "settings");
    } catch (const LinkError&) {  // the PC closed the first link when the second came
    }

    // Later changes go to the new link.
    pc_minutes = 10;
    pc_sync->changed({"remember_minutes"});
    const auto got = take_settings(second);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["items"]["remember_minutes"]["v"], 10);
}

}  // namespace
}  // namespace nim
