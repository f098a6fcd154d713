// The Deck's link client against the PC's real link server over 127.0.0.1: discovery,
// pairing, resuming after either end restarts, typed lines and keys with their acks.
#include "companion_core.hpp"
#include "companion_forwarding.hpp"
#include "deck_support.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "nim_utf8.hpp"
#include "win_desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace nim {
namespace {

using test::eventually;
using Result = std::pair<bool, std::optional<std::string>>;

// The log path here need not exist; the test that follows a chat log swaps in a file under pc_dir.
pc_wow_record retail() {
    return pc_wow_record{4242, "133500000000000000", "Wow.exe", "_retail_", "C:/WoW/_retail_/Logs/WoWChatLog.txt", true};
}

// Runs the server and the client in one process, each with a temporary folder of its own. No end
// starts by itself: a test calls start_server and start_client in the order its case needs, since
// client_options looks at the server that exists at that moment.
class DeckLink : public ::testing::Test {
protected:
    // Settings are made once per test and outlive the server. So server.reset() followed by
    // start_server() acts as a restart of the same PC: pc_id and the stored deck keys are still
    // there.
    void SetUp() override {
        settings = std::make_unique<Settings>(pc_dir.path());
        settings->set("deck_link", true);
        settings->set("pc_name", "Gaming PC");
    }
    // The server's callback uses mutex, asked and labels, which are declared after server and
    // would be destroyed before it. Stopping and dropping the server here keeps the callback from
    // touching dead members.
    void TearDown() override {
        client.reset();
        if (server) server->stop();
        server.reset();
    }

    // announce_port: where the server's announcements go (0: none).
    void start_server(int announce_port = 0, int udp_port = 0) {
        // Works on a copy, so what a test put into server_options (an idle limit, say) holds for
        // each restart, while the fields set below are decided afresh.
        CompanionServerOptions o = server_options;
        // Port 0 lets the system pick a free port, so a restarted server normally has a new TCP
        // port. A test that wants discovery to find it again passes the old UDP port.
        o.tcp_port = 0;
        o.udp_port = udp_port;
        o.bind_host = "127.0.0.1";
        o.announce = announce_port != 0;
        o.announce_host = "127.0.0.1";
        o.announce_port = announce_port;
        o.announce_interval_seconds = 0.1;
        o.wow_poll_seconds = 0.05;
        server = std::make_unique<CompanionServer>(
            *settings, desktop,
            [this](const std::string& label, const std::string& code) {
                // The test thread reads these lists through asked_codes() while the server may be
                // adding to them.
                std::lock_guard lock(mutex);
                asked.push_back(code);
                labels.push_back(label);
                return answer;
            },
            [] {}, [] {}, o);
        // Handlers go in between construction and start, so they are in place before the first
        // Deck can connect.
        if (before_start) before_start(*server);
        server->start();
    }

    // Discovery is aimed at the server's UDP port if there is a server, otherwise at the port held
    // by quiet. A client made before the server therefore depends on announcements to find it.
    CompanionClientOptions client_options() {
        CompanionClientOptions o = test::loopback_deck(server ? server->udp_port() : quiet.port());
        o.update_dir = deck_dir / "exe";
        heard.hook(o);
        return o;
    }
    // The new client is built before the assignment destroys the old one. Tests that restart the
    // Deck call client.reset() first, or two clients would share deck_dir for a moment.
    void start_client(CompanionClientOptions o) { client = std::make_unique<CompanionClient>(deck_dir.path(), std::move(o)); }
    void start_client() { start_client(client_options()); }

    // Returns a copy taken under the lock, so the caller can index it without holding the mutex.
    std::vector<std::string> asked_codes() {
        std::lock_guard lock(mutex);
        return asked;
    }

    // Expects exactly one result so far, and heard keeps results across client restarts, so this
    // fits only the first pairing attempt of a test. A failing ASSERT leaves this helper but not
    // the test that called it.
    void pair() {
        client->request_pairing();
        ASSERT_TRUE(eventually([&] { return client->connected() && heard.results().size() == 1; }));
        ASSERT_EQ(heard.results(), std::vector<bool>{true});
    }

