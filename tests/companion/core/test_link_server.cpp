// The PC's link server against the Deck's end of the protocol, over real sockets on
// 127.0.0.1 with ports the system picks.
#include "companion_core.hpp"
#include "deck_peer.hpp"
#include "nim_files.hpp"
#include "nim_json_bounded.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "pc_ui.hpp"
#include "test_support.hpp"
#include "win_desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

namespace nim {
namespace {

using test::eventually;
namespace fs = std::filesystem;

using test::DeckPeer;
using test::UdpEnd;

// Turns the expected LinkError into its text so tests can compare it. Other exceptions pass
// through and fail the test, and the fixed text for no error makes a missing failure readable.
std::string link_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const LinkError& e) {
        return e.what();
    }
    return "(no error)";
}

// A running WoW with the link addon present. The status test expects these same values on the
// wire, so change both together.
pc_wow_record retail() {
    return pc_wow_record{4242, "133500000000000000", "Wow.exe", "_retail_", "C:/WoW/_retail_/Logs/WoWChatLog.txt", true};
}

// Runs a real server on loopback with a pretended desktop. Pairing questions arrive on server
// threads and are recorded before the test's answer function decides them, so a test can hold,
// refuse or allow a pairing while it looks at what was asked.
class LinkServer : public ::testing::Test {
protected:
    struct Asked {
        std::string label, code;
    };

    void SetUp() override { make_settings({}); }

    // Call it before start, because the server keeps a reference to the settings. Hooks replace
    // how Deck keys are protected on disk.
    void make_settings(Settings::Hooks hooks) {
        settings = std::make_unique<Settings>(dir.path(), std::move(hooks));
        settings->set("deck_link", true);
    }

    // Ports and addresses are overwritten whatever the caller passed, so a test's options matter
    // for the other fields alone.
    void start(CompanionServerOptions options = {}) {
        options.tcp_port = 0;
        options.udp_port = 0;
        options.bind_host = "127.0.0.1";
        options.announce_host = "127.0.0.1";
        options.announce_port = announcements.port();
        server = std::make_unique<CompanionServer>(
            *settings, desktop,
            [this](const std::string& label, const std::string& code) {
                {
                    // The lock covers the record but not the answer. An answer may block for a
                    // long time, and asked_copy must still work meanwhile.
                    std::lock_guard lock(mutex);
                    asked.push_back({label, code});
                }
                return answer(label, code);
            },
            [this] { ++changes; }, [] {}, options);
        server->start();
    }

    // Returns a copy because the server may add a question while the test is looking.
    std::vector<Asked> asked_copy() {
        std::lock_guard lock(mutex);
        return asked;
    }

    DeckPeer deck(std::string name = "Test Deck") { return DeckPeer(server->tcp_port(), std::move(name)); }

    // A paired Deck whose channel is up and whose first status has arrived.
    DeckPeer paired(std::string name = "Test Deck") {
        DeckPeer d = deck(std::move(name));
        const auto out = d.pair();
        EXPECT_EQ(out.result, "ok") << out.error;
        // Waiting for the status means the server has taken the connection over, so tests can use
        // connection() right after.
        d.recv_kind("status");
        return d;
    }

    void wait_for_wow() { ASSERT_TRUE(eventually([&] { return server->wow().has_value(); })); }

    test::TempDir dir;
    FakeClock clock;  // for the tests that pass it; outlives the server
    std::unique_ptr<Settings> settings;
    WindowsDesktop desktop;
    // Its port goes into the server's options, so the socket has to exist before start.
    UdpEnd announcements;
    std::mutex mutex;
    std::vector<Asked> asked;
    // Says yes unless a test replaces it, which has to happen before the pairing that uses it.
    std::function<std::optional<bool>(const std::string&, const std::string&)> answer =
        [](const std::string&, const std::string&) { return std::optional<bool>(true); };
    std::atomic<int> changes{0};
    // Last of the members, so it is destroyed first, while the mutex, the answer and the desktop
    // its threads use still exist.
    std::unique_ptr<CompanionServer> server;
};

// ---- pairing ----

TEST_F(LinkServer, PairingShowsOneCodeOnBothEndsAndStoresTheDeck) {
    LogCapture log;
    start();
    DeckPeer d = deck("Zoë's Deck");
    const auto out = d.pair();
    ASSERT_EQ(out.result, "ok") << out.error;
    EXPECT_EQ(out.first["pc_id"], settings->get("pc_id"));
    EXPECT_EQ(out.first["version"], VERSION);
    const auto q = asked_copy();
    ASSERT_EQ(q.size(), 1u);
    // Each end works the code out for itself, so equal codes show that both saw the same exchange.
    EXPECT_EQ(q[0].code, out.code);
    EXPECT_EQ(q[0].label, "Zoë's Deck (127.0.0.1)");
    // The two ends must hold the same key, or the Deck could not prove itself when it resumes.
    EXPECT_EQ(settings->deck_key(d.device_id), d.pairing->key);
    EXPECT_EQ(d.pairing->pc_id, settings->get("pc_id"));

    const Json status = d.recv_kind("status");
    EXPECT_TRUE(status["wow"].is_null());
    EXPECT_EQ(status["pc_now"].get<std::string>().size(), 23u);
    ASSERT_TRUE(server->connection());
    EXPECT_EQ(server->connection()->deck_id, d.device_id);
    EXPECT_EQ(settings->data()["decks"][d.device_id]["version"], "1.0.0");
    EXPECT_TRUE(log.has_line("Pairing asked by \"Zoë's Deck\""));
    EXPECT_TRUE(log.has_line("Pairing allowed"));
    EXPECT_TRUE(log.has_line("Steam Deck connected"));

    // Pairing again from the same Deck says so in the log.
    d.close();
    DeckPeer again = deck("Zoë's Deck");
    // The device id is what makes the PC recognise the Deck; the name alone would not.
    again.device_id = d.device_id;
    ASSERT_EQ(again.pair().result, "ok");
    EXPECT_TRUE(log.has_line("Pairing asked by \"Zoë's Deck\" (already paired with this PC)"));
}

TEST_F(LinkServer, ADecksNameNeverReordersTheAddressInTheQuestion) {
    LogCapture log;
    start();
    // Unicode's first strong isolate and its end mark. Text between them picks its own direction
    // and cannot change the order of what follows, here the address.
    const std::string fsi = "\u2068", pdi = "\u2069";
    // For each name: what the player sees in the question, and how the log quotes it. Direction
    // marks vanish from the first and appear as escapes in the second.
    const struct {
        std::string name, shown, logged;
    } cases[] = {
        // A right-to-left override would show "Deck (1.0.0.721) Deck )127.0.0.1(".
        {"Deck \u202e)1.0.0.721( Deck", "Deck )1.0.0.721( Deck", "'Deck \\u202e)1.0.0.721( Deck'"},
        // A name's own isolate end cannot close ours early.
        {"A\u2069\u202eB\u2066", "AB", "'A\\u2069\\u202eB\\u2066'"},
        // Right-to-left names are kept and set apart from the address.
        {"\u05d3\u05e7 1", fsi + "\u05d3\u05e7 1" + pdi, "'\u05d3\u05e7 1'"},
        {"\u202b\u05d3\u200f", fsi + "\u05d3" + pdi, "'\\u202b\u05d3\\u200f'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        {
            // Starts each case with an empty list, so the count of one below refers to this
            // pairing.
            std::lock_guard lock(mutex);
            asked.clear();
        }
        DeckPeer d = deck(c.name);
        ASSERT_EQ(d.pair().result, "ok");
        const auto q = asked_copy();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].label, c.shown + " (127.0.0.1)");
        // The log and the store keep the name as it came, the log quoted.
        EXPECT_TRUE(log.has_line("Pairing asked by " + c.logged));
        // The store keeps the raw name, marks included; the cleaning belongs to the question's
        // text alone.
        EXPECT_EQ(settings->data()["decks"][d.device_id]["name"], c.name);
        d.close();
    }
}

