// Updates from the paired Deck: the Deck's end of the link against the PC's link server over
// real sockets on 127.0.0.1.
#include "companion_deck_updates.hpp"
#include "deck_peer.hpp"
#include "loopback_server.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "nim_settings_sync.hpp"
#include "nim_random.hpp"
#include "test_support.hpp"
#include "update_keys.hpp"
#include "win_desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nim {
namespace {

using test::eventually;

using test::DeckPeer;

// One key pair for the whole run, made on first use. DeckUpdates is given its public half and
// offer() signs with its seed, so the two agree in every test.
const test::TestKey& key() {
    static const test::TestKey k = test::make_key();
    return k;
}

// The slice of the file that serve() puts in one chunk: 48 KiB, which base64 turns into 65536
// characters without padding.
constexpr std::size_t DECK_CHUNK = 49152;

// A real server on the loopback address with the update code attached, and a DeckPeer that plays
// the Deck by hand. A test calls start(), then paired(), then sends an offer and answers the PC's
// "update_get" requests. The server works on threads of its own, so state reached through it is
// awaited with eventually() or fenced with a ping.
class DeckUpdatesTest : public ::testing::Test {
protected:
    // Makes only the settings. start() is left to the test, which may first set extra_step, a log
    // path or another settings folder.
    void SetUp() override {
        settings = std::make_unique<Settings>(dir / "Nimbrel");
        settings->set("deck_link", true);
    }

    void start() {
        CompanionServerOptions o = test::loopback_server_options();
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(true); },
            [] {}, [] {}, o);
        updates = std::make_unique<CompanionUpdates>(
            *settings, UpdateOptions{.build = 200, .version = "1.2.5", .running_exe = dir.path() / "install" / EXE_NAME,
                                     .on_change = [this] { server->changed(); },
                                     .on_update_requested = [this] { ++requested; }});
        deck_updates = std::make_unique<DeckUpdates>(
            *server, *updates, DeckUpdateOptions{.public_key_hex = key().public_hex(), .clock = &clock});
        // Last in each watch tick, after every step of the server's own.
        server->add_watch_step([this] {
            if (extra_step) extra_step();
            ++ticks;
        });
        server->start();
    }
    // Waits until a whole watch tick has run after this call.
    bool a_tick_passed() {
        const int now = ticks;
        // One more tick is not enough, as it may have been under way already: if now is 7, the 8th
        // may have begun before the call, but the 9th began after it.
        return eventually([&] { return ticks >= now + 2; });
    }
    // The messages of a kind that reached the Deck before the answer to a ping.
    static std::vector<Json> drain(DeckPeer& d, const std::string& kind) {
        d.seen.clear();
        d.send(Json{{"t", "ping"}});
        // The pong marks the end: whatever the PC sent before it has arrived, and recv_kind leaves
        // the messages it passed over in seen.
        d.recv_kind("pong");
        std::vector<Json> out;
        for (auto& m : d.seen)
            if (m.value("t", "") == kind) out.push_back(m);
        d.seen.clear();
        return out;
    }

    void TearDown() override {
        // The watch thread uses ticks, extra_step and the update objects, which are destroyed
        // before the server, so it must be stopped while they still exist. The pointer is null in
        // a test that fails before start().
        if (server) server->stop();
    }

    // A paired Deck after the PC's first "update_check".
    DeckPeer paired() {
        DeckPeer d(server->tcp_port(), "Test Deck");
        const auto out = d.pair();
        EXPECT_EQ(out.result, "ok") << out.error;
        // Taking this first request off the link means that a later "update_check" seen by a test
        // is a new one.
        const Json check = d.recv_kind("update_check");
        EXPECT_EQ(check["build"], 200);
        EXPECT_EQ(check["version"], "1.2.5");
        return d;
    }

    // A valid offer: the size and hash outside the signed document match the manifest inside it.
    // Tests break one part at a time.
    Json offer(long long build, const std::string& version, const std::string& exe) {
        const Json m = test::pc_manifest(build, exe, "https://example.invalid/x.exe", version);
        return Json{{"t", "update_info"}, {"version", version}, {"build", build}, {"size", exe.size()},
                    {"sha256", test::sha256_hex(exe)}, {"signed", sign_manifest(m, key().seed_hex())}};
    }

    // Whether the PC asked for a chunk before answering a ping sent after msg.
    std::optional<Json> answer_to(DeckPeer& d, const Json& msg) {
        d.send(msg);
        d.send(Json{{"t", "ping"}});
        for (;;) {
            Json m = d.recv();
            if (m["t"] == "pong") return std::nullopt;
            if (m["t"] == "update_get") {
                // The pong is read here too; left on the link, it would end the next call at once
                // with a false "nothing asked".
                d.recv_kind("pong");
                return m;
            }
        }
    }

    // Serves the Deck's copy of exe for the PC's requests, up to chunks of them.
    void serve(DeckPeer& d, const std::string& exe, long long build, std::size_t chunks = SIZE_MAX) {
        // Each answer waits for its request, so the PC sets the pace and the offsets. A file of
        // 148,456 bytes takes four: 0, 49152, 98304 and 147456, the last with 1000 bytes.
        for (std::size_t n = 0; n < chunks; ++n) {
            const Json get = d.recv_kind("update_get");
            ASSERT_EQ(get["build"], build);
            const auto off = get["offset"].get<std::size_t>();
            d.send(Json{{"t", "update_chunk"}, {"build", build}, {"offset", off},
                        {"data", encode_base64(std::string_view(exe).substr(off, DECK_CHUNK))}});
            if (off + DECK_CHUNK >= exe.size()) return;
        }
    }

    fs::path folder(long long build) const { return dir.path() / "Nimbrel" / "updates" / std::to_string(build); }

    test::TempDir dir;
    FakeClock clock;
    std::unique_ptr<Settings> settings;
    WindowsDesktop desktop;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<CompanionUpdates> updates;
    std::unique_ptr<DeckUpdates> deck_updates;
    std::atomic<int> requested{0};
    std::atomic<int> ticks{0};
    std::function<void()> extra_step;  // set before start
    // Three full chunks and a short fourth, so a download has a first, a middle and an uneven last
    // step.
    std::string file = random_bytes(3 * DECK_CHUNK + 1000);
};