    test::TempDir pc_dir, deck_dir;
    test::QuietUdp quiet;
    std::unique_ptr<Settings> settings;
    WindowsDesktop desktop;
    std::unique_ptr<CompanionServer> server;
    CompanionServerOptions server_options;                  // the start for start_server's
    std::function<void(CompanionServer&)> before_start;     // handlers to add
    // Guards asked and labels.
    std::mutex mutex;
    std::vector<std::string> asked, labels;
    // What the PC's user replies to the pairing question: true allows, false declines, nullopt
    // stands for no reply in time.
    std::optional<bool> answer = true;
    test::Heard heard;
    std::unique_ptr<CompanionClient> client;
};

TEST_F(DeckLink, PairingShowsOneCodeOnBothEndsAndIsStoredOnBoth) {
    LogCapture log;
    start_server();
    start_client();
    pair();
    const auto codes = asked_codes();
    // Proves the PC asked only once, and makes the index below valid.
    ASSERT_EQ(codes.size(), 1u);
    // codes[0] was taken from the PC's callback and the message from the Deck, so a match means
    // both ends show the same code.
    EXPECT_TRUE(heard.said("Companion code " + codes[0] + ": hold A on 'Gaming PC' to allow if it shows the same code"));
    EXPECT_TRUE(heard.said("Companion paired with 'Gaming PC'"));
    EXPECT_EQ(labels[0], "Test Deck (127.0.0.1)");
    EXPECT_TRUE(log.contains("Companion: paired with 'Gaming PC' (127.0.0.1, companion "));

    const auto pc = client->paired_pc();
    ASSERT_TRUE(pc);
    // The id, address and port kept here are compared with the server's real values.
    EXPECT_EQ((*pc)["pc_id"], settings->get("pc_id"));
    EXPECT_EQ((*pc)["address"], "127.0.0.1");
    EXPECT_EQ((*pc)["port"], server->tcp_port());
    // The same key is checked in three places: the PC's settings (raw bytes, hence to_hex), the
    // client's memory, and the state file on the Deck's disk.
    const auto key = settings->deck_key(client->device_id());
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(*key), (*pc)["key"]);
    EXPECT_EQ(Json::parse(*read_file(client->state_path()))["pc"]["key"], (*pc)["key"]);
    // connected() speaks for the client's end only; the server's connection() may follow a little
    // later, so it is waited for.
    ASSERT_TRUE(eventually([&] { return server->connection() != nullptr; }));
    EXPECT_EQ(server->connection()->deck_name, "Test Deck");
}

TEST_F(DeckLink, RestartOfEitherEndResumesWithoutPairing) {
    start_server();
    start_client();
    pair();
    // The Deck restarts.
    client.reset();
    // The new client has only the state file in deck_dir to go by. Reaching connected() without
    // pair() shows that the file is enough.
    start_client();
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    // The PC restarts and listens on another TCP port; discovery finds it there.
    const int udp = server->udp_port();
    // Both ports have to be read before the server is destroyed.
    const int old_tcp = server->tcp_port();
    server->stop();
    server.reset();
    // Without this wait, the connected() check after the restart could still see the old link and
    // pass too early.
    ASSERT_TRUE(eventually([&] { return !client->connected(); }));
    start_server(0, udp);
    // If the system gave out the same port again, the reconnect would prove nothing about
    // discovery.
    ASSERT_NE(server->tcp_port(), old_tcp);
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    // Still the one code from pair(): neither restart put a question to the PC's user.
    EXPECT_EQ(asked_codes().size(), 1u);
    EXPECT_EQ((*client->paired_pc())["port"], server->tcp_port());
    EXPECT_EQ(Json::parse(*read_file(client->state_path()))["pc"]["port"], server->tcp_port());
}

// No server exists when the client starts, so its discovery goes to the quiet port, and
// announcements are what leads it to the PC, both the first time and after the restart.
TEST_F(DeckLink, AnnouncementsLeadTheDeckBackToAMovedPc) {
    start_client();  // no server yet: the client's listener takes the announcements
    // The port reads 0 until the listener is up, and start_server(0) would switch announcing off.
    ASSERT_TRUE(eventually([&] { return client->announcement_port() != 0; }));
    start_server(client->announcement_port());
    ASSERT_TRUE(eventually([&] { return !client->announcements().empty(); }));
    EXPECT_EQ(client->announcements()[0]["port"], server->tcp_port());
    pair();
    server->stop();
    server.reset();
    ASSERT_TRUE(eventually([&] { return !client->connected(); }));
    start_server(client->announcement_port());
    // The new server has fresh TCP and UDP ports, so the client has to wait for an announcement;
    // hence a time limit of its own.
    ASSERT_TRUE(eventually([&] { return client->connected(); }, 8.0));
    EXPECT_EQ((*client->paired_pc())["port"], server->tcp_port());
}

