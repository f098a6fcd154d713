// Chat-log forwarding by the PC's link server to the Deck's end over 127.0.0.1: a real
// chat-log file that the test writes, real privacy answers, and the Deck test peer.
#include "companion_core.hpp"
#include "companion_forwarding.hpp"
#include "deck_peer.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "test_support.hpp"
#include "win_desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace nim {
namespace {

using test::eventually;

using test::DeckPeer;

using Lines = std::vector<std::pair<long long, std::string>>;

// Each entry is a pair of offset and text. The offset is where the line ends in the file, line
// ending included, so the last one is where the next batch would start.
Lines lines_of(const Json& batch) {
    Lines out;
    for (const auto& l : batch["lines"]) out.emplace_back(l[0].get<long long>(), l[1].get<std::string>());
    return out;
}

class Forwarding : public ::testing::Test {
protected:
    // The log already holds one 33-byte line before a server exists, so a test that sees a smaller
    // start offset in generation 1 has caught history being sent.
    void SetUp() override {
        fs::create_directories(log.parent_path());
        append_file(log, "history that never leaves the PC\n");
        open_settings();
        allow(true);
        desktop.pretend_wow(pc_wow_record{77, "1", "Wow.exe", "_retail_", log.string(), false});
        desktop.pretend_in_front(true);
    }
    // Members are destroyed in reverse order, which would take after_tick away before the server.
    // Resetting the server here ends it while the hook its watch step reads still exists.
    void TearDown() override { server.reset(); }

    // Also stands for a restart of the app: the server goes first because it holds the settings by
    // reference, then a new Settings reads back what the old one left in the same folder.
    void open_settings() {
        server.reset();
        settings = std::make_unique<Settings>(dir / "config");
        settings->set("deck_link", true);
    }
    // The age answer is saved once, because without it a stored chat-log choice does not turn
    // forwarding on. Later calls then flip the choice alone.
    void allow(bool on) {
        const auto path = dir / "config" / "privacy.json";
        if (!privacy::load_answers(path).age) privacy::save_answers(true, privacy::AGE_16_OR_OLDER, path);
        privacy::set_chat_log(on, path);
    }
    // Port 0 lets the system pick free ports, and the short poll has the watch thread find the
    // pretended WoW soon. Call it after the settings and privacy answers are in place.
    void start() {
        CompanionServerOptions options;
        options.tcp_port = 0;
        options.udp_port = 0;
        options.bind_host = "127.0.0.1";
        options.announce = false;
        options.wow_poll_seconds = 0.2;
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(true); },
            [] {}, [] {}, options);
        server->add_watch_step([this] {  // after the forwarding of each watch tick
            if (after_tick) after_tick();
        });
        server->start();
        ASSERT_TRUE(eventually([&] { return server->wow().has_value(); }));
        tick();  // the follower exists before the test writes
    }
    // A paired Deck whose first status has arrived.
    DeckPeer paired() {
        DeckPeer d(server->tcp_port());
        const auto out = d.pair();
        EXPECT_EQ(out.result, "ok") << out.error;
        d.recv_kind("status");
        return d;
    }
    // The messages of a kind that reached the Deck before the answer to a ping.
    static std::vector<Json> drain(DeckPeer& d, const std::string& kind) {
        // Whatever arrived in earlier steps is dropped first. Messages come in order on one link,
        // so a batch sent before the pong must already be in seen when the pong is read.
        d.seen.clear();
        d.send(Json{{"t", "ping"}});
        d.recv_kind("pong");
        std::vector<Json> out;
        for (auto& m : d.seen)
            if (m.value("t", "") == kind) out.push_back(m);
        d.seen.clear();
        return out;
    }
    // Repeats the batch's own file, generation and end, the three values the PC matches against
    // its position.
    void ack(DeckPeer& d, const Json& batch) {
        d.send(Json{{"t", "log_ack"}, {"file", batch["file"]}, {"gen", batch["gen"]}, {"end", batch["end"]}});
    }
    // The acknowledgement is read on a server thread, so the position is polled. It can also be
    // empty, which counts as not there yet.
    bool acked_to(std::uint64_t offset) {
        return eventually([&] {
            auto p = server->chat_log().position();
            return p && p->acked == offset;
        });
    }
    // Runs one forwarding step on the test's thread, so a test need not wait for the next poll.
    // The watch thread keeps making its own steps meanwhile.
    void tick() { server->chat_log().tick(); }
    // The resumed link is adopted once its status arrives; the watch thread may send first.
    Json first_log_after_resume(DeckPeer& d) {
        // A batch may come before or after the status. If one was already seen it is returned,
        // since another tick would have nothing more to send and the wait for a log would fail.
        d.seen.clear();
        d.recv_kind("status");
        for (auto& m : d.seen)
            if (m.value("t", "") == "log") return m;
        tick();
        return d.recv_kind("log");
    }

    test::TempDir dir;
    fs::path log = dir / "WoW" / "_retail_" / "Logs" / "WoWChatLog.txt";
    std::unique_ptr<Settings> settings;
    WindowsDesktop desktop;
    // Declared after settings and desktop, which it refers to, so it is destroyed before them.
    std::unique_ptr<CompanionServer> server;
    std::function<void()> after_tick;  // set before start
};