TEST_F(LinkServer, PairingAnswersOtherThanYesAreRefused) {
    struct Case {
        std::optional<bool> answer;
        std::string error, logged;
    };
    start();
    // No value means nobody answered in time, which the Deck is told apart from a plain no.
    for (const Case& c : {Case{false, "declined", "Pairing declined"}, Case{std::nullopt, "timed_out", "Pairing timed out"}}) {
        // A new capture per case, so a line logged for the previous answer cannot satisfy this
        // one.
        LogCapture log;
        answer = [&](const std::string&, const std::string&) { return c.answer; };
        DeckPeer d = deck();
        const auto out = d.pair();
        EXPECT_EQ(out.result, "denied");
        EXPECT_EQ(out.error, c.error);
        EXPECT_TRUE(log.has_line(c.logged));
        EXPECT_FALSE(settings->deck_key(d.device_id));
        EXPECT_FALSE(server->connection());
    }
}

TEST_F(LinkServer, RelaySwappingValuesMakesTheCodesDiffer) {
    start();
    // The relay stands between the Deck and the PC and puts its own values in both
    // directions, as a party in the middle would.
    const SocketHandle listener = tcp_listen(loopback_endpoint(0));
    const int relay_port = local_port(listener.get());

    std::thread relay([&] {
        auto deck_side = std::make_shared<Socket>(accept_connection(listener.get(), 20.0).socket.release());
        deck_side->set_timeout(5.0);
        auto pc_side = test::connect_local(server->tcp_port());
        // Two separate keys, one for each side, so the relay completes a different exchange with
        // the PC than with the Deck.
        DHKey toward_pc, toward_deck;
        try {
            Json hello = recv_plain(deck_side->fd());
            // The commit is replaced along with the value it stands for. Otherwise the PC would
            // notice the mismatch at the reveal and the question would not be reached.
            hello["dh_commit"] = dh_commit(toward_pc.public_hex());
            send_plain(pc_side->fd(), hello);
            Json wait = recv_plain(pc_side->fd());
            wait["dh"] = toward_deck.public_hex();
            send_plain(deck_side->fd(), wait);
            // The Deck's real value is read and dropped; the relay then reveals its own, which
            // fits the commit it sent earlier.
            recv_plain(deck_side->fd());  // the Deck's reveal
            send_plain(pc_side->fd(), Json{{"t", "pair_reveal"}, {"dh", toward_pc.public_hex()}});
            send_frame(deck_side->fd(), recv_frame(pc_side->fd()));  // the PC's answer
        } catch (const LinkError&) {
        }
        // Closing both sides lets either end stop waiting if the relay left early through an
        // error.
        deck_side->shutdown();
        pc_side->shutdown();
    });
    DeckPeer d(relay_port);
    const auto out = d.pair();
    relay.join();
    const auto q = asked_copy();
    ASSERT_EQ(q.size(), 1u);
    // The commit checks pass on this path, so comparing the codes is what exposes the relay.
    EXPECT_NE(q[0].code, out.code) << "the player sees two different codes and declines";
}

TEST_F(LinkServer, RevealThatDoesNotMatchItsCommitEndsTheConnection) {
    start();
    DHKey other;
    DeckPeer d = deck();
    DeckPeer::PairOptions options;
    // The hello commits to the Deck's own key while the reveal carries another one, so the check
    // of value against commit has to fail.
    options.reveal = other.public_hex();
    const auto out = d.pair(options);
    EXPECT_EQ(out.result, "closed");
    EXPECT_TRUE(asked_copy().empty()) << "nobody is asked about a Deck that changed its value";
    // Polled because the server writes the error on its own thread, possibly after the Deck has
    // seen the close.
    EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: bad key exchange value"; }));
    EXPECT_FALSE(settings->deck_key(d.device_id));
}

TEST_F(LinkServer, HelloWithoutACommitOrIdIsClosedWithoutAReply) {
    start();
    // The first hello carries its key value openly in place of a commit, the second has a commit
    // but no device id. Unlike a wrong version, neither gets an error message back.
    for (Json hello : {Json{{"t", "hello"}, {"v", 1}, {"mode", "pair"}, {"device_id", "0123456789abcdef"},
                            {"dh", DHKey().public_hex()}},
                       Json{{"t", "hello"}, {"v", 1}, {"mode", "pair"}, {"dh_commit", dh_commit("x")}}}) {
        auto sock = test::connect_local(server->tcp_port());
        send_plain(sock->fd(), hello);
        EXPECT_EQ(link_error([&] { recv_plain(sock->fd()); }), "connection closed") << hello.dump();
    }
    EXPECT_TRUE(asked_copy().empty());
}

TEST_F(LinkServer, SecondPairingWhileOneWaitsIsRefusedAtOnce) {
    std::mutex gate;
    std::condition_variable cv;
    bool release = false;
    // Holds the first question open until release is set, so the second Deck surely arrives while
    // the first still waits.
    answer = [&](const std::string&, const std::string&) -> std::optional<bool> {
        std::unique_lock lock(gate);
        cv.wait(lock, [&] { return release; });
        return true;
    };
    start();
    DeckPeer first = deck("First");
    DeckPeer::Outcome first_out;
    std::thread waiting([&] { first_out = first.pair(); });
    // Without this wait the second Deck could reach the question first and the roles would swap.
    ASSERT_TRUE(eventually([&] { return asked_copy().size() == 1; }));

    DeckPeer second = deck("Second");
    // Runs on the test's thread while the gate is still shut, so returning at all shows that the
    // refusal does not queue behind the first pairing.
    const auto out = second.pair();
    EXPECT_EQ(out.result, "denied");
    EXPECT_EQ(out.error, "another pairing is waiting");
    {
        std::lock_guard lock(gate);
        release = true;
    }
    cv.notify_all();
    // The other thread writes first_out, so it may be read only after the join.
    waiting.join();
    EXPECT_EQ(first_out.result, "ok") << "the first pairing goes on";
}