TEST_F(DeckLink, LinesAndKeysReachTheDesktopAndRefusalsComeBack) {
    start_server();
    desktop.pretend_wow(retail());
    desktop.pretend_in_front(true);
    start_client();
    pair();
    // WoW's state reaches the Deck over the link some time after connecting, as the server polls
    // the desktop and passes on what it finds.
    ASSERT_TRUE(eventually([&] { return client->pc_wow().has_value(); }));
    EXPECT_EQ((*client->pc_wow())["exe"], "Wow.exe");
    EXPECT_TRUE(client->is_active());
    // A Result is a success flag plus the refusal text, empty on success. The ë checks that text
    // beyond ASCII arrives unchanged.
    EXPECT_EQ(client->type_text("hello there, Zoë"), (Result{true, std::nullopt}));
    EXPECT_EQ(client->press_key("ENTER"), (Result{true, std::nullopt}));
    EXPECT_EQ(client->press_key("CTRL+V"), (Result{true, std::nullopt}));
    EXPECT_EQ(desktop.inputs(), (std::vector<WindowsDesktop::Input>{
                                    {"type", "hello there, Zoë"}, {"key", "ENTER"}, {"key", "CTRL+V"}}));

    // This test never saves privacy answers or turns the chat log on, so the PC refuses the
    // command that would enable it.
    EXPECT_EQ(client->type_text(WOW_CHAT_LOG_ENABLE_COMMAND), (Result{false, "chat_log_off"}));
    desktop.pretend_in_front(false);
    EXPECT_EQ(client->type_text("hi"), (Result{false, "WoW is not the active window on the PC"}));
    desktop.pretend_wow(std::nullopt);
    // The Deck has to hear that WoW is gone before is_active() can turn false.
    ASSERT_TRUE(eventually([&] { return !client->pc_wow().has_value(); }));
    EXPECT_FALSE(client->is_active());
    EXPECT_EQ(client->press_key("ENTER"), (Result{false, "WoW is not running on the PC"}));
    // Still the three inputs from before: none of the refused calls reached the desktop.
    EXPECT_EQ(desktop.inputs().size(), 3u);
}

TEST_F(DeckLink, ChatLogLinesReachTheMirrorOnceAcrossARestartOfThePc) {
    const fs::path log = pc_dir / "WoW" / "_retail_" / "Logs" / "WoWChatLog.txt";
    fs::create_directories(log.parent_path());
    // Written before the server runs. If it showed up in the mirror, the exact comparisons below
    // would fail.
    append_file(log, "history that never leaves the PC\n");
    const fs::path answers = pc_dir / privacy::PRIVACY_FILE_NAME;
    // The PC's side of the consent: the answers are saved first, then the chat log is switched on
    // in the same file.
    privacy::save_answers(true, privacy::AGE_16_OR_OLDER, answers);
    privacy::set_chat_log(true, answers);
    pc_wow_record wow = retail();
    wow.log_path = log.string();
    desktop.pretend_wow(wow);

    start_server();
    // The log's path comes with the WoW record, so the server must have polled the desktop before
    // the first tick.
    ASSERT_TRUE(eventually([&] { return server->wow().has_value(); }));
    // Must run before the first append, because it fixes the starting position; lines added
    // earlier would count as history.
    server->chat_log().tick();  // follows the file from its end
    auto o = client_options();
    // The Deck has to allow the chat log as well; the PC's consent alone is not what this test
    // relies on.
    o.chat_log_allowed = [] { return true; };
    start_client(std::move(o));
    pair();
    const fs::path mirror = client->mirror().path_for(settings->get("pc_id").get<std::string>());
    // A mirror that does not exist yet reads as empty, so polling can begin before the first line
    // arrives.
    const auto mirrored = [&] { return read_file(mirror).value_or(""); };
    // acked is a byte offset in the PC's file, not in the mirror. The history line has 33 bytes
    // and "one\ntwo\r\n" 9, so it must reach 42, though the mirror then holds only 8 bytes because
    // the carriage return is dropped.
    const auto confirmed = [&] {
        auto p = server->chat_log().position();
        return p && p->acked == fs::file_size(log);
    };

    append_file(log, "one\ntwo\r\n");
    server->chat_log().tick();
    // Waits for the acknowledgement too. Were the server stopped between the write to the mirror
    // and the ack, the restarted one could send both lines again.
    ASSERT_TRUE(eventually([&] { return mirrored() == "one\ntwo\n" && confirmed(); }));

    // The PC restarts: confirmed lines are not sent again, the next one is.
    const int udp = server->udp_port();
    server->stop();
    server.reset();
    // Added while no server is running, so the new one must go on from the saved position instead
    // of the file's end.
    append_file(log, "three\n");
    start_server(0, udp);
    ASSERT_TRUE(eventually([&] { return client->connected() && server->wow().has_value(); }));
    server->chat_log().tick();
    ASSERT_TRUE(eventually([&] { return mirrored() == "one\ntwo\nthree\n" && confirmed(); }));
}