TEST_F(Forwarding, NewLinesReachTheDeckAndConfirmedOffsetsSurviveARestart) {
    start();
    DeckPeer d = paired();
    // Following begins at the end of the file as first seen, so the first batch must start at 33.
    const auto history = fs::file_size(log);
    // One line ends in a line feed and the other in a carriage return and line feed. The offsets
    // count those bytes but the texts leave them out: 33 + 25 = 58, then 58 + 27 = 85.
    append_file(log, "11/1 20:00:00.000  first\n11/1 20:00:01.000  second\r\n");
    tick();
    Json batch = d.recv_kind("log");
    EXPECT_EQ(batch["gen"], 1);
    EXPECT_EQ(batch["start"], history);
    EXPECT_EQ(batch["file"], chat_log_file_key(log));
    EXPECT_EQ(lines_of(batch), (Lines{{static_cast<long long>(history) + 25, "11/1 20:00:00.000  first"},
                                      {static_cast<long long>(fs::file_size(log)), "11/1 20:00:01.000  second"}}));
    EXPECT_EQ(server->chat_log().lines_forwarded(), 2);
    ack(d, batch);
    ASSERT_TRUE(acked_to(fs::file_size(log)));

    // Sent but never confirmed: after a restart of the app it goes out again.
    const auto confirmed = fs::file_size(log);
    // Six more bytes, from 85 to 91. The batch is received but not acknowledged, so the stored
    // position stays at 85.
    append_file(log, "third\n");
    tick();
    EXPECT_EQ(lines_of(d.recv_kind("log")).size(), 1u);
    d.close();
    open_settings();
    start();
    DeckPeer again(server->tcp_port());
    // The same device id and key make this peer the Deck the PC already knows, so it can resume
    // without pairing.
    again.device_id = d.device_id;
    again.pairing = d.pairing;
    ASSERT_EQ(again.resume().result, "ok");
    batch = first_log_after_resume(again);
    EXPECT_EQ(batch["start"], confirmed);
    EXPECT_EQ(lines_of(batch), (Lines{{static_cast<long long>(fs::file_size(log)), "third"}}));
}

TEST_F(Forwarding, AReconnectionResendsWhatTheDeckDidNotConfirm) {
    start();
    DeckPeer d = paired();
    append_file(log, "one\n");
    tick();
    const Json first = d.recv_kind("log");
    append_file(log, "two\n");
    tick();
    d.recv_kind("log");
    // Confirms "one" alone, up to offset 37. "two", which ends at 41, was received but stays
    // unconfirmed.
    ack(d, first);
    // Reconnecting before the PC has taken the acknowledgement could make it resend from the older
    // offset.
    ASSERT_TRUE(acked_to(first["end"].get<std::uint64_t>()));

    ASSERT_EQ(d.resume().result, "ok");  // a new connection of the same Deck
    const Json again = first_log_after_resume(d);
    EXPECT_EQ(again["start"], first["end"]);
    EXPECT_EQ(lines_of(again).back().second, "two");
}

