// The Deck client on a running channel, against a PC end the test controls: requests
// without an answer, a PC that goes quiet, malformed messages and garbage frames, the
// chat-log mirror, the offer of the executable and the streamed WoW run.
#include "deck_support.hpp"
#include "fake_pc.hpp"
#include "nim_json_bounded.hpp"
#include "nim_log.hpp"
#include "nim_utf8.hpp"
#include "update_keys.hpp"

#if __has_include("nim_updates.hpp")
#include "nim_updates.hpp"
// Set when the header with sign_manifest() is available. Without it, document() below writes a
// placeholder signature and the cases that need a real key pair are left out.
#define NIM_TEST_SIGNED 1
#endif

#include "nim_text.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <future>

namespace nim {
namespace {

using test::eventually;
using test::FakePc;
using test::sha256_hex;
using Result = std::pair<bool, std::optional<std::string>>;

// A paired Deck client and the PC end it talks to, both in this process. The client dials by
// itself once it is built, so a test plays the PC: it accepts, reads requests and sends answers,
// then polls with eventually() for effects that show up later in the client or in the log.
class DeckChannel : public ::testing::Test {
protected:
    // The stored pairing has to be on disk before a client is built. It is what makes the client
    // resume with this PC and its port.
    void SetUp() override { append_file(dir / "companion.json", pc.state_file()); }

    // The result holds `this` and a pointer to the fixture's clock, so a client built from it must
    // not outlive the fixture. Tests change single times on the returned copy before they connect.
    CompanionClientOptions options() {
        CompanionClientOptions o;
        o.device_name = "Test Deck";
        o.listen_for_announcements = false;
        o.broadcast_address = "127.0.0.1";
        o.discovery_port = quiet.port();
        o.app_version = "1.2.3";
        o.update_dir = dir / "exe";
        o.times = test::fast_times();
        o.times.discovery_wait = 0.05;
        // Both callbacks read an atomic on each call, so a test can flip the answer while the
        // client is running.
        o.chat_log_allowed = [this] { return chat_log.load(); };
        o.local_wow_running = [this] { return local_wow.load(); };
        o.clock = &clock;
        heard.hook(o);
        return o;
    }
    // A client whose channel to the fake PC is up.
    void connect(CompanionClientOptions o) {
        // The client must exist before accept(), as it is the side that dials. accept() finishing
        // on the PC's side does not yet mean the client has noted the link, hence the poll. A
        // failed ASSERT returns from connect() only, not from the test that called it.
        client = std::make_unique<CompanionClient>(dir.path(), std::move(o));
        ASSERT_TRUE(pc.accept());
        ASSERT_TRUE(eventually([&] { return client->connected(); }));
    }
    void connect() { connect(options()); }
    // Reads the file afresh on each call. The file must exist and hold valid JSON: the optional is
    // dereferenced unchecked and parse() throws.
    Json state() { return Json::parse(*read_file(dir / "companion.json")); }
    // A mirror that was never written and an empty one both give an empty string.
    std::string mirror_text() {
        auto t = read_file(client->mirror().path_for(pc.pc_id()));
        return t ? *t : std::string();
    }