TEST_F(DeckLink, PushToTalkAndUpdateRequestReachThePc) {
    LogCapture log;
    std::atomic<int> update_asked{0};
    // Uses the before_start hook, so the handler is registered on the server before it starts.
    before_start = [&](CompanionServer& s) {
        s.add_handler("update_now", [&s, &update_asked](const CompanionServer::ConnectionPtr& c, const Json&) {
            ++update_asked;
            s.send_if_current(c, Json{{"t", "update_now_ack"}, {"state", "checking"}});
        });
    };
    start_server();
    std::atomic<int> held{0}, released{0};
    // Set before the client exists, so no press can be missed. Presses and releases are counted
    // apart, which would show a doubled or swapped event.
    server->set_on_deck_ptt([&](bool h) { ++(h ? held : released); });
    start_client();
    pair();
    client->ptt(true);
    ASSERT_TRUE(eventually([&] { return held == 1; }));
    EXPECT_TRUE(server->deck_ptt_busy());
    client->ptt(false);
    ASSERT_TRUE(eventually([&] { return released == 1; }));
    EXPECT_FALSE(server->deck_ptt_busy(0.0));
    // "sent" only says the request went out. That it arrived shows in update_asked, and the PC's
    // answer shows in the Deck's log line.
    EXPECT_EQ(client->request_pc_update(), "sent");
    ASSERT_TRUE(eventually([&] { return update_asked == 1; }));
    EXPECT_TRUE(eventually([&] { return log.has_line("Companion: PC app update 'checking'"); }));
}

TEST_F(DeckLink, ReadOnlyStateFileStillPairsForThisRun) {
    // A folder where the file should be: the state can't be read, so nothing is written.
    fs::create_directories(deck_dir.path() / "companion.json" / "inside");
    start_server();
    start_client();
    // Checked first, since the rest of the test means nothing if the state file turned out to be
    // writable.
    ASSERT_TRUE(client->read_only());
    pair();
    // Both ends hold the pairing although the Deck could not save it; the next lines check that
    // the folder is untouched and no temporary file was left.
    EXPECT_TRUE(client->paired_pc());
    EXPECT_TRUE(settings->deck_key(client->device_id()));
    EXPECT_TRUE(fs::is_directory(deck_dir.path() / "companion.json" / "inside"));
    EXPECT_FALSE(fs::exists(deck_dir.path() / "companion.tmp"));
    // The pairing held in memory resumes after the link drops.
    ASSERT_TRUE(eventually([&] { return server->connection() != nullptr; }));
    const auto first = server->connection();
    // Makes the server drop the link. No second pair() follows, so a new connection can only come
    // from the key in the client's memory.
    server->after_wake();
    ASSERT_TRUE(eventually([&] { return server->connection() != nullptr && server->connection() != first; }));
}

TEST_F(DeckLink, DeclinedAutomaticPairingWaitsForTheNextFlush) {
    start_client();
    ASSERT_TRUE(eventually([&] { return client->announcement_port() != 0; }));
    desktop.pretend_wow(retail());
    start_server(client->announcement_port());
    ASSERT_TRUE(eventually([&] { return client->should_auto_pair(); }));
    answer = false;
    // true marks the request as automatic. Declining that kind leaves a snooze entry, which then
    // holds back further automatic requests to this PC.
    client->request_pairing(true);
    ASSERT_TRUE(eventually([&] { return heard.results().size() == 1; }));
    EXPECT_EQ(heard.results(), std::vector<bool>{false});
    EXPECT_TRUE(heard.said("Companion pairing declined"));
    // The snooze stores the PC's flush count at the time of the refusal, here 0 as nothing was
    // flushed yet. count_flush() raises it to 1, the next announcement carries that, and
    // should_auto_pair() turns true again.
    EXPECT_EQ(Json::parse(*read_file(client->state_path()))["snooze"][settings->get("pc_id").get<std::string>()], 0);
    EXPECT_FALSE(client->should_auto_pair());
    EXPECT_FALSE(client->pc_app_nearby());
    server->count_flush();
    ASSERT_TRUE(eventually([&] { return client->should_auto_pair(); }));
    // The player's own request pairs with it whatever the snooze; success empties it.
    answer = true;
    server->count_flush();
    client->request_pairing();
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    EXPECT_EQ(Json::parse(*read_file(client->state_path()))["snooze"], Json::object());
}