TEST_F(DeckUpdatesTest, ANewerSignedBuildArrivesInChunksAndBecomesReady) {
    LogCapture log;
    start();
    DeckPeer d = paired();
    const auto first = answer_to(d, offer(300, "1.2.9", file));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["offset"], 0);
    EXPECT_TRUE(fs::exists(folder(300) / "NimbrelCompanion.exe.part"));
    const auto progress = deck_updates->update_progress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->first, "1.2.9");
    // answer_to() already took the request for offset 0, so this chunk is sent by hand and serve()
    // goes on with the second.
    d.send(Json{{"t", "update_chunk"}, {"build", 300}, {"offset", 0}, {"data", encode_base64(file.substr(0, DECK_CHUNK))}});
    serve(d, file, 300);
    ASSERT_TRUE(eventually([&] { return updates->update_ready().has_value(); }));
    EXPECT_EQ(updates->update_ready()->build, 300);
    EXPECT_EQ(read_file(folder(300) / EXE_NAME), file);
    // The part file is gone once the data has its final name, so a file under that name is
    // complete.
    EXPECT_FALSE(fs::exists(folder(300) / "NimbrelCompanion.exe.part"));
    EXPECT_EQ(settings->get("pending_update")["sha256"], test::sha256_hex(file));
    EXPECT_FALSE(deck_updates->update_progress());
    // Nobody asked for a restart, so a finished download just waits as ready.
    EXPECT_EQ(requested, 0);
    // The record counts at the next start.
    EXPECT_TRUE(usable_pending_update(settings->get("pending_update"), dir.path() / "Nimbrel", 200, "1.2.5"));
}