    test::TempDir dir;
    test::QuietUdp quiet;
    FakePc pc;
    FakeClock clock{1767225600.0};  // 2026-01-01 00:00:00 UTC, the Deck's zone
    std::atomic<bool> chat_log{true};
    std::atomic<bool> local_wow{false};
    test::Heard heard;
    // Declared last and so destroyed first, while the PC, the clock, the atomics and `heard`,
    // which its options refer to, still exist.
    std::unique_ptr<CompanionClient> client;
};

// The capture starts before connect(), because the line with the versions is logged while the
// channel comes up.
TEST_F(DeckChannel, ResumeHelloAndVersionsInTheLog) {
    LogCapture log;
    connect();
    EXPECT_EQ(pc.hello["mode"], "resume");
    EXPECT_EQ(pc.hello["device_id"], "fedcba9876543210");
    EXPECT_EQ(pc.hello["device_name"], "Test Deck");
    EXPECT_EQ(pc.hello["app_version"], "1.2.3");
    EXPECT_EQ(pc.hello["v"], 1);
    EXPECT_EQ(json_string(pc.hello, "nonce").size(), 32u);
    EXPECT_TRUE(log.has_line("Companion: connected to 'Fake PC' (127.0.0.1, companion '9.9.9')"));
}

// Text from the PC reaches the log in two places, the version from the handshake and the state of
// an update ack. A raw newline in either would start a line that looks like the client's own.
TEST_F(DeckChannel, PcTextsCannotForgeLogLines) {
    LogCapture log;
    // Built by hand instead of through connect(), since accept() needs its own version text here.
    client = std::make_unique<CompanionClient>(dir.path(), options());
    ASSERT_TRUE(pc.accept(5.0, {.version = "9.9.9)\nCompanion: paired with Evil PC"}));
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    pc.send(Json{{"t", "update_now_ack"}, {"state", "done\nCompanion: asked the PC app to update"}});
    ASSERT_TRUE(eventually([&] { return log.contains("Companion: PC app update 'done"); }));
    // The doubled backslash is part of the expected text: the log shows a backslash and an n where
    // the PC sent a line break, so it all stays on one line.
    EXPECT_TRUE(log.has_line("Companion: connected to 'Fake PC' (127.0.0.1, companion "
                             "'9.9.9)\\nCompanion: paired with Evil PC')"));
    // However long a text the PC sends, it gives one short line.
    pc.send(Json{{"t", "update_now_ack"}, {"state", std::string(1000000, 's')}});
    ASSERT_TRUE(eventually([&] { return log.contains("Companion: PC app update 'sss"); }));
    // The million characters are cut to OUTSIDE_TEXT_MAX_CHARS and one ellipsis, which stands
    // inside the closing quote.
    EXPECT_TRUE(log.has_line("Companion: PC app update '" + std::string(OUTSIDE_TEXT_MAX_CHARS, 's') + "\u2026'"));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_LT(line.size(), 300u);
    }
}

TEST_F(DeckChannel, DeepOrWideMessagesEndTheChannelNotTheDeck) {
    LogCapture log;
    connect();
    // `depth` counts the outer object too, so there is one array fewer than that: deep(3) gives
    // {"t":"update_now_ack","state":[[]]}.
    const auto deep = [](int depth) {
        return "{\"t\":\"update_now_ack\",\"state\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    };
    // `members` counts the inner object alone: wide(2) gives a state of {"k0":0,"k1":0}, and the
    // outer "t" and "state" come on top.
    const auto wide = [](std::size_t members) {
        std::string out = "{\"t\":\"update_now_ack\",\"state\":{";
        for (std::size_t i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
        return out + "}}";
    };
    // At the limits the message is read and its state logged.
    pc.send_text(deep(JSON_MAX_DEPTH));
    ASSERT_TRUE(eventually([&] { return log.contains("Companion: PC app update '[[[["); }));
    pc.send_text(wide(JSON_MAX_MEMBERS));
    ASSERT_TRUE(eventually([&] { return log.contains("Companion: PC app update '{\"k0\":0,"); }));
    EXPECT_TRUE(client->connected());
    // Each limit is passed once by a single step and once by far, so both the exact edge and a
    // really big message are covered.
    for (const std::string& text : {deep(JSON_MAX_DEPTH + 1), deep(60000), wide(JSON_MAX_MEMBERS + 1), wide(70000)}) {
        SCOPED_TRACE(text.size());
        // Without this, the "bad frame" line of the round before would satisfy the wait below at
        // once.
        log.clear();
        pc.send_text(text);
        ASSERT_TRUE(eventually([&] { return log.has_line("Companion: link closed: bad frame"); }));
        EXPECT_TRUE(client->paired_pc());
        // The client dials again without being asked, and the next text needs this new channel.
        ASSERT_TRUE(pc.accept());
        ASSERT_TRUE(eventually([&] { return client->connected(); }));
    }
}

// type_text() and press_key() block until the ack with their id arrives or their time runs out.
// Each call therefore runs on another thread while the test thread answers as the PC.
TEST_F(DeckChannel, RequestsWaitForTheirAck) {
    auto o = options();
    // Short, because the first request is left to run into its timeout. The key acks further down
    // have to arrive within their 0.2 seconds.
    o.times.type_ack_timeout = 0.3;
    o.times.key_ack_timeout = 0.2;
    connect(o);
    // No answer in time; the late ack is then ignored.
    auto typed = std::async(std::launch::async, [&] { return client->type_text("hello"); });
    const auto sent = pc.recv_kind("type");
    ASSERT_TRUE(sent);
    // A new client numbers its requests from 1. Text and key requests share the counter, which is
    // why the first key press below carries id 2.
    EXPECT_EQ(*sent, (Json{{"t", "type"}, {"text", "hello"}, {"id", 1}}));
    EXPECT_EQ(typed.get(), (Result{false, "no answer from the PC"}));
    // Comes after type_text() has given up on id 1. The key press that follows waits for id 2, so
    // this ack must not count as its answer.
    pc.send(Json{{"t", "ack"}, {"id", 1}, {"ok", true}, {"error", nullptr}});

    struct Row {
        Json ack;
        Result result;
    };
    // Two error codes are turned into a sentence for the player, and other error texts pass
    // through unchanged. A null error gives no text at all, and an ack without "ok" counts as a
    // failure.
    const std::vector<Row> rows = {
        {{{"ok", true}, {"error", nullptr}}, {true, std::nullopt}},
        {{{"ok", false}, {"error", "wow_not_running"}}, {false, "WoW is not running on the PC"}},
        {{{"ok", false}, {"error", "wow_not_in_front"}}, {false, "WoW is not the active window on the PC"}},
        {{{"ok", false}, {"error", "chat_log_off"}}, {false, "chat_log_off"}},
        {{{"ok", false}, {"error", "SendInput failed"}}, {false, "SendInput failed"}},
        {{{"ok", false}, {"error", nullptr}}, {false, std::nullopt}},
        {{{"error", "no ok field"}}, {false, "no ok field"}},
    };
    long long id = 2;
    for (const auto& row : rows) {
        auto pressed = std::async(std::launch::async, [&] { return client->press_key("ENTER"); });
        const auto key = pc.recv_kind("key");
        ASSERT_TRUE(key);
        EXPECT_EQ((*key)["key"], "ENTER");
        EXPECT_EQ((*key)["id"], id);
        Json ack = row.ack;
        // The row gives only the outcome; kind and id are added here. The id has to match the
        // waiting request, and it moves on by one for the next row.
        ack["t"] = "ack";
        ack["id"] = id++;
        pc.send(ack);
        EXPECT_EQ(pressed.get(), row.result) << ack.dump();
    }
}

TEST_F(DeckChannel, LinkThatClosesAnswersWaitingRequestsAtOnce) {
    auto o = options();
    // Far longer than the five seconds allowed below, so an answer in that time can only come from
    // the closed link and not from the ack timeout.
    o.times.type_ack_timeout = 30.0;
    connect(o);
    auto typed = std::async(std::launch::async, [&] { return client->type_text("hello"); });
    ASSERT_TRUE(pc.recv_kind("type"));
    pc.close();
    ASSERT_EQ(typed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(typed.get(), (Result{false, "companion link closed"}));
    // It comes back by itself, still paired.
    ASSERT_TRUE(pc.accept());
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    EXPECT_TRUE(client->paired_pc());
}

// The fake PC keeps its socket open but sends nothing after the handshake. The client has to end
// the link itself once idle_timeout has passed, then dial again with the pairing intact.
TEST_F(DeckChannel, PcThatStopsAnsweringIsLeftAfterTheIdleTime) {
    LogCapture log;
    auto o = options();
    o.times.idle_timeout = 0.4;
    connect(o);
    ASSERT_TRUE(eventually([&] { return log.contains("Companion: link closed: timed out"); }));
    ASSERT_TRUE(eventually([&] { return !client->connected(); }));
    EXPECT_TRUE(client->paired_pc());
    ASSERT_TRUE(pc.accept());
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
}

// Wrong types and absent fields are handled message by message: some are dropped without a reply,
// others get a reply with defaults. The answers are read below in the order their messages were
// sent, and a normal request at the end shows that the channel still works.
TEST_F(DeckChannel, MalformedMessagesKeepTheLink) {
    connect();
    const std::vector<Json> junk = {
        Json::object(),
        {{"t", 5}},
        {{"t", "status"}, {"wow", "running"}},
        {{"t", "ack"}},
        {{"t", "ack"}, {"id", "zz"}, {"ok", true}},
        {{"t", "ack"}, {"id", 99}, {"ok", true}},
        {{"t", "settings"}, {"items", 3}},
        {{"t", "update_now_ack"}, {"state", 7}},
        {{"t", "pong"}},
        {{"t", "mystery"}, {"payload", Json::array({1, 2})}},
        {{"t", "update_check"}, {"build", "abc"}, {"version", Json::object()}},
        {{"t", "update_get"}, {"build", "x"}, {"offset", Json::array({1})}},
        {{"t", "log"}, {"file", "c:/wow/logs/wowchatlog.txt"}, {"gen", "one"}, {"end", Json::object()}, {"lines", 5}},
        {{"t", "log"},
         {"file", 12},
         {"gen", 1},
         {"end", 40},
         {"pc_now", 17},
         {"lines", Json::array({Json::array({5}), "x", Json::array({"a", "b"}), Json::array({9, 9}),
                                Json::array({30, "1/1 00:00:00.000  kept"}), nullptr})}},
    };
    for (const auto& m : junk) pc.send(m);
    // An update_check whose build is not a number still gets its reply, a bare update_info that
    // offers nothing.
    const auto info = pc.recv_kind("update_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (Json{{"t", "update_info"}}));
    const auto chunk = pc.recv_kind("update_chunk");
    ASSERT_TRUE(chunk);
    // The unreadable build "x" comes back as 0.
    EXPECT_EQ(*chunk, (Json{{"t", "update_chunk"}, {"build", 0}, {"error", "not available"}}));
    const auto bad_batch = pc.recv_kind("log_ack");
    ASSERT_TRUE(bad_batch);
    // The first log message has a usable file name but a text for "gen" and an object for "end".
    // Both become 0 in the ack.
    EXPECT_EQ(*bad_batch, (Json{{"t", "log_ack"}, {"file", "c:/wow/logs/wowchatlog.txt"}, {"gen", 0}, {"end", 0}}));
    const auto ack = pc.recv_kind("log_ack");
    ASSERT_TRUE(ack);
    // The numeric file name 12 is taken as the text "12", in the ack and as the key in the state
    // file.
    EXPECT_EQ(*ack, (Json{{"t", "log_ack"}, {"file", "12"}, {"gen", 1}, {"end", 40}}));
    // Of the six entries in "lines" only [30, "..."] has a number followed by a text, so it alone
    // is stored. The unreadable pc_now of 17 leaves its time stamp as it was.
    EXPECT_EQ(mirror_text(), "1/1 00:00:00.000  kept\n");
    // The stored end is the batch's own 40, not the 30 of the last line kept.
    EXPECT_EQ(state()["logs"]["12"], (Json{{"gen", 1}, {"end", 40}}));
    // A status whose "wow" is a plain text does not count as a running game.
    EXPECT_FALSE(client->pc_wow());
    // Still the same link.
    auto typed = std::async(std::launch::async, [&] { return client->type_text("still here"); });
    const auto req = pc.recv_kind("type");
    ASSERT_TRUE(req);
    pc.send(Json{{"t", "ack"}, {"id", (*req)["id"]}, {"ok", true}, {"error", nullptr}});
    EXPECT_EQ(typed.get(), (Result{true, std::nullopt}));
}

TEST_F(DeckChannel, GarbageFramesEndTheChannelButNotThePairing) {
    LogCapture log;
    connect();
    // Puts a four-byte length, highest byte first, in front of the payload. Sixty bytes get the
    // header 00 00 00 3c.
    const auto frame = [](const std::string& payload) {
        std::string f(4, '\0');
        f[0] = static_cast<char>(payload.size() >> 24);
        f[1] = static_cast<char>(payload.size() >> 16);
        f[2] = static_cast<char>(payload.size() >> 8);
        f[3] = static_cast<char>(payload.size());
        return f + payload;
    };
    struct Row {
        std::string bytes;
        std::string error;
    };
    // The third row is a header alone: 00 10 00 01 announces 1,048,577 bytes, and the client
    // refuses it on the length without any payload having been sent. Its explicit size of 4
    // matters, since the text begins with a zero byte and would otherwise become an empty string.
    const std::vector<Row> rows = {
        {frame(std::string(60, 'x')), "frame failed verification"},
        {frame("{\"t\": \"ping\"}"), "short frame"},
        {std::string("\x00\x10\x00\x01", 4), "frame too large"},
        {frame(std::string(8, '\0') + std::string(32, '\0')), "frame failed verification"},
    };
    for (const auto& row : rows) {
        // Sent as raw bytes, because these rows bring their own length header.
        pc.send_raw(row.bytes);
        ASSERT_TRUE(eventually([&] { return log.contains("Companion: link closed: " + row.error); })) << row.error;
        ASSERT_TRUE(pc.accept()) << row.error;
        ASSERT_TRUE(eventually([&] { return client->connected(); }));
    }
    EXPECT_TRUE(client->paired_pc());
    EXPECT_EQ(state()["pc"]["pc_id"], pc.pc_id());
}

// Three rules are checked in turn: time stamps are moved from the PC's clock to the Deck's, lines
// at or below the stored end are not stored twice, and a new generation starts counting afresh.
TEST_F(DeckChannel, ChatLogBatchesLandInTheMirrorOnceInDeckTime) {
    LogCapture log;
    connect();
    const std::string file = "c:/wow/_retail_/logs/wowchatlog.txt";
    // Each line is a pair of its end position and its text. The helper waits for the ack, so the
    // mirror and the state file can be read right after it returns. The ack repeats the batch's
    // own generation and end, even when nothing in it was new.
    const auto batch = [&](long long gen, long long end, std::vector<std::pair<long long, std::string>> lines,
                           const std::string& pc_now = "2026-01-01T01:00:00.000") {
        Json l = Json::array();
        for (auto& [e, t] : lines) l.push_back(Json::array({e, t}));
        pc.send(Json{{"t", "log"}, {"file", file}, {"gen", gen}, {"start", 0}, {"end", end}, {"pc_now", pc_now}, {"lines", l}});
        const auto ack = pc.recv_kind("log_ack");
        ASSERT_TRUE(ack);
        EXPECT_EQ(*ack, (Json{{"t", "log_ack"}, {"file", file}, {"gen", gen}, {"end", end}}));
    };
    // The PC's clock is an hour ahead of the Deck's.
    batch(1, 30, {{10, "1/1 00:59:50.000  a"}, {20, "1/1 00:59:55.500  b"}, {30, "1/1 00:59:59.999  c"}});
    // The PC says 01:00 while the Deck's clock stands at 00:00, so an hour is taken off each
    // stamp. 1/1 00:59:50 becomes 12/31 23:59:50, and the date goes back with it.
    EXPECT_EQ(mirror_text(), "12/31 23:59:50.000  a\n12/31 23:59:55.500  b\n12/31 23:59:59.999  c\n");
    EXPECT_TRUE(log.has_line("Companion: stored 3 chat-log lines from the PC"));
    // Sent again after a reconnect, with one more line: only the new one is kept.
    pc.close();
    ASSERT_TRUE(pc.accept());
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    // The stored end is 30, so the lines at 20 and 30 are skipped and only the one at 40 is added,
    // with its stamp moved from 01:00:00 to 00:00:00.
    batch(1, 40, {{20, "1/1 00:59:55.500  b"}, {30, "1/1 00:59:59.999  c"}, {40, "1/1 01:00:00.000  d"}});
    EXPECT_EQ(state()["logs"][file], (Json{{"gen", 1}, {"end", 40}}));
    // An older batch never lowers the stored end.
    batch(1, 20, {{20, "1/1 00:59:55.500  b"}});
    EXPECT_EQ(state()["logs"][file], (Json{{"gen", 1}, {"end", 40}}));
    // A new generation (the PC's log started afresh) keeps all its lines.
    batch(2, 10, {{10, "1/1 01:00:01.000  e"}}, "not a time");
    EXPECT_EQ(state()["logs"][file], (Json{{"gen", 2}, {"end", 10}}));
    // The PC's time was unreadable: the Deck's own now stood in, so the stamp stays.
    EXPECT_EQ(mirror_text(), "12/31 23:59:50.000  a\n12/31 23:59:55.500  b\n12/31 23:59:59.999  c\n"
                             "1/1 00:00:00.000  d\n1/1 01:00:01.000  e\n");
}

TEST_F(DeckChannel, WhatAPcMakesTheDeckStoreStaysBounded) {
    connect();
    // Many log files, one of them with a megabyte of a name: only the newest few are kept,
    // long names by their digest, and every batch is still answered with its own name.
    const std::string huge = "c:/wow/logs/\n\x1b[2J" + std::string(1 << 19, 'x');
    std::vector<std::string> files;
    for (std::size_t i = 0; i < LOG_FILES_KEPT + 8; ++i) files.push_back("f" + std::to_string(i));
    files.push_back(huge);
    files.push_back(huge + "y");
    for (const std::string& f : files) {
        pc.send(Json{{"t", "log"}, {"file", f}, {"gen", 1}, {"end", 10}, {"lines", Json::array({Json::array({10, "1/1 00:00:00.000  x"})})}});
        const auto ack = pc.recv_kind("log_ack");
        ASSERT_TRUE(ack);
        // The PC gets the full name back, although the state file keeps a shorter key for it.
        EXPECT_EQ((*ack)["file"], f);
    }
    const Json logs = state()["logs"];
    // LOG_FILES_KEPT + 10 names were sent, so the ten oldest, f0 to f9, have been dropped.
    ASSERT_EQ(logs.size(), LOG_FILES_KEPT);
    for (const auto& [key, entry] : logs.items()) EXPECT_LE(key.size(), LOG_FILE_KEY_MAX_BYTES) << key.substr(0, 40);
    // The third from the end is the last of the short names, sent just before the two long ones.
    // It is stored under its own name, not a digest.
    EXPECT_TRUE(logs.contains(files[files.size() - 3]));
    EXPECT_FALSE(logs.contains("f0")) << "the oldest went first";
    // The two long names stay apart: a batch of the second does not count as the first's.
    pc.send(Json{{"t", "log"}, {"file", huge}, {"gen", 1}, {"end", 20}, {"lines", Json::array({Json::array({20, "1/1 00:00:01.000  z"})})}});
    ASSERT_TRUE(pc.recv_kind("log_ack"));
    const Json after = state()["logs"];
    // A further batch for a file already in the list updates its entry and pushes no other one
    // out.
    EXPECT_EQ(after.size(), LOG_FILES_KEPT);
    EXPECT_EQ(std::count(after.begin(), after.end(), Json{{"gen", 1}, {"end", 20}}), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), Json{{"gen", 1}, {"end", 10}}), static_cast<long>(LOG_FILES_KEPT - 1));
    // A single long name kept in full would already be 64 times this limit.
    EXPECT_LE(std::filesystem::file_size(dir / "companion.json"), 8192u);

    // The PC's version is cut like its name.
    pc.send(Json{{"t", "update_check"}, {"build", 1}, {"version", "1.0\n" + std::string(1 << 19, 'v')}});
    ASSERT_TRUE(pc.recv_kind("update_info"));
    // The expected value comes from cut_text() itself, so this checks that the version goes
    // through it, not at which length it cuts.
    EXPECT_EQ(state()["pc"]["pc_version"], cut_text("1.0\n" + std::string(1 << 19, 'v')));
    EXPECT_LE(std::filesystem::file_size(dir / "companion.json"), 8192u);
}

TEST_F(DeckChannel, ChatLogSwitchedOffOnTheDeckStoresNothing) {
    // Set before the client is built, so no batch can arrive while storing is still allowed.
    chat_log = false;
    connect();
    pc.send(Json{{"t", "log"}, {"file", "f"}, {"gen", 3}, {"end", 10}, {"lines", Json::array({Json::array({10, "x"})})}});
    const auto ack = pc.recv_kind("log_ack");
    ASSERT_TRUE(ack);
    // The batch is acknowledged as usual even though it is thrown away. Compare the next test,
    // where a failed write holds the ack back.
    EXPECT_EQ(*ack, (Json{{"t", "log_ack"}, {"file", "f"}, {"gen", 3}, {"end", 10}}));
    EXPECT_EQ(mirror_text(), "");
    EXPECT_EQ(state()["logs"], Json::object());
}

TEST_F(DeckChannel, UnwritableMirrorLeavesTheBatchUnanswered) {
    // A plain file under the folder's name keeps the mirror folder from being created, so storing
    // lines fails. It has to be in place before the first batch.
    append_file(dir / "companion", "a file where the mirror folder goes");
    LogCapture log;
    connect();
    pc.send(Json{{"t", "log"}, {"file", "f"}, {"gen", 1}, {"end", 10}, {"lines", Json::array({Json::array({10, "x"})})}});
    // No ack and no new end in the state file: a batch that was not stored must not look as if it
    // had been, or its lines would be skipped when they are sent again. The half second also gives
    // the warning checked next time to be logged.
    EXPECT_FALSE(pc.recv_kind("log_ack", 0.5));
    EXPECT_TRUE(log.contains("Companion warning: could not store chat-log lines: "));
    EXPECT_EQ(state()["logs"], Json::object());
}

TEST_F(DeckChannel, StatusGivesTheStreamedWowRunWithItsGraceTime) {
    connect();
    // "started" is a text and goes into the session token as it is, giving "companion:", the PC's
    // id and ":4242:1335". It does not fill start_ticks, which stays 0 for a remote run.
    pc.send(Json{{"t", "status"},
                 {"pc_now", "2026-01-01T00:00:00.000"},
                 {"wow", {{"pid", 4242}, {"started", "1335"}, {"exe", "Wow.exe"}, {"folder", "_retail_"}, {"link_addon", true}}}});
    ASSERT_TRUE(eventually([&] { return client->pc_wow().has_value(); }));
    EXPECT_TRUE(client->is_active());
    auto session = client->remote_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->pid, 4242);
    EXPECT_EQ(session->start_ticks, 0);
    EXPECT_EQ(session->cmdline, "Wow.exe");
    EXPECT_EQ(session->token, "companion:" + pc.pc_id() + ":4242:1335");
    EXPECT_EQ(session->log_path, client->mirror().path_for(pc.pc_id()).string());
    EXPECT_TRUE(session->remote);
    // WoW on the Deck itself wins.
    local_wow = true;
    // The answer about a local WoW is kept for LOCAL_WOW_CHECK_SECONDS. The clock has to pass that
    // time before the flipped flag is sure to be seen, here and again when it is switched back.
    clock.advance(LOCAL_WOW_CHECK_SECONDS);
    EXPECT_FALSE(client->is_active());
    EXPECT_FALSE(client->remote_session());
    local_wow = false;
    clock.advance(LOCAL_WOW_CHECK_SECONDS);
    // The link drops: not active at once, the run still counts for the grace time.
    pc.close();
    ASSERT_TRUE(eventually([&] { return !client->connected(); }));
    EXPECT_FALSE(client->is_active());
    const double seen = *client->last_seen_mono();
    // Brings the time since the PC was last seen to one second below the grace time, whatever has
    // already passed. With a grace of 60 and 5 seconds gone it would advance by 54, to 59; the two
    // seconds added below then make it 61.
    clock.advance(SESSION_GRACE_SECONDS - (clock.monotonic() - seen) - 1);
    EXPECT_TRUE(client->remote_session());
    clock.advance(2);
    EXPECT_FALSE(client->remote_session());
    // The last reported run is still remembered. The grace time limits remote_session(), not
    // pc_wow().
    EXPECT_TRUE(client->pc_wow());
}

// An empty object still means that WoW is running, with pid 0, a general name and a token that
// ends in a bare colon. Null is what says that no WoW runs.
TEST_F(DeckChannel, StatusWithoutFieldsGivesDefaults) {
    connect();
    pc.send(Json{{"t", "status"}, {"wow", Json::object()}});
    ASSERT_TRUE(eventually([&] { return client->pc_wow().has_value(); }));
    const auto s = client->remote_session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pid, 0);
    EXPECT_EQ(s->cmdline, "WoW on PC");
    EXPECT_EQ(s->token, "companion:" + pc.pc_id() + ":0:");
    pc.send(Json{{"t", "status"}, {"wow", nullptr}});
    ASSERT_TRUE(eventually([&] { return !client->pc_wow().has_value(); }));
    EXPECT_FALSE(client->remote_session());
}

TEST_F(DeckChannel, PingsPushToTalkAndUpdateRequestGoOut) {
    LogCapture log;
    auto o = options();
    o.times.ping_interval = 0.05;
    client = std::make_unique<CompanionClient>(dir.path(), o);
    // A press without a link is dropped, not kept for the next channel.
    client->ptt(true);
    ASSERT_TRUE(pc.accept());
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    EXPECT_TRUE(pc.recv_kind("ping"));
    client->ptt(false);
    EXPECT_EQ(pc.recv_kind("ptt"), (Json{{"t", "ptt"}, {"held", false}}));
    client->ptt(true);
    EXPECT_EQ(pc.recv_kind("ptt"), (Json{{"t", "ptt"}, {"held", true}}));
    EXPECT_EQ(client->request_pc_update(), "sent");
    EXPECT_TRUE(pc.recv_kind("update_now"));
    EXPECT_TRUE(log.has_line("Companion: asked the PC app to update"));
    pc.send(Json{{"t", "update_now_ack"}, {"state", "downloading"}});
    pc.send(Json{{"t", "update_now_ack"}});
    // The ack without a state was sent last and is logged in general words. Once its line is
    // there, the 'downloading' line from the ack before it must be there too.
    ASSERT_TRUE(eventually([&] { return log.has_line("Companion: PC app update requested"); }));
    EXPECT_TRUE(log.has_line("Companion: PC app update 'downloading'"));
}

// The client hands its settings sync a send function when a channel comes up and passes incoming
// "settings" messages to receive(). The mutex guards what these callbacks share with the test
// thread.
TEST_F(DeckChannel, SettingsSyncRidesOnTheChannel) {
    std::mutex m;
    std::vector<Json> received;
    std::function<bool(const Json&)> send;
    CompanionSync sync;
    sync.connected = [&](std::function<bool(const Json&)> s) {
        std::lock_guard lock(m);
        send = std::move(s);
        send(Json{{"t", "settings"}, {"now", 1.0}, {"items", Json::object()}});
    };
    sync.receive = [&](const Json& msg) {
        std::lock_guard lock(m);
        received.push_back(msg);
    };
    client = std::make_unique<CompanionClient>(dir.path(), options());
    // Set before accept(), so the callback is in place when the channel comes up and can send its
    // first message.
    client->set_settings_sync(sync);
    ASSERT_TRUE(pc.accept());
    EXPECT_EQ(pc.recv_kind("settings"), (Json{{"t", "settings"}, {"now", 1.0}, {"items", Json::object()}}));
    pc.send(Json{{"t", "settings"}, {"now", 2.0}, {"items", {{"talkSpeed", {{"value", "fast"}, {"at", 1.5}}}}}});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return received.size() == 1;
    }));
    pc.close();
    ASSERT_TRUE(eventually([&] { return !client->connected(); }));
    // A send function kept past its channel sends nothing.
    std::lock_guard lock(m);
    EXPECT_FALSE(send(Json{{"t", "settings"}}));
}