TEST_F(LinkServer, DeckThatCannotBeStoredNeverHearsPairOk) {
    // Makes protecting the key fail after the player has said yes, the last point at which a
    // pairing can still go wrong on the PC.
    make_settings(Settings::Hooks{.protect = [](std::string_view) -> std::string {
        throw std::system_error(EIO, std::system_category(), "CryptProtectData failed");
    }});
    start();
    DeckPeer d = deck();
    const auto out = d.pair();
    EXPECT_EQ(out.result, "closed");
    // Compares the beginning only, because a system_error adds the system's own wording, which
    // differs between systems.
    EXPECT_TRUE(eventually([&] { return server->last_error().value_or("").rfind("Link error: CryptProtectData failed", 0) == 0; }));
    // A failed store must leave no partial entry behind, or the PC would list a Deck whose key it
    // does not have.
    EXPECT_TRUE(settings->data()["decks"].empty());
}

// ---- the first frame ----

TEST_F(LinkServer, FirstFrameMustBeAHelloOfThisVersion) {
    start();
    // A later version, another kind of message, and a hello without a version get the same reply,
    // so a Deck of another version can say what is wrong.
    for (Json first : {Json{{"t", "hello"}, {"v", 2}, {"mode", "pair"}}, Json{{"t", "ping"}}, Json{{"t", "hello"}}}) {
        auto sock = test::connect_local(server->tcp_port());
        send_plain(sock->fd(), first);
        EXPECT_EQ(recv_plain(sock->fd()), (Json{{"t", "error"}, {"error", "unsupported version"}})) << first.dump();
    }
}

TEST_F(LinkServer, SilentOrOversizedHandshakeEndsTheConnection) {
    CompanionServerOptions options;
    // Short, so the silent connection reaches its deadline quickly; nothing is sent on it.
    options.handshake_timeout_seconds = 0.3;
    start(options);
    auto silent = test::connect_local(server->tcp_port());
    EXPECT_EQ(link_error([&] { recv_frame(silent->fd()); }), "connection closed");
    EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: timed out"; }));

    auto big = test::connect_local(server->tcp_port());
    // One byte over the limit. The size alone must end the connection, whatever the content is.
    send_frame(big->fd(), std::string(MAX_HANDSHAKE_FRAME_BYTES + 1, ' '));
    EXPECT_EQ(link_error([&] { recv_frame(big->fd()); }), "connection closed");
    EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: frame too large"; }));
}

TEST_F(LinkServer, HandshakesInProgressAreLimited) {
    CompanionServerOptions options;
    // The two idle connections below fill both places without sending a byte.
    options.max_handshakes = 2;
    start(options);
    auto a = test::connect_local(server->tcp_port());
    auto b = test::connect_local(server->tcp_port());
    ASSERT_TRUE(eventually([&] { return server->handshakes_in_progress() == 2; }));
    // The wait is longer than usual because a refused connection is held for a moment before it is
    // closed.
    auto c = test::connect_local(server->tcp_port(), 6.0);  // held a moment, then closed
    EXPECT_EQ(link_error([&] { recv_frame(c->fd()); }), "connection closed") << "no room for a third";
    a->shutdown();
    b->shutdown();
    // A ping is not a valid first frame, so an error reply proves that the probe got a place and
    // was read. A refused probe is closed instead, and the next round tries again.
    ASSERT_TRUE(eventually([&] {
        auto probe = test::connect_local(server->tcp_port());
        send_plain(probe->fd(), Json{{"t", "ping"}});
        try {
            return recv_plain(probe->fd())["t"] == "error";
        } catch (const LinkError&) {
            return false;
        }
    }));
}

TEST_F(LinkServer, NewConnectionsAreRatedPerAddressButADeckThatGetsThroughIsNot) {
    CompanionServerOptions options;
    // Two connections at once and then 0.01 per second, one more every 100 s, so the allowance
    // does not refill during the test.
    options.new_connections_burst = 2;
    options.new_connections_per_second = 0.01;
    options.refused_hold_seconds = 0.2;
    start(options);
    // A paired Deck resumes again and again: each handshake that completes gives its
    // allowance back.
    DeckPeer d = paired();
    // Five resumes are more than the burst of two, so they pass only if a completed handshake
    // returns what it took.
    for (int i = 0; i < 5; ++i) {
        d.close();
        ASSERT_EQ(d.resume().result, "ok") << i;
        EXPECT_EQ(d.recv_kind("status")["t"], "status");
    }
    d.close();
    // Connections that never finish use it up; the next is closed without a word and
    // without a key made for it.
    for (int i = 0; i < 2; ++i) {
        // A second loopback address, so using up its allowance leaves the Deck's address
        // untouched.
        auto gone = test::connect_local(server->tcp_port(), 6.0, "127.0.0.9");
        // Seeing the handshake start and then end makes sure both attempts were admitted and
        // charged before the third is tried.
        ASSERT_TRUE(eventually([&] { return server->handshakes_in_progress() == 1; }));
        gone->shutdown();
        ASSERT_TRUE(eventually([&] { return server->handshakes_in_progress() == 0; }));
    }
    auto over = test::connect_local(server->tcp_port(), 6.0, "127.0.0.9");
    send_plain(over->fd(), Json{{"t", "hello"}, {"v", PROTOCOL_VERSION}, {"mode", "pair"}, {"device_id", "00000000000000cc"},
                                {"dh_commit", std::string(64, 'a')}});
    const std::string refused = link_error([&] { recv_frame(over->fd()); });  // closed, or reset over the unread hello
    EXPECT_TRUE(refused == "connection closed" || refused.starts_with("connection error")) << refused;
    // The refused hello took no handshake place, although it was well formed.
    EXPECT_EQ(server->handshakes_in_progress(), 0u);
    // Other addresses are not held back by it.
    EXPECT_EQ(d.resume().result, "ok");
}