TEST_F(DeckUpdatesTest, OffersThatBreakARuleAreIgnored) {
    start();
    DeckPeer d = paired();
    // Changes one field of a good offer, or removes it when given a discarded value. The signed
    // document stays as it was, so a changed build or hash no longer agrees with it.
    auto with = [&](const char* k, Json v) {
        Json o = offer(300, "1.2.9", file);
        if (v.is_discarded()) o.erase(k);
        else o[k] = std::move(v);
        return o;
    };
    const Json gone(Json::value_t::discarded);
    const std::string other = random_bytes(100);
    Json tampered = offer(300, "1.2.9", file);
    {
        Json doc = Json::parse(tampered["signed"].get<std::string>());
        // The new manifest differs from the signed one only in its link. Build, size and hash
        // still match the offer, so the signature check alone can refuse it.
        doc["manifest"] = encode_base64(dump_json(test::pc_manifest(300, file, "https://evil/x", "1.2.9")));
        tampered["signed"] = dump_json(doc);
    }
    struct Case {
        const char* what;
        Json msg;
    } cases[] = {
        {"bare answer: nothing newer", Json{{"t", "update_info"}}},
        {"same build", offer(200, "1.2.9", file)},
        {"older build", offer(150, "1.2.9", file)},
        {"older line", offer(300, "1.1.9", file)},
        {"build not a number", with("build", "300")},
        {"size 0", with("size", 0)},
        {"size past the limit", with("size", UPDATE_MAX_BYTES + 1)},
        {"sha256 too short", with("sha256", std::string(63, 'a'))},
        {"sha256 not hex", with("sha256", std::string(64, 'z'))},
        {"no signed document", with("signed", gone)},
        {"signed for another build", with("build", 301)},
        {"signed for another file", with("sha256", test::sha256_hex(other))},
        {"signed document tampered", tampered},
        {"signed with another key",
         with("signed", sign_manifest(test::pc_manifest(300, file, "https://x/y", "1.2.9"), test::make_key().seed_hex()))},
    };
    // All cases share one link, and each gets its pong, so a refused offer neither closes the
    // connection nor affects the next.
    for (const Case& c : cases) EXPECT_FALSE(answer_to(d, c.msg)) << c.what;
    EXPECT_FALSE(fs::exists(folder(300)));

    // A ready update as new stops offers of its build and older ones.
    fs::create_directories(folder(400));
    // No file is written at this path: the ready record alone sets the bar, now build 400 instead
    // of the running 200.
    updates->update_downloaded(400, "1.3.0", folder(400) / EXE_NAME, std::string(64, 'a'));
    EXPECT_FALSE(answer_to(d, offer(300, "1.2.9", file)));
    EXPECT_FALSE(answer_to(d, offer(400, "1.3.0", file)));
    EXPECT_TRUE(answer_to(d, offer(401, "1.3.1", file)));
}

TEST_F(DeckUpdatesTest, TheLargestSizeIsTakenAndOneDownloadRunsAtATime) {
    start();
    DeckPeer d = paired();
    Json big = offer(300, "1.2.9", file);
    big["size"] = UPDATE_MAX_BYTES;
    // The size is changed in the manifest as well as in the offer; otherwise the two would
    // disagree and the offer would fail for that reason, not for its size.
    big["signed"] = sign_manifest(
        [&] { Json m = test::pc_manifest(300, file, "https://x/y", "1.2.9"); m["size"] = UPDATE_MAX_BYTES; return m; }(),
        key().seed_hex());
    EXPECT_TRUE(answer_to(d, big));
    EXPECT_FALSE(answer_to(d, offer(301, "1.2.9", file)));  // even a newer one waits
}

TEST_F(DeckUpdatesTest, BadChunksDropTheDownloadAndItsFolder) {
    start();
    DeckPeer d = paired();
    struct Case {
        const char* what;
        std::function<Json()> chunk;
    } cases[] = {
        {"wrong offset", [] { return Json{{"t", "update_chunk"}, {"build", 300}, {"offset", 5}, {"data", "AAAA"}}; }},
        {"no offset",
         [&] {
             return Json{{"t", "update_chunk"}, {"build", 300}, {"data", encode_base64(file.substr(0, DECK_CHUNK))}};
         }},
        {"error", [] { return Json{{"t", "update_chunk"}, {"build", 300}, {"error", "not available"}}; }},
        {"not base64", [] { return Json{{"t", "update_chunk"}, {"build", 300}, {"offset", 0}, {"data", "A A="}}; }},
        {"empty", [] { return Json{{"t", "update_chunk"}, {"build", 300}, {"offset", 0}, {"data", ""}}; }},
        {"past the size",
         [&] {
             // One byte more than the offered size, 148,457 against 148,456, in a single chunk.
             return Json{{"t", "update_chunk"}, {"build", 300}, {"offset", 0}, {"data", encode_base64(file + "x")}};
         }},
    };
    for (const Case& c : cases) {
        // Every round offers the same build again. That it is accepted shows that the round before
        // left no download behind.
        ASSERT_TRUE(answer_to(d, offer(300, "1.2.9", file))) << c.what;
        // A chunk of another build is not this download's: it goes on.
        EXPECT_FALSE(answer_to(d, Json{{"t", "update_chunk"}, {"build", 299}, {"offset", 0}, {"data", "AAAA"}}));
        EXPECT_TRUE(deck_updates->downloading()) << c.what;
        // The bad chunk brings no further request: the download is dropped, not retried.
        EXPECT_FALSE(answer_to(d, c.chunk())) << c.what;
        EXPECT_FALSE(deck_updates->downloading()) << c.what;
        EXPECT_FALSE(fs::exists(folder(300))) << c.what;
    }
    EXPECT_FALSE(updates->update_ready());
}