TEST_F(DeckLink, PairingGoesToThePcWhereWowRuns) {
    start_client();
    ASSERT_TRUE(eventually([&] { return client->announcement_port() != 0; }));
    // A second PC app without WoW answers discovery first.
    test::TempDir other_dir;
    Settings other_settings(other_dir.path());
    other_settings.set("deck_link", true);
    other_settings.set("pc_name", "Office PC");
    WindowsDesktop other_desktop;
    // Counts the questions put to the other PC's user; it has to stay 0.
    std::atomic<int> other_asked{0};
    CompanionServerOptions o;
    o.tcp_port = 0;
    o.udp_port = 0;
    o.bind_host = "127.0.0.1";
    o.announce_host = "127.0.0.1";
    // Both servers announce to the same client port, so the client gets to know both.
    o.announce_port = client->announcement_port();
    o.announce_interval_seconds = 0.1;
    CompanionServer other(other_settings, other_desktop,
                          [&](const std::string&, const std::string&) {
                              ++other_asked;
                              return std::optional<bool>(true);
                          },
                          [] {}, [] {}, o);
    other.start();
    desktop.pretend_wow(retail());
    // Read before the client is reset. Both servers keep sending to this port, so the restarted
    // client must listen on it again.
    const int deck_port = client->announcement_port();
    start_server(deck_port);
    // The Deck starts again on the same port, asking the PC without WoW.
    client.reset();
    auto opts = client_options();
    opts.udp_port = deck_port;
    // Discovery goes straight to the PC without WoW. A client that simply took the first answer
    // would pair with the wrong one.
    opts.discovery_port = other.udp_port();
    start_client(opts);
    // Pairing starts only once both PCs are known; otherwise there would be no choice to test.
    ASSERT_TRUE(eventually([&] { return client->announcements().size() == 2; }));
    pair();
    EXPECT_EQ((*client->paired_pc())["pc_name"], "Gaming PC");
    EXPECT_EQ(other_asked, 0);
    // other is a local and ends with this body, before TearDown runs, so the client is dropped
    // first and other stopped by hand.
    client.reset();
    other.stop();
}

TEST_F(DeckLink, PairingTimedOutOnThePc) {
    start_server();
    // Set before the client asks, so the callback returns nullopt and the Deck reports a timeout,
    // not a refusal.
    answer = std::nullopt;
    start_client();
    client->request_pairing();
    ASSERT_TRUE(eventually([&] { return heard.results().size() == 1; }));
    EXPECT_TRUE(heard.said("Companion pairing timed out"));
    EXPECT_FALSE(client->paired_pc());
}

TEST_F(DeckLink, NewPairingForgetsTheOldOneFirst) {
    start_server();
    start_client();
    pair();
    answer = false;
    client->request_pairing();
    // Taken up when the running channel ends.
    server->forget_decks();
    // The first result is from pair(), the second from the declined request. The messages are
    // printed if the wait fails.
    ASSERT_TRUE(eventually([&] { return heard.results().size() == 2; })) << ::testing::PrintToString(heard.messages());
    EXPECT_EQ(heard.results().back(), false);
    EXPECT_TRUE(heard.said("Companion unpaired from 'Gaming PC'"));
    EXPECT_TRUE(heard.said("Companion pairing declined"));
    // The old pairing is gone although the new one was declined; the client does not fall back to
    // it.
    EXPECT_FALSE(client->paired_pc());
}

TEST_F(DeckLink, SwitchOffKeepsThePairingAndOnResumes) {
    start_server();
    start_client();
    pair();
    client->set_enabled(false);
    ASSERT_TRUE(eventually([&] { return !client->connected() && server->connection() == nullptr; }));
    EXPECT_TRUE(client->paired_pc());
    // eventually() cannot show that something does not happen, so a fixed pause gives a client
    // that wrongly reconnects time to do it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(client->connected());
    client->set_enabled(true);
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    EXPECT_EQ(asked_codes().size(), 1u);
}