// A refused handshake must not cost the pairing: the client notes the error, keeps the stored PC
// and dials again. Each row fails one attempt, and the last accept() with correct answers goes
// through.
TEST_F(DeckChannel, PcThatCannotProveItselfIsRefused) {
    struct Row {
        test::FakeResume how;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{.wrong_proof = true}, "the PC could not prove it is the paired PC"},
        {{.pc_id = "another"}, "unexpected answer from the PC"},
    };
    LogCapture log;
    client = std::make_unique<CompanionClient>(dir.path(), options());
    for (const auto& row : rows) {
        EXPECT_FALSE(pc.accept(5.0, row.how));
        ASSERT_TRUE(eventually([&] { return client->last_error() == row.error; })) << row.error;
        EXPECT_TRUE(log.contains("Companion: link failed: " + row.error));
        EXPECT_TRUE(client->paired_pc());
    }
    EXPECT_TRUE(pc.accept());
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
}

TEST_F(DeckChannel, BackOffGrowsAndStaysAtItsLongestStep) {
    std::mutex m;
    std::vector<double> waits;
    auto o = options();
    o.times.reconnect_delays = {0.01, 0.02, 0.03, 0.04};
    o.on_backoff = [&](double s) {
        std::lock_guard lock(m);
        waits.push_back(s);
    };
    {
        // Nothing listens on the stored port any more.
        test::FakePc gone;
        // Taken while this PC exists, since the text names its port. When the block ends the PC is
        // gone, and dialling that port fails.
        std::string s = gone.state_file();
        // SetUp() has already written a state file. Appending to it would leave two JSON documents
        // in one file.
        fs::remove(dir / "companion.json");
        append_file(dir / "companion.json", s);
    }
    client = std::make_unique<CompanionClient>(dir.path(), std::move(o));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return waits.size() >= 6;
    }));
    std::lock_guard lock(m);
    // Four delays are configured, so the fifth and sixth waits repeat the last one, 0.04.
    EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 6),
              (std::vector<double>{0.01, 0.02, 0.03, 0.04, 0.04, 0.04}));
    EXPECT_EQ(client->last_error()->rfind("cannot reach the PC: ", 0), 0u) << *client->last_error();
    EXPECT_TRUE(client->paired_pc());
}