TEST_F(DeckUpdatesTest, ABuildFolderWhosePartFileCannotBeOpenedIsRemoved) {
    NIM_SKIP_ON_WINDOWS("the path limit it reaches is this machine's (4096 bytes)");
    // A settings folder so deep that the build folder can be made but no file opened in it.
    const std::size_t part_tail = std::string("/updates/300/NimbrelCompanion.exe.part").size();
    // The tail is 38 characters, so the settings folder gets 4058. The build folder's path is then
    // 4070 and can be made, while the part file's is 4096, which leaves no room for the
    // terminating zero in the limit of 4096.
    const std::size_t want = 4096 - part_tail;  // the part file's path one past the system's limit
    fs::path deep = dir.path();
    while (deep.string().size() < want) {
        // The 1 is for the slash that joins the next name. Names are kept to 200 because a single
        // one may not pass 255 bytes on common file systems.
        const std::size_t left = want - deep.string().size() - 1;
        deep /= std::string(std::min<std::size_t>(left, 200), 'd');
    }
    ASSERT_EQ(deep.string().size(), want);
    // Must come before start(), which hands *settings to the server and the update code. folder()
    // still points into the old place, so the checks below build their paths from deep.
    settings = std::make_unique<Settings>(deep);
    settings->set("deck_link", true);
    start();
    DeckPeer d = paired();
    EXPECT_FALSE(answer_to(d, offer(300, "1.2.9", file)));
    EXPECT_EQ(server->last_error().value_or("").rfind("Could not save the update: ", 0), 0u) << *server->last_error();
    EXPECT_TRUE(fs::exists(deep / "updates"));
    EXPECT_FALSE(fs::exists(deep / "updates" / "300"));
    EXPECT_FALSE(deck_updates->downloading());
}

TEST_F(DeckUpdatesTest, AFileThatDoesNotMatchItsHashIsThrownAway) {
    start();
    DeckPeer d = paired();
    const Json o = offer(300, "1.2.9", file);
    std::string other = file;
    // One flipped bit keeps the size right, so all chunks are accepted and the hash at the end is
    // what fails.
    other[100] ^= 1;
    d.send(o);
    serve(d, other, 300);
    ASSERT_TRUE(eventually([&] { return !deck_updates->downloading(); }));
    // Waited for separately, since the message may be set a moment after the download stops
    // counting as running.
    EXPECT_TRUE(eventually([&] {
        return server->last_error() == "The update from the Deck did not check out, so it was thrown away";
    }));
    EXPECT_FALSE(fs::exists(folder(300)));
    EXPECT_FALSE(updates->update_ready());
}

TEST_F(DeckUpdatesTest, ADisconnectMidwayRemovesThePartAndTheNextLinkStartsAgain) {
    start();
    {
        DeckPeer d = paired();
        d.send(offer(300, "1.2.9", file));
        serve(d, file, 300, 2);
        // The third request shows that the PC has taken both chunks, so the link is cut with part
        // of the file on disk.
        d.recv_kind("update_get");
        d.close();
    }
    ASSERT_TRUE(eventually([&] { return !deck_updates->downloading(); }));
    EXPECT_FALSE(fs::exists(folder(300)));
    DeckPeer d(server->tcp_port(), "Test Deck");
    d.pairing = std::nullopt;
    const auto out = d.pair();
    ASSERT_EQ(out.result, "ok") << out.error;
    d.recv_kind("update_check");
    const auto first = answer_to(d, offer(300, "1.2.9", file));
    ASSERT_TRUE(first);
    // The new download begins at 0, not at the 98304 bytes reached before: nothing is kept across
    // links.
    EXPECT_EQ((*first)["offset"], 0);
}