TEST_F(Forwarding, OnlyWhileThePrivacyAnswersAllowIt) {
    // Switched off before the server starts, so the follower has no position from an earlier
    // allowed moment.
    allow(false);
    start();
    DeckPeer d = paired();
    append_file(log, "written while off\n");
    tick();
    EXPECT_TRUE(drain(d, "log").empty());
    EXPECT_FALSE(server->chat_log().position());

    // Switched on: nothing written meanwhile is sent, the next line is.
    allow(true);
    // This tick takes the current end of the file as the position, which is how the line written
    // while off gets skipped.
    tick();
    EXPECT_TRUE(drain(d, "log").empty());
    append_file(log, "after\n");
    tick();
    EXPECT_EQ(lines_of(d.recv_kind("log")), (Lines{{static_cast<long long>(fs::file_size(log)), "after"}}));

    // First run (no answers) keeps it off whatever the stored choice says.
    fs::remove(dir / "config" / "privacy.json");
    // Stores the choice without an age answer, because the file that held the age was just
    // removed.
    privacy::set_chat_log(true, dir / "config" / "privacy.json");
    append_file(log, "not sent\n");
    tick();
    EXPECT_TRUE(drain(d, "log").empty());
}

TEST_F(Forwarding, TheChatLogCommandFollowsThePrivacyAnswers) {
    allow(false);
    start();
    // The spaces around the command show that it is recognised after trimming, so padding does not
    // get it past the check.
    EXPECT_EQ(server->do_input("type", std::string(" ") + WOW_CHAT_LOG_ENABLE_COMMAND + " ").error, "chat_log_off");
    allow(true);
    EXPECT_TRUE(server->do_input("type", WOW_CHAT_LOG_ENABLE_COMMAND).ok);
}

TEST_F(Forwarding, FlushesAreCountedWhileOn) {
    start();
    tick();
    const long long before = server->log_flushes();
    append_file(log, "a\n");
    tick();
    // Cutting the file to one byte is a change of size too and counts as the second flush. The
    // tick after next sees the same size and adds nothing.
    fs::resize_file(log, 1);
    tick();
    tick();
    EXPECT_EQ(server->log_flushes(), before + 2);
    allow(false);
    tick();
    append_file(log, "b\n");
    tick();
    allow(true);
    tick();  // the size is learned afresh, not compared with the one before
    EXPECT_EQ(server->log_flushes(), before + 2);
}

TEST_F(Forwarding, AcknowledgementsForOtherFilesOrGenerationsChangeNothing) {
    start();
    DeckPeer d = paired();
    append_file(log, "x\n");
    tick();
    const Json batch = d.recv_kind("log");
    const auto acked = server->chat_log().position()->acked;
    // Without this gap between sent and acknowledged, an acknowledgement wrongly accepted below
    // would leave the position unchanged and go unnoticed.
    EXPECT_GT(batch["end"].get<std::uint64_t>(), acked);
    // One has a foreign file with the right generation, the other the right file with generation 2
    // while the PC is at 1.
    for (const Json& other : {Json{{"t", "log_ack"}, {"file", "c:/other.txt"}, {"gen", 1}, {"end", batch["end"]}},
                              Json{{"t", "log_ack"}, {"file", batch["file"]}, {"gen", 2}, {"end", batch["end"]}}}) {
        d.send(other);
        drain(d, "log");  // the PC has read it once its ping is answered
        EXPECT_EQ(server->chat_log().position()->acked, acked) << other.dump();
    }
    d.send(Json{{"t", "log_ack"}, {"file", batch["file"]}, {"gen", 1}, {"end", 1'000'000}});
    ASSERT_TRUE(acked_to(batch["end"].get<std::uint64_t>()));  // only up to what was sent
}