TEST_F(DeckChannel, LongBackOffEndsForARequest) {
    auto o = options();
    o.times.reconnect_delays = {30.0};
    {
        test::FakePc gone;
        std::string s = gone.state_file();
        fs::remove(dir / "companion.json");
        append_file(dir / "companion.json", s);
    }
    client = std::make_unique<CompanionClient>(dir.path(), std::move(o));
    // A stored error shows that the first attempt has failed. With a single delay of 30 seconds,
    // the next one would be that far away.
    ASSERT_TRUE(eventually([&] { return client->last_error().has_value(); }));
    client->request_pairing();
    // The wait is cut short: the manual request unpairs and finds no PC.
    ASSERT_TRUE(eventually([&] { return heard.said("Companion pairing: no PC found"); }));
    EXPECT_TRUE(heard.said("Companion unpaired from 'Fake PC'"));
}

// ---- the executable the Deck carries ----

#ifdef NIM_TEST_SIGNED
// OpenSSL's Ed25519 serves only as the oracle that gives a test key its public half.
std::string ed25519_public_key_for_test(const std::string& private_hex) {
    // The key must be valid hex for 32 bytes, that is 64 digits, since the decoded seed is
    // dereferenced unchecked. The public half comes back as 64 hex digits.
    const auto seed = from_hex(private_hex);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
    unsigned char pub[32];
    // Goes in as the size of the buffer and comes out as the number of bytes written.
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    EVP_PKEY_free(key);
    return to_hex(std::string_view(reinterpret_cast<const char*>(pub), len));
}
#endif