TEST_F(DeckUpdatesTest, UpdateNowAnswersWithTheState) {
    start();
    DeckPeer d = paired();
    d.send(Json{{"t", "update_now"}});
    // With nothing ready or running, the PC answers "checking" and asks the Deck again. The wish
    // is remembered, but no restart is requested yet.
    EXPECT_EQ(d.recv_kind("update_now_ack")["state"], "checking");
    d.recv_kind("update_check");
    EXPECT_EQ(requested, 0);

    ASSERT_TRUE(answer_to(d, offer(300, "1.2.9", file)));
    d.send(Json{{"t", "update_now"}});
    EXPECT_EQ(d.recv_kind("update_now_ack")["state"], "downloading");
    d.send(Json{{"t", "update_chunk"}, {"build", 300}, {"offset", 0}, {"data", encode_base64(file.substr(0, DECK_CHUNK))}});
    serve(d, file, 300);
    // The verified download starts the requested restart at once.
    ASSERT_TRUE(eventually([&] { return requested == 1; }));

    // The update is ready now, so this request goes straight to a restart and the count rises to
    // 2.
    d.send(Json{{"t", "update_now"}});
    EXPECT_EQ(d.recv_kind("update_now_ack")["state"], "restarting");
    EXPECT_TRUE(eventually([&] { return requested == 2; }));
}

TEST_F(DeckUpdatesTest, AWebsiteUpdateReadyLaterStartsARequestedRestart) {
    start();
    DeckPeer d = paired();
    d.send(Json{{"t", "update_now"}});
    // Waiting for the answer makes sure the request was recorded before the update below becomes
    // ready.
    EXPECT_EQ(d.recv_kind("update_now_ack")["state"], "checking");
    fs::create_directories(folder(500));
    updates->update_downloaded(500, "1.2.9", folder(500) / EXE_NAME, std::string(64, 'a'));
    // Checked without waiting, because the restart is requested inside update_downloaded, on this
    // thread.
    EXPECT_EQ(requested, 1);
}

TEST_F(DeckUpdatesTest, ANewLinkGetsTheStatusThenTheUpdateCheckThenTheSettings) {
    start();
    SyncBindings b;
    b.getters["remember_minutes"] = []() -> std::optional<Json> { return 5; };
    server->set_settings_sync(std::make_shared<SettingsSync>(dir / "Nimbrel", std::move(b), clock));
    DeckPeer d(server->tcp_port(), "Test Deck");
    ASSERT_EQ(d.pair().result, "ok");
    std::vector<std::string> kinds;
    // Plain recv() passes nothing over, so an extra message or another order would show here.
    for (int i = 0; i < 3; ++i) kinds.push_back(d.recv()["t"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"status", "update_check", "settings"}));
}

TEST_F(DeckUpdatesTest, InAWatchTickTheUpdateCheckComesBeforeTheChatLog) {
    const fs::path log = dir / "WoWChatLog.txt";
    append_file(log, "");
    settings->set("log_path", log.string());
    const fs::path answers = dir / "Nimbrel" / "privacy.json";
    privacy::save_answers(true, privacy::AGE_16_OR_OLDER, answers, std::nullopt, true);
    // Held by the step itself: the watch thread may run it once more after this body ends.
    auto arm = std::make_shared<std::atomic<bool>>(false);
    // At the end of one tick: a line for the Deck, and the periodic check falls due, so
    // both go out in the next tick.
    extra_step = [this, arm, log] {
        // Swapping the flag back to false makes this fire once per arming. If it ran in every
        // tick, the clock would keep jumping and more checks would fall due.
        if (!arm->exchange(false)) return;
        append_file(log, "11/1 20:00:00.000  hello\n");
        clock.advance(UPDATE_CHECK_SECONDS);
    };
    start();
    DeckPeer d = paired();
    ASSERT_TRUE(a_tick_passed());  // the chat log is followed from here
    *arm = true;
    d.set_timeout(10);
    std::vector<std::string> kinds;
    // Other kinds of message are passed over; only the order of these two matters.
    while (kinds.size() < 2) {
        const std::string t = d.recv()["t"];
        if (t == "update_check" || t == "log") kinds.push_back(t);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"update_check", "log"}));
}