// Writes one byte at a time to each socket, every interval, until told to stop: a
// handshake frame that never ends.
class Trickler {
public:
    explicit Trickler(std::vector<std::shared_ptr<Socket>> socks)
        : socks_(std::move(socks)), thread_([this] {
              // A frame far longer than the bytes that ever come.
              const std::string frame = std::string("\0\0\x3f\xff", 4) + std::string(0x3fff, ' ');
              int error = 0;
              // At most 200 bytes, one every 50 ms, so about 10 s of sending. The announced frame
              // has 0x3fff = 16383 bytes and therefore stays unfinished.
              for (std::size_t i = 0; i < 200 && !stop_; ++i) {
                  // Errors are ignored on purpose: a socket the server has closed takes no more
                  // bytes while the others go on.
                  for (auto& s : socks_) socket_send(s->fd(), &frame[i % frame.size()], 1, error);
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    // Stops the loop and waits for it, so the thread does not use the members after they are gone.
    ~Trickler() {
        stop_ = true;
        thread_.join();
    }

private:
    std::vector<std::shared_ptr<Socket>> socks_;
    std::atomic<bool> stop_{false};
    // Declared last because the thread starts in the constructor and uses the sockets and the stop
    // flag at once.
    std::thread thread_;
};

TEST_F(LinkServer, TricklingHandshakesAreClosedAtTheDeadlineAndFreeTheirSlots) {
    CompanionServerOptions options;
    // Long enough for every slot to fill before the first deadline, on a busy machine too.
    options.handshake_timeout_seconds = 8.0;
    start(options);
    DeckPeer d = paired();
    d.close();
    // The Deck's own connection must be gone before the places are counted.
    ASSERT_TRUE(eventually([&] { return !server->connection(); }));

    // Every slot held, two by each of many other addresses.
    std::vector<std::shared_ptr<Socket>> slow;
    for (std::size_t i = 0; i < MAX_HANDSHAKES; ++i)
        slow.push_back(test::connect_local(server->tcp_port(), 6.0,
                                           "127.0.0." + std::to_string(2 + i / MAX_HANDSHAKES_PER_ADDRESS)));
    Trickler trickle(slow);
    ASSERT_TRUE(eventually([&] { return server->handshakes_in_progress() == MAX_HANDSHAKES; }));
    // A third from one of those addresses is refused: held a moment without a word, then closed.
    auto third = test::connect_local(server->tcp_port(), 6.0, "127.0.0.2");
    EXPECT_EQ(link_error([&] { recv_frame(third->fd()); }), "connection closed");
    // The handshake waiting longest for its frame gives way to the Deck.
    EXPECT_EQ(d.resume().result, "ok");
    d.close();
    // The oldest is the one that made room for the Deck; the others keep their places for now.
    EXPECT_EQ(link_error([&] { recv_frame(slow[0]->fd()); }), "connection closed");
    // A slot that frees is taken at once.
    slow[1]->shutdown();
    // Two places are free by now, the one given up by slow[0] and the one just hung up, so the
    // count falls to two below the limit.
    ASSERT_TRUE(eventually([&] { return server->handshakes_in_progress() < MAX_HANDSHAKES - 1; }));
    EXPECT_EQ(d.resume().result, "ok");
    d.close();
    // The rest are closed by the deadline though each keeps sending.
    for (std::size_t i = 2; i < slow.size(); ++i)
        EXPECT_EQ(link_error([&] { recv_frame(slow[i]->fd()); }), "connection closed") << i;
    // Bytes that keep trickling in must not extend the deadline, or these handshakes would hold
    // their places as long as the sender liked.
    EXPECT_TRUE(eventually([&] { return server->handshakes_in_progress() == 0; }));
    EXPECT_EQ(d.resume().result, "ok");
    EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: timed out"; }));
}

TEST_F(LinkServer, SquattersThatNeverRevealDoNotStopARealPairing) {
    CompanionServerOptions options;
    // The squatters stop after their commit, so this limit, not the one for the first frame, is
    // what ends them.
    options.reveal_timeout_seconds = 0.8;
    start(options);
    // Goes as far as pair_wait with a valid commit and returns the open socket. From there the
    // server waits for a reveal that does not come.
    const auto squat = [&] {
        auto sock = test::connect_local(server->tcp_port(), 6.0, "127.0.0.2");
        DHKey key;
        send_plain(sock->fd(), Json{{"t", "hello"}, {"v", PROTOCOL_VERSION}, {"mode", "pair"},
                                    {"device_id", new_device_id()}, {"device_name", "Squatter"},
                                    {"dh_commit", dh_commit(key.public_hex())}});
        EXPECT_EQ(recv_plain(sock->fd())["t"], "pair_wait");
        return sock;
    };
    auto silent = squat();
    auto slow = squat();
    // One squatter stays silent and the other keeps sending single bytes; the same deadline has to
    // end both.
    Trickler trickle({slow});
    DeckPeer d = deck("Real Deck");
    // A pairing that has not revealed yet does not count as waiting, otherwise the real Deck would
    // be refused with "another pairing is waiting".
    const auto out = d.pair();
    EXPECT_EQ(out.result, "ok") << out.error;
    EXPECT_EQ(asked_copy().size(), 1u) << "only the real Deck reached the question";
    for (auto* sock : {&silent, &slow}) EXPECT_EQ(link_error([&] { recv_frame((*sock)->fd()); }), "connection closed");
    EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: timed out"; }));
}

// ---- messages from outside ----

std::string nested_type(int depth) {
    // The outer object is one level and the brackets add depth - 1 more. A depth of 3 gives an id
    // of [[]] inside the object.
    return "{\"t\":\"type\",\"text\":\"x\",\"id\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}
std::string wide_type(std::size_t members) {
    // The members sit in the id's own object. Two members give {"k0":0,"k1":0}.
    std::string out = "{\"t\":\"type\",\"text\":\"x\",\"id\":{";
    for (std::size_t i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return out + "}}";
}

TEST_F(LinkServer, DeepOrWideMessagesEndTheLinkButNotTheServer) {
    start();
    DeckPeer d = paired();
    // At the limits an id comes back in the ack as it was sent.
    Json deep = Json::array();
    for (int i = 1; i < JSON_MAX_DEPTH - 1; ++i) deep = Json::array({deep});  // 63 levels, 64 in all
    EXPECT_EQ(d.type("x", deep)["id"], deep);
    Json wide = Json::object();
    // Exactly as many members as allowed, so the pair of limits is tested from inside here and
    // from outside below.
    for (std::size_t i = 0; i < JSON_MAX_MEMBERS; ++i) wide["k" + std::to_string(i)] = 0;
    EXPECT_EQ(d.type("x", wide)["id"], wide);

    // Each limit is passed by one and then by a wide margin, since a deep text could otherwise
    // exhaust the stack of a recursive reader.
    for (const std::string& text :
         {nested_type(JSON_MAX_DEPTH + 1), nested_type(60000), wide_type(JSON_MAX_MEMBERS + 1), wide_type(70000)}) {
        SCOPED_TRACE(text.size());
        // Clears the text from the previous round, which would satisfy the check below at once.
        server->set_last_error(std::nullopt);
        // Sends the text as it stands. Building a Json value of this depth first would test the
        // Deck's end instead.
        d.channel->send_encoded(text);
        EXPECT_EQ(link_error([&] { d.recv_kind("ack"); }), "connection closed");
        EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: bad frame"; }));
        // Shows that the server still takes connections, and gives the next round a fresh channel.
        ASSERT_EQ(d.resume().result, "ok");
    }
}

TEST_F(LinkServer, DeckNameCannotForgeLogLines) {
    LogCapture log;
    answer = [](const std::string&, const std::string&) { return std::optional<bool>(false); };
    start();
    // The line breaks would make the rest of the name look like two genuine log entries.
    const std::string name = "Deck\nPairing allowed\r\nSteam Deck connected";
    DeckPeer d = deck(name);
    EXPECT_EQ(d.pair().result, "denied");
    EXPECT_TRUE(log.has_line("Pairing asked by 'Deck\\nPairing allowed\\r\\nSteam Deck connected'"));
    EXPECT_TRUE(log.has_line("Pairing declined"));
    // Looks through every captured line, because the name could also slip into a message other
    // than the pairing question.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_NE(line, "Pairing allowed");
    }
}

// ---- resuming ----

TEST_F(LinkServer, ResumeWithGoodAndBadProof) {
    start();
    DeckPeer d = paired();
    d.send(Json{{"t", "bye"}});
    // The bye is handled on a server thread; resuming earlier would test replacement instead of a
    // fresh start.
    ASSERT_TRUE(eventually([&] { return !server->connection(); }));

    const auto ok = d.resume();
    ASSERT_EQ(ok.result, "ok") << ok.error;
    EXPECT_EQ(ok.first["pc_id"], settings->get("pc_id"));
    EXPECT_EQ(ok.first["nonce"].get<std::string>().size(), 32u);
    EXPECT_TRUE(d.recv_kind("status")["wow"].is_null());
    d.send(Json{{"t", "ping"}});
    EXPECT_EQ(d.recv_kind("pong"), (Json{{"t", "pong"}}));
    EXPECT_EQ(server->connection()->deck_name, "Test Deck");
    d.send(Json{{"t", "bye"}});
    ASSERT_TRUE(eventually([&] { return !server->connection(); }));

    // The error must be empty beforehand, since the check below is that a wrong proof leaves it
    // so.
    server->set_last_error(std::nullopt);
    DeckPeer::ResumeOptions wrong;
    wrong.wrong_proof = true;
    ASSERT_EQ(d.resume(wrong).result, "ok");  // the Deck end cannot tell yet
    // The refusal shows up at the first read after the resume, as a plain close without a reason
    // for the other end.
    EXPECT_EQ(link_error([&] { d.recv(); }), "connection closed") << "closed without a reply";
    EXPECT_FALSE(server->connection());
    EXPECT_FALSE(server->last_error()) << "a wrong proof sets no error text";
    // One failed proof must not cost the real Deck its pairing, because the device id alone can be
    // sent by another device.
    EXPECT_TRUE(settings->deck_key(d.device_id)) << "nothing changes in the store";
}

TEST_F(LinkServer, UnknownDeviceIsToldSo) {
    start();
    DeckPeer d = deck();
    // A complete pairing made up on the Deck's side, with a device id that this PC has not stored.
    d.pairing = test::DeckPairing{json_string(settings->data(), "pc_id"), "PC", std::string(32, 'k')};
    const auto out = d.resume();
    EXPECT_EQ(out.result, "unknown_device");
    EXPECT_FALSE(d.pairing) << "the Deck forgets the pairing";
}

TEST_F(LinkServer, KeyThatCanNoLongerBeReadIsAnUnknownDevice) {
    bool readable = true;
    make_settings(Settings::Hooks{.protect = [](std::string_view b) { return "p" + std::string(b); },
                                  .unprotect = [&](std::string_view b) -> std::string {
                                      if (!readable) throw std::runtime_error("CryptUnprotectData failed");
                                      return std::string(b.substr(1));
                                  }});
    start();
    DeckPeer d = paired();
    d.close();
    readable = false;  // the settings file moved to another Windows user
    // A key that cannot be read is as good as none, so the Deck gets the answer that leads it to
    // pair again.
    EXPECT_EQ(d.resume().result, "unknown_device");
}

TEST_F(LinkServer, NewestConnectionReplacesTheOld) {
    start();
    DeckPeer first = paired();
    // Kept to compare with the later connection; the deck id would be the same for both.
    const auto before = server->connection();
    DeckPeer second(server->tcp_port());
    // Same identity on a second socket, as when a Deck comes back before the PC has noticed that
    // the old link is dead.
    second.device_id = first.device_id;
    second.pairing = first.pairing;
    ASSERT_EQ(second.resume().result, "ok");
    // The status arrives once the new link is taken over, so the old one can be expected to close
    // from here on.
    second.recv_kind("status");
    EXPECT_EQ(link_error([&] { first.recv_kind("never"); }), "connection closed");
    ASSERT_TRUE(server->connection());
    EXPECT_NE(server->connection(), before);
    second.send(Json{{"t", "ping"}});
    EXPECT_EQ(second.recv_kind("pong")["t"], "pong");
    EXPECT_FALSE(server->last_error()) << "being replaced is not a problem";
}

// ---- the read loop ----

TEST_F(LinkServer, OrdinaryEndsKeepOrDropThePairing) {
    LogCapture log;
    start();
    DeckPeer keep = paired("Keeper");
    // There is one current connection for all Decks, so this one pushes out the first although it
    // is a different device.
    DeckPeer leave = paired("Leaver");
    EXPECT_EQ(link_error([&] { keep.recv_kind("never"); }), "connection closed");

    // An unknown kind keeps the link alive; "unpair" removes only this Deck.
    leave.send(Json{{"t", "something_new"}, {"x", 1}});
    // Messages are handled in order, so the pong proves that the unknown kind before it was read
    // and passed over.
    leave.send(Json{{"t", "ping"}});
    EXPECT_EQ(leave.recv_kind("pong")["t"], "pong");
    leave.send(Json{{"t", "unpair"}});
    ASSERT_TRUE(eventually([&] { return !server->connection(); }));
    EXPECT_FALSE(settings->deck_key(leave.device_id));
    EXPECT_TRUE(settings->deck_key(keep.device_id));

    // Hanging up between frames is the ordinary end too.
    ASSERT_EQ(keep.resume().result, "ok");
    keep.recv_kind("status");
    // The close falls between two frames. The same close inside a frame is reported as a problem,
    // as the next test shows.
    keep.close();
    ASSERT_TRUE(eventually([&] { return !server->connection(); }));
    EXPECT_TRUE(eventually([&] { return log.has_line("Steam Deck disconnected"); }));
    EXPECT_FALSE(server->last_error());
}

TEST_F(LinkServer, CutFrameIsAProblem) {
    start();
    DeckPeer d = paired();
    // The header announces 0x50 = 80 bytes but 9 follow, so the hang-up comes in the middle of a
    // frame.
    const std::string frame = std::string("\0\0\0\x50", 4) + "only part";
    int error = 0;
    ASSERT_EQ(socket_send(d.socket()->fd(), frame.data(), frame.size(), error), static_cast<std::ptrdiff_t>(frame.size()));
    d.socket()->shutdown();
    EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: connection closed"; }));
}

TEST_F(LinkServer, TamperedFrameEndsTheConnection) {
    start();
    DeckPeer d = paired();
    // Sealed properly and then changed by one bit, so the length is right and the authentication
    // check is what has to catch it.
    std::string sealed = d.channel->seal(Json{{"t", "ping"}});
    sealed[10] = static_cast<char>(sealed[10] ^ 1);
    send_frame(d.socket()->fd(), sealed);
    EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: frame failed verification"; }));
    EXPECT_TRUE(eventually([&] { return !server->connection(); }));
}

TEST_F(LinkServer, SilentLinkIsDropped) {
    CompanionServerOptions options;
    // Twelve rounds with 100 ms pauses last at least 1.2 s, twice this limit, so the link survives
    // only if traffic restarts the count.
    options.idle_timeout_seconds = 0.6;
    start(options);
    DeckPeer d = paired();
    for (int i = 0; i < 12; ++i) {  // pings keep it alive past the limit
        d.send(Json{{"t", "ping"}});
        d.recv_kind("pong");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(server->connection());
    EXPECT_TRUE(eventually([&] { return !server->connection(); }));
    EXPECT_EQ(link_error([&] { d.recv_kind("never"); }), "connection closed");
    EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: timed out"; }));
}

TEST_F(LinkServer, IdleDropByTheWatchSaysTimedOut) {
    // The watch's own close, long before the socket's time-out, still tells why the link failed.
    CompanionServerOptions options;
    // The server reads its time from the test's clock, so the idle limit passes without a real
    // wait.
    options.clock = &clock;
    start(options);
    DeckPeer d = paired();
    // One second over the limit, so the next watch round finds the link idle.
    clock.advance(LINK_IDLE_TIMEOUT_SECONDS + 1.0);
    ASSERT_TRUE(eventually([&] { return !server->connection(); }));
    EXPECT_TRUE(eventually([&] { return server->last_error() == "Link: timed out"; }));
}

// ---- listening and discovery ----

TEST_F(LinkServer, DiscoveryAnswersAndAnnouncements) {
    start();
    UdpEnd deck_end;
    const Json announced = announcements.receive_decoded(HERE_MAGIC, 3.0).value_or(Json());
    EXPECT_EQ(announced["pc_id"], settings->get("pc_id"));
    EXPECT_EQ(announced["port"], server->tcp_port());

    // Asked from a socket of its own, so the answer comes back to the asker and is not mixed up
    // with the announcements.
    deck_end.send_to(server->udp_port(), encode_discovery(DISCOVER_MAGIC, Json{{"v", 1}, {"device_name", "D"}}));
    const Json here = deck_end.receive_decoded(HERE_MAGIC, 3.0).value_or(Json());
    EXPECT_EQ(here, (Json{{"v", 1}, {"pc_id", settings->get("pc_id")}, {"pc_name", settings->get("pc_name")},
                          {"port", server->tcp_port()}, {"wow", false}, {"flushes", 0}}));
    // Garbage and the other magic get nothing.
    deck_end.send_to(server->udp_port(), "NIMB1 DISCOVER [1]");
    // HERE is the kind of message a PC sends, not a question, so the server does not reply to it.
    deck_end.send_to(server->udp_port(), encode_discovery(HERE_MAGIC, Json{{"v", 1}}));
    EXPECT_FALSE(deck_end.receive(0.7));

    // Off: no answers, no announcements, and the current connection goes.
    DeckPeer d = paired();
    // Checked right after the call, so listening must have ended by the time it returns.
    EXPECT_TRUE(server->set_deck_link(false));
    EXPECT_FALSE(server->listening());
    EXPECT_EQ(link_error([&] { d.recv_kind("never"); }), "connection closed");
    // Empties the announcements that were queued before the switch-off. One left over would look
    // like a new one in the check below.
    while (announcements.receive(0.1)) {
    }
    deck_end.send_to(server->udp_port(), encode_discovery(DISCOVER_MAGIC, Json{{"v", 1}}));
    EXPECT_FALSE(deck_end.receive(0.7));
    EXPECT_FALSE(announcements.receive(0.3));
    EXPECT_TRUE(settings->deck_key(d.device_id)) << "pairings stay";

    // On again: the same ports, and an announcement at once.
    const int tcp = server->tcp_port(), udp = server->udp_port();
    EXPECT_TRUE(server->set_deck_link(true));
    // Arrives within 2 s of switching on, so a waiting Deck need not sit out the announcement
    // interval.
    EXPECT_TRUE(announcements.receive_decoded(HERE_MAGIC, 2.0));
    // A Deck that remembers the old ports can reconnect without a new discovery.
    EXPECT_EQ(server->tcp_port(), tcp);
    EXPECT_EQ(server->udp_port(), udp);
}

TEST_F(LinkServer, DiscoveryFloodIsAnsweredAtABoundedRate) {
    NIM_SKIP_ON_WINDOWS("a thread's processor time is found by its name, which only /proc gives");
    start();
    DeckPeer d = paired();
    d.close();
    UdpEnd flood;
    // the thread takes its name once it runs, which a busy machine may leave for later
    double cpu_before = -1;
    ASSERT_TRUE(test::eventually([&] { return (cpu_before = test::thread_cpu_seconds("companion-disc")) >= 0.0; }, 30))
        << "no discovery thread";
    const std::string ask = encode_discovery(DISCOVER_MAGIC, Json{{"v", 1}, {"device_name", "Flood"}});
    std::atomic<bool> stop{false};
    const auto t0 = std::chrono::steady_clock::now();
    const auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    std::thread sender([&] {
        // Sends far faster than the answer rate, with a tiny pause every 64 questions so that the
        // sender does not take the whole processor.
        for (int i = 0; i < 200000 && !stop; ++i) {
            flood.send_to(server->udp_port(), ask);
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<double> heard;  // when each answer came, from t0
    std::thread listener([&] {
        for (;;) {
            // Ends only when stop is set and 0.3 s pass without an answer, so answers to questions
            // still queued are counted too.
            if (flood.receive(0.3)) heard.push_back(since(t0));
            else if (stop) break;
        }
    });
    // A resume goes through while the flood runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(d.resume().result, "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    sender.join();
    const double seconds = since(t0);
    // Unanswered questions must be cheap as well: the discovery thread may use less than a quarter
    // of one processor's time.
    EXPECT_LT(test::thread_cpu_seconds("companion-disc") - cpu_before, 0.25 * seconds);
    // Answers come at the rate from the first second on, and the old questions still
    // queued when the flood ends are few.
    const auto drain = std::chrono::steady_clock::now();
    listener.join();
    // A long tail would mean that the server works through a backlog from the flood after it is
    // over.
    EXPECT_LT(since(drain), 3.0);
    const auto per_second = static_cast<std::size_t>(DISCOVERY_ANSWERS_PER_SECOND);
    ASSERT_GT(heard.size(), per_second);
    // An upper bound on the total: the rate times the elapsed time, with one second's worth and
    // one answer to spare for the start.
    EXPECT_LE(static_cast<double>(heard.size()), DISCOVERY_ANSWERS_PER_SECOND * (since(t0) + 1.0) + 1.0);
    double closest = 1e9;  // the shortest span of rate + 1 answers
    // Slides over the answers and takes the time from one to the one a full second's rate later.
    // At a rate of 5, say, it compares answers 0 and 5, then 1 and 6.
    for (std::size_t i = 0; i + per_second < heard.size(); ++i) closest = std::min(closest, heard[i + per_second] - heard[i]);
    // A strict limit would give 1.0; 0.8 leaves room for uneven scheduling of the listening
    // thread.
    EXPECT_GT(closest, 0.8) << "more than " << per_second << " answers within one second";
}

TEST_F(LinkServer, WakeReopensTheSamePortsAndDropsTheConnection) {
    start();
    DeckPeer d = paired();
    const int tcp = server->tcp_port(), udp = server->udp_port();
    server->after_wake();
    // Checked without polling, so the old connection has to be dropped before after_wake returns.
    EXPECT_FALSE(server->connection());
    EXPECT_TRUE(server->listening());
    EXPECT_EQ(server->tcp_port(), tcp);
    EXPECT_EQ(server->udp_port(), udp);
    // The Deck still uses the port it knew before the sleep, so this works only because the ports
    // are the same.
    EXPECT_EQ(d.resume().result, "ok");
}

TEST_F(LinkServer, TakenPortsAreReported) {
    start();
    test::TempDir other_dir;
    Settings other_settings(other_dir.path());
    WindowsDesktop other_desktop;
    CompanionServerOptions options;
    // Asks for the very port the first server holds, so listening has to fail.
    options.tcp_port = server->tcp_port();
    options.udp_port = 0;
    options.bind_host = "127.0.0.1";
    options.announce = false;
    CompanionServer other(other_settings, other_desktop, nullptr, {}, {}, options);
    EXPECT_THROW(other.start(), std::system_error);
    // Switching the link on reports the same failure by returning false, where start throws.
    EXPECT_FALSE(other.set_deck_link(true));
    EXPECT_EQ(other.last_error().value_or("").rfind("Another program is using the ports Nimbrel needs (", 0), 0u);
    other.stop();
}

TEST_F(LinkServer, ForgetDecksDropsTheConnection) {
    start();
    DeckPeer d = paired();
    server->forget_decks();
    EXPECT_FALSE(server->connection());
    EXPECT_TRUE(settings->data()["decks"].empty());
    // The Deck kept its key but the PC dropped its own copy, so the Deck is told to pair again.
    EXPECT_EQ(d.resume().result, "unknown_device");
}


// ---- input, push-to-talk and status ----

TEST_F(LinkServer, InputChecksComeInOrder) {
    CompanionServerOptions options;
    options.wow_poll_seconds = 0.1;
    start(options);
    DeckPeer d = paired();
    // No WoW: even the chat-log command is "wow_not_running".
    EXPECT_EQ(d.type(WOW_CHAT_LOG_ENABLE_COMMAND, 1), (Json{{"t", "ack"}, {"id", 1}, {"ok", false}, {"error", "wow_not_running"}}));
    // From here on WoW runs but is not in front, which tells the next two checks apart.
    desktop.pretend_wow(retail());
    wait_for_wow();
    // The chat-log check comes before the foreground check, so this says chat_log_off although WoW
    // is not in front either.
    EXPECT_EQ(d.type(std::string("  ") + WOW_CHAT_LOG_ENABLE_COMMAND + "\n", 2)["error"], "chat_log_off");
    EXPECT_EQ(d.type("hello", 3)["error"], "wow_not_in_front");
    desktop.pretend_in_front(true);
    // With no hook set the chat log counts as off, so the command is refused even though the other
    // conditions are met.
    EXPECT_EQ(d.type(WOW_CHAT_LOG_ENABLE_COMMAND, 4)["error"], "chat_log_off") << "the chat log counts as off";
    // A refused input must not reach the desktop at all, not even in part.
    EXPECT_TRUE(desktop.inputs().empty());
    EXPECT_FALSE(server->last_error()) << "the server's own refusals set no error text";

    server->set_chat_log_allowed([] { return true; });
    EXPECT_EQ(d.type(WOW_CHAT_LOG_ENABLE_COMMAND, 5)["ok"], true);
    // Replaces the hook that allowed it. An error while asking must end in a refusal and leave the
    // link up.
    server->set_chat_log_allowed([]() -> bool { throw std::runtime_error("privacy file unreadable"); });
    EXPECT_EQ(d.type(WOW_CHAT_LOG_ENABLE_COMMAND, 6)["error"], "chat_log_off") << "a failing hook counts as off";
}

TEST_F(LinkServer, TypedLinesAndKeysAreAcknowledged) {
    desktop.pretend_wow(retail());
    desktop.pretend_in_front(true);
    start();
    DeckPeer d = paired();
    wait_for_wow();
    EXPECT_EQ(d.type("/p pull in 5, Grüße", 7), (Json{{"t", "ack"}, {"id", 7}, {"ok", true}, {"error", nullptr}}));
    EXPECT_EQ(d.key("enter", "k-1"), (Json{{"t", "ack"}, {"id", "k-1"}, {"ok", true}, {"error", nullptr}}));
    // A missing id comes back as null and missing text is typed as an empty string, which is the
    // third entry in the list of inputs below.
    d.send(Json{{"t", "type"}});  // no id, no text
    EXPECT_EQ(d.recv_kind("ack"), (Json{{"t", "ack"}, {"id", nullptr}, {"ok", true}, {"error", nullptr}}));
    // The chat-log command sent as a key is not looked at; the Desktop refuses the name.
    EXPECT_EQ(d.key(WOW_CHAT_LOG_ENABLE_COMMAND, 8)["ok"], false);
    // A refusal by the desktop sets the error text, unlike the server's own refusals.
    const Json refused = d.key("F5", 9);
    EXPECT_EQ(refused, (Json{{"t", "ack"}, {"id", 9}, {"ok", false}, {"error", "unknown key 'F5'"}}));
    EXPECT_EQ(server->last_error(), "Input failed: unknown key 'F5'");
    // A key name of a million characters comes back whole, but last_error stays short.
    const std::string huge(1000000, 'X');
    EXPECT_EQ(d.key(huge, 10)["error"], "unknown key '" + huge + "'");
    // The 27 characters of "Input failed: unknown key '" count towards the limit, so the rest is
    // cut to fill it exactly and an ellipsis follows.
    const std::string cut = "Input failed: unknown key '" + huge.substr(0, OUTSIDE_TEXT_MAX_CHARS - 27) + "\u2026";
    EXPECT_EQ(server->last_error(), cut);
    // Numbers come back in their own digits, whatever a double would make of them.
    // Every form the reader takes; one that overflows a double (1e999999) is a bad frame.
    const std::vector<std::string> ids = {"123456789012345678901234567890", "-123456789012345678901234567890",
                                          "1e-999999", "-1E-999999", "0e0", "-0", "-0.0", "1.50E+02",
                                          "0.000000000000000000000000000001", "[1.10, {\"a\": 2E+3}]"};
    for (const std::string& id : ids) {
        // Written as raw text, because building it as a number in the test would already lose the
        // digits. The blanks around the id must not come back.
        d.channel->send_encoded("{\"t\":\"key\",\"key\":\"enter\",\"id\": " + id + " }");
        std::string ack;
        // A status can arrive at any time, so other messages are skipped until the ack.
        do ack = d.channel->recv_text();
        while (ack.find("\"ack\"") == std::string::npos);
        // Compared as text: two different spellings of a number could be equal once parsed.
        EXPECT_EQ(ack, "{\"t\":\"ack\",\"id\":" + id + ",\"ok\":true,\"error\":null}");
    }
    using In = WindowsDesktop::Input;
    std::vector<In> inputs{{"type", "/p pull in 5, Grüße"}, {"key", "ENTER"}, {"type", ""}};
    // One key press per id. The refused keys left no entry, and "enter" is recorded in capitals.
    inputs.insert(inputs.end(), ids.size(), In{"key", "ENTER"});
    EXPECT_EQ(desktop.inputs(), inputs);
}

TEST_F(LinkServer, InputFromThePcUsesTheSameOperation) {
    start();
    EXPECT_EQ(server->do_input("type", "hi").error, "wow_not_running");
    desktop.pretend_wow(retail());
    desktop.pretend_in_front(true);
    wait_for_wow();
    EXPECT_TRUE(server->do_input("type", "hi").ok);
    EXPECT_TRUE(server->do_input("key", "ctrl+v").ok);
    // A known modifier does not make an unknown combination acceptable, and the name comes back as
    // it was written.
    EXPECT_EQ(server->do_input("key", "CTRL+1").error, "unknown key 'CTRL+1'");
    // Inputs from several threads all go through, one at a time.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Four threads with 25 inputs each make the 100 expected below, added to the two
            // accepted earlier.
            for (int i = 0; i < 25; ++i) EXPECT_TRUE(server->do_input("type", std::to_string(t)).ok);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(desktop.inputs().size(), 2u + 100u);
}

// A Desktop that loses the foreground while another input holds the lock.
class SlowDesktop : public WindowsDesktop {
public:
    // Stops inside the input until the test lets it go, then takes WoW out of the foreground
    // before finishing. Any other text goes straight through.
    input_result type_text(const std::string& text) override {
        if (text == "slow") {
            // Set from inside the call, so the test knows that the input lock is held.
            entered = true;
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pretend_in_front(false);
        }
        return WindowsDesktop::type_text(text);
    }
    std::atomic<bool> entered{false}, go{false};
};

TEST_F(LinkServer, ForegroundIsAskedAgainUnderTheInputLock) {
    SlowDesktop slow;
    slow.pretend_wow(retail());
    slow.pretend_in_front(true);
    CompanionServerOptions options;
    options.tcp_port = options.udp_port = 0;
    options.bind_host = "127.0.0.1";
    options.announce = false;
    // A server of its own, because the fixture's is tied to the ordinary desktop. It is declared
    // after slow and so is destroyed before it.
    CompanionServer s(*settings, slow, nullptr, {}, {}, options);
    s.start();
    ASSERT_TRUE(eventually([&] { return s.wow().has_value(); }));
    std::thread first([&] { EXPECT_TRUE(s.do_input("type", "slow").ok); });
    ASSERT_TRUE(eventually([&] { return slow.entered.load(); }));
    input_result second;
    std::thread waiting([&] { second = s.do_input("type", "next"); });  // passes the first check, then waits
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow.go = true;
    first.join();
    waiting.join();
    // WoW was in front when this input was asked for but not when its turn came, so the text must
    // not go to another window.
    EXPECT_EQ(second.error, "wow_not_in_front");
    // The first input was already under way and still counts.
    EXPECT_EQ(slow.inputs().size(), 1u);
    s.stop();
}

TEST_F(LinkServer, DeckPushToTalkCountsChangesOnly) {
    CompanionServerOptions options;
    options.clock = &clock;
    start(options);
    std::mutex m;
    std::vector<bool> calls;
    // Called on a server thread, hence the lock. The third call throws, to show that a failing
    // handler harms neither the link nor the button's state.
    server->set_on_deck_ptt([&](bool held) {
        std::lock_guard lock(m);
        calls.push_back(held);
        if (calls.size() == 3) throw std::runtime_error("boom");
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return calls.size();
    };
    EXPECT_FALSE(server->deck_ptt_busy()) << "no connection";
    DeckPeer d = paired();
    EXPECT_FALSE(server->deck_ptt_busy()) << "a new connection is not busy";
    d.send(Json{{"t", "ptt"}, {"held", true}});
    // Held twice in a row is one change, so the handler runs once.
    d.send(Json{{"t", "ptt"}, {"held", true}});
    // The pong comes after both messages were handled, so the count is final and needs no polling.
    d.send(Json{{"t", "ping"}});
    d.recv_kind("pong");
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(server->deck_ptt_busy());
    d.send(Json{{"t", "ptt"}});  // "held" missing: let go
    d.send(Json{{"t", "ping"}});
    d.recv_kind("pong");
    EXPECT_EQ(count(), 2u);
    // Still busy just after the release, because the last words may not be finished when the
    // button goes up.
    EXPECT_TRUE(server->deck_ptt_busy());
    // 0.9 s after the release it is busy, and at 1.1 s in all it is not. The pong above came
    // first, so the release was noted before the clock moves.
    clock.advance(0.9);
    EXPECT_TRUE(server->deck_ptt_busy());
    clock.advance(0.2);
    EXPECT_FALSE(server->deck_ptt_busy());

    LogCapture log;
    d.send(Json{{"t", "ptt"}, {"held", true}});
    // This is the third change and so the call that throws; its text ends up in the log.
    ASSERT_TRUE(eventually([&] { return log.has_line("Deck push-to-talk handler failed: boom"); }));
    EXPECT_TRUE(server->deck_ptt_busy());
    d.close();
    ASSERT_TRUE(eventually([&] { return !server->connection(); }));
    EXPECT_FALSE(server->deck_ptt_busy()) << "no connection, even with the button held";
}

TEST_F(LinkServer, StatusFollowsTheWowRun) {
    CompanionServerOptions options;
    options.wow_poll_seconds = 0.1;
    start(options);
    DeckPeer d = paired();
    EXPECT_TRUE(server->status_message()["wow"].is_null());
    // Taken before WoW appears, so the change callback must add to it afterwards.
    const int before = changes.load();
    desktop.pretend_wow(retail());
    Json status = d.recv_kind("status");  // on the change, well before the 10 s timer
    while (status["wow"].is_null()) status = d.recv_kind("status");
    EXPECT_EQ(status["wow"], (Json{{"pid", 4242}, {"started", "133500000000000000"}, {"exe", "Wow.exe"},
                                   {"folder", "_retail_"}, {"link_addon", true}}));
    EXPECT_GT(changes.load(), before);
    // The log path is stored as soon as WoW is seen, so it can still be found after WoW has quit.
    EXPECT_EQ(settings->get("last_log_path"), retail().log_path);

    // A failed lookup counts as no WoW, so the status falls back to null while the reason goes to
    // the error text.
    desktop.pretend_lookup_failure("access denied");
    status = d.recv_kind("status");
    while (status["wow"].is_object()) status = d.recv_kind("status");
    EXPECT_EQ(server->last_error(), "Could not look for WoW: access denied");
}


TEST_F(LinkServer, WindowShellReportsTakenPorts) {
    // Something else holds the TCP port the server wants.
    const SocketHandle holder = tcp_listen(loopback_endpoint(0), ListenOptions{.reuse_address = false});
    CompanionServerOptions options;
    // The exact port that the holder keeps, so the window starts with a server that cannot listen.
    options.tcp_port = local_port(holder.get());
    options.udp_port = 0;
    options.bind_host = "127.0.0.1";
    options.announce = false;
    CompanionServer s(*settings, desktop, nullptr, {}, {}, options);
    PCVoice voice(*settings, s, {});
    EventQueue events;
    LogCapture log;
    UiApp ui(*settings, s, voice, events, false, false, nullptr);
    // run() keeps this thread until the window quits, so another thread has to wait for the start
    // and then post the quit.
    std::thread quitter([&] {
        eventually([&] { return ui.started.load(); }, 30);
        events.put("quit");
    });
    ui.run();
    quitter.join();
    // The player sees the fixed text about taken ports, while the log line carries the system's
    // reason.
    EXPECT_EQ(ui.start_error.get(), std::optional<std::string>(PORTS_TAKEN));
    EXPECT_TRUE(log.contains("Could not listen for the Steam Deck: "));
    EXPECT_FALSE(s.listening());
}

}  // namespace
}  // namespace nim