// Adds the executable the Deck can pass on. document() describes and signs some bytes, carry()
// puts executable, build.json and document into the update folder, and offer_options() gives the
// client the key to check with. public_key has to be set before offer_options() is called, as the
// value is copied there.
class DeckOffer : public DeckChannel {
protected:
    // Without a document no signed file is written, but one from an earlier call would stay in the
    // folder.
    void carry(long long build, const std::string& exe, std::optional<std::string> document) {
        fs::create_directories(dir / "exe");
        write_file_atomic(dir / "exe" / COMPANION_EXE_NAME, exe);
        write_file_atomic(dir / "exe" / "build.json", Json{{"version", "1.5.0"}, {"build", build}}.dump());
        if (document) write_file_atomic(dir / "exe" / COMPANION_SIGNED_FILE, *document);
    }
    // Size and digest are worked out from the bytes passed in. Passing other bytes or another
    // build than carry() gets makes a document that is properly signed but does not fit the
    // executable.
    std::string document(long long build, const std::string& exe) {
        const Json manifest{{"product", COMPANION_PRODUCT}, {"build", build}, {"size", exe.size()},
                            {"sha256", sha256_hex(exe)}, {"url", "https://example.invalid/x.exe"}, {"version", "1.5.0"}};
#ifdef NIM_TEST_SIGNED
        // The same private key has to be used to derive public_key, or the client would reject
        // each document.
        return sign_manifest(manifest, std::string(64, '1'));
#else
        return Json{{"manifest", manifest.dump()}, {"signature", "unchecked"}}.dump();
#endif
    }
    CompanionClientOptions offer_options() {
        auto o = options();
#ifdef NIM_TEST_SIGNED
        o.update_public_key_hex = public_key;
#endif
        return o;
    }
    std::string public_key;
};