TEST_F(Forwarding, OneTickSendsAtMostEightBatches) {
    std::mutex m;
    std::vector<std::uint64_t> sent;  // how far batches had gone at the end of each watch tick
    // Set before start because the watch thread reads it. Each call records how far sending had
    // come after that tick.
    after_tick = [&] {
        const auto p = server->chat_log().position();
        std::lock_guard lock(m);
        if (p) sent.push_back(p->sent);
    };
    start();
    DeckPeer d = paired();
    std::string lines;
    while (lines.size() < 20 * LOG_BATCH_MAX_BYTES) lines += std::string(99, 'x') + "\n";
    append_file(log, lines);
    const auto size = fs::file_size(log);
    d.set_timeout(10);
    // Reading goes on until a batch ends at the file's size, so the whole text has gone out before
    // the record is checked.
    while (d.recv_kind("log")["end"].get<std::uint64_t>() < size) {
    }
    std::lock_guard lock(m);
    int moved = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        // Neighbouring records are one tick apart, so their difference is what that tick sent, at
        // most 8 full batches.
        EXPECT_LE(sent[i] - sent[i - 1], LOG_BATCHES_PER_TICK * LOG_BATCH_MAX_BYTES) << i;
        moved += sent[i] > sent[i - 1];
    }
    EXPECT_GE(moved, 3);  // twenty batches take three ticks
}

TEST_F(Forwarding, AFailedSendClosesTheChannel) {
    start();
    DeckPeer d = paired();
    const auto conn = server->connection();
    ASSERT_TRUE(conn);
    // The PC's end can no longer send; the connection itself is still up.
    int error = 0;
    // Shuts one direction only, so the failure shows up when the tick tries to send and not as a
    // hang-up from the Deck.
    ASSERT_TRUE(shutdown_sending(conn->channel->socket()->fd(), error));
    append_file(log, "lost on the way\n");
    tick();
    EXPECT_TRUE(conn->channel->closed());
}

TEST_F(Forwarding, AnAcknowledgementThatIsNoNumberEndsTheConnection) {
    start();
    DeckPeer d = paired();
    append_file(log, "x\n");
    tick();
    const Json batch = d.recv_kind("log");
    // A wrong number is ignored, but a text where a number belongs breaks the protocol and ends
    // the link.
    d.send(Json{{"t", "log_ack"}, {"file", batch["file"]}, {"gen", "one"}, {"end", batch["end"]}});
    ASSERT_TRUE(eventually([&] { return !server->connection(); }));
    EXPECT_EQ(server->last_error(), "Link error: log_ack gen is not a number");
}

TEST_F(Forwarding, AReplacedFileStartsANewGeneration) {
    start();
    DeckPeer d = paired();
    append_file(log, "line\n");
    tick();
    ack(d, d.recv_kind("log"));
    // Puts a different file at the same path. Offsets into the old one mean nothing now, so
    // counting restarts at 0 and "new" with its line feed ends at 4.
    write_file_atomic(log, "new\n");
    tick();
    const Json batch = d.recv_kind("log");
    EXPECT_EQ(batch["gen"], 2);
    EXPECT_EQ(batch["start"], 0);
    EXPECT_EQ(lines_of(batch), (Lines{{4, "new"}}));
}

TEST_F(Forwarding, WhichFileIsFollowed) {
    start();
    EXPECT_EQ(server->chat_log().chat_log_path(), log);
    const fs::path chosen = dir / "chosen.txt";
    // A path set by the player wins over the running WoW's log; setting it to null gives the
    // choice back.
    settings->set("log_path", chosen.string());
    EXPECT_EQ(server->chat_log().chat_log_path(), chosen);
    settings->set("log_path", nullptr);
    desktop.pretend_wow(std::nullopt);
    ASSERT_TRUE(eventually([&] { return !server->wow(); }));
    EXPECT_EQ(server->chat_log().chat_log_path(), log);  // the last WoW's log
    EXPECT_EQ(settings->get("last_log_path"), log.string());
}

TEST_F(Forwarding, TheWatchThreadForwardsOnItsOwn) {
    start();
    DeckPeer d = paired();
    append_file(log, "by itself\n");
    // No tick is called here, so the batch can come from the watch thread alone, which polls every
    // 0.2 s.
    d.set_timeout(5.0);
    EXPECT_EQ(lines_of(d.recv_kind("log")).back().second, "by itself");
}

}  // namespace
}  // namespace nim