TEST_F(DeckUpdatesTest, ThePeriodicRequestIsSkippedWhileADownloadRuns) {
    start();
    DeckPeer d = paired();
    ASSERT_TRUE(answer_to(d, offer(300, "1.2.9", file)));
    // The request is due from here. A whole tick then gives the PC its chance to send it, and
    // drain() shows that it did not.
    clock.advance(UPDATE_CHECK_SECONDS);
    ASSERT_TRUE(a_tick_passed());
    EXPECT_TRUE(drain(d, "update_check").empty());
    EXPECT_TRUE(deck_updates->downloading());
}

TEST_F(DeckUpdatesTest, AChunkOverAnotherConnectionIsNotTheDownloads) {
    start();
    DeckPeer first = paired();
    // Keeps a hold on the first connection, so that a chunk can be handed in under its name after
    // another has taken over.
    const auto old = server->connection();
    // The same device id and pairing make this the same Deck coming back, so it resumes without
    // pairing again.
    DeckPeer second(server->tcp_port(), "Test Deck", first.device_id);
    second.pairing = first.pairing;
    ASSERT_EQ(second.resume().result, "ok");
    second.recv_kind("update_check");
    ASSERT_TRUE(answer_to(second, offer(300, "1.2.9", file)));
    ASSERT_NE(server->connection(), old);
    // The old connection's thread may still be handling a message of its own.
    deck_updates->on_update_chunk(
        old, Json{{"t", "update_chunk"}, {"build", 300}, {"offset", 0}, {"data", encode_base64(file.substr(0, DECK_CHUNK))}});
    EXPECT_TRUE(deck_updates->downloading());
    EXPECT_EQ(deck_updates->update_progress()->second, 0.0);
    EXPECT_EQ(fs::file_size(folder(300) / "NimbrelCompanion.exe.part"), 0u);
}

TEST_F(DeckUpdatesTest, AFailedSendClosesTheChannel) {
    struct Case {
        const char* what;
        std::function<void(DeckPeer&, const CompanionServer::ConnectionPtr&)> act;
    } cases[] = {
        {"update_check", [&](DeckPeer&, const CompanionServer::ConnectionPtr& c) { deck_updates->check_for_update(c); }},
        {"update_get", [&](DeckPeer& d, const CompanionServer::ConnectionPtr&) { d.send(offer(300, "1.2.9", file)); }},
    };
    start();
    for (const Case& c : cases) {
        DeckPeer d = paired();
        const auto conn = server->connection();
        ASSERT_TRUE(conn) << c.what;
        // The PC's end can no longer send; the connection itself is still up.
        int error = 0;
        // Only the sending half is shut, so the channel does not close by itself; the failed send
        // has to close it.
        ASSERT_TRUE(shutdown_sending(conn->channel->socket()->fd(), error)) << c.what;
        c.act(d, conn);
        EXPECT_TRUE(eventually([&] { return conn->channel->closed(); })) << c.what;
        EXPECT_FALSE(deck_updates->downloading()) << c.what;
        EXPECT_FALSE(fs::exists(folder(300))) << c.what;
    }
}

TEST_F(DeckUpdatesTest, ThePeriodicRequestFallsDueEveryHalfHourWhileADeckIsConnected) {
    start();
    DeckPeer d = paired();
    // A round trip first, so the link is known to be answering before the clock jumps.
    d.send(Json{{"t", "ping"}});
    d.recv_kind("pong");
    // paired() used up the first request, so the one awaited below can only come from the interval
    // running out.
    clock.advance(UPDATE_CHECK_SECONDS);
    d.set_timeout(10);
    EXPECT_EQ(d.recv_kind("update_check")["build"], 200);
}

}  // namespace
}  // namespace nim