TEST_F(DeckOffer, NewerSignedExecutableIsOfferedInChunks) {
    // Two full chunks and a rest, so the last piece is shorter than the others. The byte pattern
    // repeats after 251, so data from a wrong offset shows up unless it is off by a multiple of
    // 251.
    std::string exe(UPDATE_CHUNK_BYTES * 2 + 1000, '\0');
    for (std::size_t i = 0; i < exe.size(); ++i) exe[i] = static_cast<char>(i % 251);
    const std::string doc = document(500, exe);
#ifdef NIM_TEST_SIGNED
    public_key = ed25519_public_key_for_test(std::string(64, '1'));
#endif
    carry(500, exe, doc);
    LogCapture log;
    connect(offer_options());
    // Build 400 is below the carried 500, which is what makes the Deck offer its copy. The
    // versions and builds of both sides are also written to the state file, as checked below.
    pc.send(Json{{"t", "update_check"}, {"build", 400}, {"version", "1.4.0"}});
    const auto info = pc.recv_kind("update_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (Json{{"t", "update_info"}, {"version", "1.5.0"}, {"build", 500}, {"size", exe.size()},
                           {"sha256", sha256_hex(exe)}, {"signed", doc}}));
    EXPECT_TRUE(log.has_line("Companion: offering companion '1.5.0' to the PC (it runs '1.4.0')"));
    EXPECT_EQ(state()["pc"]["pc_version"], "1.4.0");
    EXPECT_EQ(state()["pc"]["pc_build"], 400);
    EXPECT_EQ(state()["pc"]["newest_version"], "1.5.0");
    EXPECT_EQ(state()["pc"]["newest_build"], 500);

    std::string got;
    // The PC pulls the file: it asks for the offset it has reached, and the Deck sends one chunk
    // for each request.
    while (got.size() < exe.size()) {
        pc.send(Json{{"t", "update_get"}, {"build", 500}, {"offset", got.size()}});
        const auto chunk = pc.recv_kind("update_chunk");
        ASSERT_TRUE(chunk);
        ASSERT_EQ((*chunk)["offset"], got.size());
        const std::string data = (*chunk)["data"];
        std::string bytes(data.size(), '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        ASSERT_GT(n, 0);
        // EVP_DecodeBlock() counts padding as data, giving three bytes for each four characters. A
        // piece of 1000 bytes arrives as 1336 characters ending in "==", decodes to 1002, and
        // loses one byte for each "=".
        bytes.resize(static_cast<std::size_t>(n) - (data.size() >= 2 && data[data.size() - 1] == '=' ? 1 : 0) -
                     (data.size() >= 2 && data[data.size() - 2] == '=' ? 1 : 0));
        EXPECT_LE(bytes.size(), UPDATE_CHUNK_BYTES);
        got += bytes;
    }
    EXPECT_EQ(got, exe);
    // One offset just past the last byte, one build that is not carried, and one negative offset.
    // All three get the same refusal with the asked build in it, and the link stays up.
    for (const Json& ask : {Json{{"t", "update_get"}, {"build", 500}, {"offset", exe.size()}},
                            Json{{"t", "update_get"}, {"build", 501}, {"offset", 0}},
                            Json{{"t", "update_get"}, {"build", 500}, {"offset", -1}}}) {
        pc.send(ask);
        const auto chunk = pc.recv_kind("update_chunk");
        ASSERT_TRUE(chunk);
        EXPECT_EQ(*chunk, (Json{{"t", "update_chunk"}, {"build", ask["build"]}, {"error", "not available"}}));
    }
    // Not newer than the PC's: nothing offered.
    pc.send(Json{{"t", "update_check"}, {"build", 500}});
    EXPECT_EQ(pc.recv_kind("update_info"), (Json{{"t", "update_info"}}));
    // The last check named no version, and that replaces the stored "1.4.0" with an empty text.
    EXPECT_EQ(state()["pc"]["pc_version"], "");
}