TEST_F(DeckLink, UnpairIsToldToThePc) {
    start_server();
    start_client();
    pair();
    // Taken before unpairing, to look up the PC's stored key afterwards.
    const std::string id = client->device_id();
    EXPECT_TRUE(client->unpair());
    EXPECT_TRUE(heard.said("Companion unpaired from 'Gaming PC'"));
    // The PC drops its key only once the message has travelled over the link, so this is waited
    // for.
    ASSERT_TRUE(eventually([&] { return !settings->deck_key(id).has_value(); }));
    EXPECT_FALSE(client->paired_pc());
}

TEST_F(DeckLink, PcThatForgotTheDeckEndsThePairing) {
    LogCapture log;
    start_server();
    start_client();
    pair();
    client.reset();
    // Done while the Deck is away, so it learns of the loss only when it tries to resume with its
    // old key.
    server->forget_decks();
    start_client();
    ASSERT_TRUE(eventually([&] { return !client->paired_pc().has_value(); }));
    EXPECT_TRUE(heard.said(
        "Companion: the PC forgot this Deck. Use push-to-talk while WoW runs on the PC to pair again"));
    EXPECT_TRUE(log.has_line("Companion: the PC no longer knows this Deck; pairing removed"));
    EXPECT_FALSE(client->connected());
}

TEST_F(DeckLink, PingsKeepAQuietLinkUp) {
    // A PC idle limit of a second, outlived twice over on pings alone; pings ten times as often
    // as the limit, so a busy machine that holds the client back a moment closes nothing.
    server_options.idle_timeout_seconds = 1.0;
    start_server();
    auto opts = client_options();
    opts.times.ping_interval = 0.1;
    start_client(opts);
    pair();
    ASSERT_TRUE(eventually([&] { return server->connection() != nullptr; }));
    const auto conn = server->connection();
    const double first = conn->last_seen.load();
    // last_seen belongs to this one connection, so it moves 2.0 past the first reading only if
    // that connection itself stays up for twice the idle limit of 1.0. A quick reconnect would not
    // help it.
    ASSERT_TRUE(eventually([&] { return conn->last_seen.load() > first + 2.0; }));
    EXPECT_EQ(server->connection(), conn);
    EXPECT_TRUE(client->connected());
    EXPECT_FALSE(server->last_error());
}

TEST_F(DeckLink, FloodOfFakePcsLeavesThePairingWorking) {
    start_client();
    ASSERT_TRUE(eventually([&] { return client->announcement_port() != 0; }));
    start_server(client->announcement_port());
    pair();
    // Builds a well-formed announcement with its own pc_id. Even numbers claim to run WoW, which
    // makes them tempting to a client looking for such a PC.
    const auto fake = [&](int i) {
        test::send_udp(client->announcement_port(),
                       encode_discovery(HERE_MAGIC, Json{{"v", 1}, {"pc_id", "fake" + std::to_string(i)}, {"port", 1},
                                                         {"wow", i % 2 == 0}, {"flushes", i}}));
    };
    for (int i = 0; i < 300; ++i) fake(i);
    // Broken in different ways: JSON cut short, an array in place of an object, no prefix, and an
    // object lacking the other fields. None may upset the listener.
    for (const char* junk : {"NIMB1 HERE {", "NIMB1 HERE [1]", "garbage", "NIMB1 HERE {\"v\": 1}"})
        test::send_udp(client->announcement_port(), junk);
    ASSERT_TRUE(eventually([&] {
        fake(299);  // a slow receiver may have dropped part of the burst
        const auto t = client->announcements();
        return !t.empty() && t.back()["pc_id"] == "fake299";
    }));
    // 300 different ids were sent, so the list has to push entries out to stay within its limit.
    EXPECT_LE(client->announcements().size(), ANNOUNCEMENT_MAX_PCS);
    // The PC restarts on another port: its own announcements still lead the Deck to it.
    server->stop();
    server.reset();
    ASSERT_TRUE(eventually([&] { return !client->connected(); }));
    start_server(client->announcement_port());
    ASSERT_TRUE(eventually([&] { return client->connected(); }, 8.0));
    // The link came back with the stored key; the flood led to no new pairing question.
    EXPECT_EQ(asked_codes().size(), 1u);
}

}  // namespace
}  // namespace nim