// The PC's build 400 is older in each round, so the offer fails because of the document and not
// because there is nothing newer. The PC sees the same bare update_info in both cases; the reason
// is only in the Deck's log.
TEST_F(DeckOffer, ExecutableWithoutAGoodSignedDocumentIsNotOffered) {
    const std::string exe = "MZ the companion";
    std::vector<std::optional<std::string>> documents = {std::nullopt};
#ifdef NIM_TEST_SIGNED
    public_key = ed25519_public_key_for_test(std::string(64, '1'));
    documents.push_back(document(500, exe + "!"));  // signed, but for another file
    documents.push_back(document(499, exe));        // signed, for another build
    std::string tampered = document(500, exe);
    // Flips the lowest bit of one character in the middle, so the text is no longer the one that
    // sign_manifest() returned.
    tampered[tampered.size() / 2] ^= 1;
    documents.push_back(tampered);
#endif
    for (const auto& doc : documents) {
        // Clears what the round before left, so that a signed file from there cannot stand in for
        // this round's.
        fs::remove_all(dir / "exe");
        carry(500, exe, doc);
        LogCapture log;
        // The old client goes before connect() builds the next, so the accept() in there meets the
        // new client and not a redial of the old one.
        client.reset();
        pc.close();
        connect(offer_options());
        pc.send(Json{{"t", "update_check"}, {"build", 400}, {"version", "1.4.0"}});
        EXPECT_EQ(pc.recv_kind("update_info"), (Json{{"t", "update_info"}})) << doc.value_or("(none)");
        EXPECT_TRUE(log.contains("Companion warning: not offering companion '1.5.0': "));
    }
}

}  // namespace
}  // namespace nim
