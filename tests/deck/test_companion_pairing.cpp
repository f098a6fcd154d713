// The Deck's pairing against a PC end that plays each refusal and fault the real PC app
// gives only rarely: a busy PC, another version, a denial after the reveal, a pairing that
// is never confirmed, a bad key value and a PC that cannot be reached.
#include "deck_support.hpp"
#include "nim_text.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace nim {
namespace {

using test::eventually;

// Used in the announcement, in pair_wait and in the transcript; both ends must put the same id
// into the transcript to arrive at the same keys.
constexpr const char* PC_ID = "0123456789abcdef";

// Binds to loopback with port 0, so the system picks a free port, and getsockname then reads it
// back into port. The caller owns the returned descriptor and must close it.
int bound_socket(int type, int& port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Answers discovery with an announcement of tcp_port and hands each connection's pair
// hello to the script.
class ScriptedPc {
public:
    using Script = std::function<void(const std::shared_ptr<Socket>&, const Json& hello)>;

    // Both sockets are bound before the thread starts, so the port numbers are settled when run()
    // reads them and when the constructor returns.
    explicit ScriptedPc(Script script, bool listen = true) : script_(std::move(script)) {
        udp_ = bound_socket(SOCK_DGRAM, udp_port_);
        tcp_ = bound_socket(SOCK_STREAM, tcp_port_);
        // Without listen, the descriptor is closed and tcp_ becomes -1, but tcp_port_ keeps its
        // number. It is still announced, so the client tries to connect and finds nobody.
        if (listen) ::listen(tcp_, 4);
        else ::close(std::exchange(tcp_, -1));  // the announced port has nobody behind it
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the sockets are closed, as it still polls them. It sees stop_
    // within about 50 ms unless a script is running.
    ~ScriptedPc() {
        stop_ = true;
        thread_.join();
        ::close(udp_);
        if (tcp_ >= 0) ::close(tcp_);
    }
    int udp_port() const { return udp_port_; }

private:
    // One thread serves both sockets, so discovery goes unanswered while a script is running.
    void run() {
        const std::string here = encode_discovery(
            HERE_MAGIC, Json{{"v", 1}, {"pc_id", PC_ID}, {"pc_name", "Script PC"}, {"port", tcp_port_}, {"wow", false}});
        while (!stop_) {
            pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            // With tcp_ at -1 only the first entry is polled. A timeout or an error leads back to
            // the check of stop_.
            if (::poll(p, tcp_ >= 0 ? 2 : 1, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                char buf[DISCOVERY_MAX_BYTES];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Only a valid discovery request gets a reply, sent to the address it came from.
                if (n > 0 && decode_discovery(DISCOVER_MAGIC, std::string_view(buf, static_cast<std::size_t>(n))))
                    ::sendto(udp_, here.data(), here.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
            if (tcp_ >= 0 && (p[1].revents & POLLIN)) {
                const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                auto sock = std::make_shared<Socket>(c);
                // Bounds each wait in a script, so a silent client cannot hold up the destructor's
                // join for good.
                sock->set_timeout(5.0);
                // The Deck hangs up midway in some cases. That is expected, and an exception
                // leaving the thread's function would end the whole test program.
                try {
                    script_(sock, recv_plain(c));
                } catch (const LinkError&) {
                }
                // Ends the connection as soon as the script returns, so the Deck is not left
                // waiting for more.
                sock->shutdown();
            }
        }
    }

    Script script_;
    int udp_ = -1, tcp_ = -1, udp_port_ = 0, tcp_port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The PC's half of a pairing up to the Deck's reveal; answers the Deck's dh.
std::string wait_and_reveal(const std::shared_ptr<Socket>& sock, const DHKey& key, const std::string& pc_dh) {
    // An empty pc_dh sends the key's real public value; a test can pass a bad one in its place.
    send_plain(sock->fd(), Json{{"t", "pair_wait"}, {"version", "9.9.9"}, {"pc_id", PC_ID}, {"pc_name", "Script PC"},
                                {"dh", pc_dh.empty() ? key.public_hex() : pc_dh}});
    // Waits for the Deck's reveal and returns its public value, which the PC needs for the shared
    // key.
    return json_string(recv_plain(sock->fd()), "dh");
}

TEST(DeckPairing, EveryRefusalAndFaultEndsTheAttemptUnpaired) {
    struct Case {
        const char* name;
        ScriptedPc::Script script;
        std::string said;        // what the player is told ("" for none)
        std::string last_error;  // or what the client's last error says
        bool listen = true;
    };
    // Answers the hello at once, before any key values are exchanged; the Deck words this as
    // "refused".
    const auto refuse_first = [](Json answer) {
        return [answer](const std::shared_ptr<Socket>& s, const Json&) { send_plain(s->fd(), answer); };
    };
    // Refuses only after the Deck's reveal has been read, which the Deck words as "not allowed".
    // The revealed value itself is not used.
    const auto deny_after_reveal = [](std::string error) {
        return [error](const std::shared_ptr<Socket>& s, const Json&) {
            DHKey key;
            wait_and_reveal(s, key, "");
            send_plain(s->fd(), Json{{"t", "pair_denied"}, {"error", error}});
        };
    };
    // In the controls case the limit counts characters before escaping: "no", the line feed, the
    // escape and "[2J" make 7, so the limit less 7 of the x's fit, followed by an ellipsis.
    const std::vector<Case> cases = {
        {"busy at once", refuse_first(Json{{"t", "pair_denied"}, {"error", "another pairing is waiting"}}),
         "Companion pairing refused: 'another pairing is waiting'", ""},
        {"other version", refuse_first(Json{{"t", "error"}, {"error", "unsupported version"}}),
         "Companion pairing refused: 'unsupported version'", ""},
        {"busy after the reveal", deny_after_reveal("another pairing is waiting"),
         "Companion pairing not allowed: 'another pairing is waiting'", ""},
        {"not allowed", deny_after_reveal("blocked"), "Companion pairing not allowed: 'blocked'", ""},
        // A PC's words reach the player quoted and cut: no line feed, no terminal escape.
        {"controls", deny_after_reveal("no\n\x1b[2J" + std::string(300, 'x')),
         "Companion pairing not allowed: 'no\\n\\x1b[2J" + std::string(OUTSIDE_TEXT_MAX_CHARS - 7, 'x') + "\u2026'", ""},
        {"never confirmed",
         [](const std::shared_ptr<Socket>& s, const Json& hello) {
             DHKey key;
             const std::string deck_dh = wait_and_reveal(s, key, "");
             // The transcript ties the keys to both ids and both public values. It has to match
             // the Deck's, or the case would fail on the encryption instead of on the missing
             // confirmation.
             const std::string transcript =
                 transcript_hash("pair", json_string(hello, "device_id"), deck_dh, PC_ID, key.public_hex());
             send_plain(s->fd(), Json{{"t", "pair_allowed"}});
             // The channel's keys are right, but the first message is a status where the Deck
             // expects its pairing to be confirmed.
             SecureChannel(s, session_keys(key.shared(deck_dh), transcript), "pc").send(Json{{"t", "status"}});
         },
         "", "pairing was not confirmed"},
        {"bad dh in pair_wait",
         [](const std::shared_ptr<Socket>& s, const Json&) {
             DHKey key;
             wait_and_reveal(s, key, std::string(512, 'f'));  // p - 1 and beyond: not a value of the group
             recv_plain(s->fd());
         },
         "", "bad key exchange value"},
        {"nobody behind the port", {}, "Companion pairing: cannot reach the PC (", "", false},
    };
    for (const Case& c : cases) {
        // Adds the case's name to each failure below, as all cases share these checks.
        SCOPED_TRACE(c.name);
        ScriptedPc pc(c.script, c.listen);
        // A fresh folder per case, so no state carries over from the one before.
        test::TempDir dir;
        test::Heard heard;
        CompanionClientOptions o;
        o.device_name = "Test Deck";
        o.listen_for_announcements = false;
        o.broadcast_address = "127.0.0.1";
        o.discovery_port = pc.udp_port();
        o.app_version = "1.2.3";
        o.update_dir = dir / "exe";
        o.times = test::fast_times();
        // An hour until the next try: a second attempt would add another result and upset the
        // count of one.
        o.times.reconnect_delays = {3600.0};  // one attempt per case
        heard.hook(o);
        // Declared last and so destroyed first, while heard, the folder and the scripted PC still
        // exist.
        CompanionClient client(dir.path(), o);
        client.request_pairing();
        ASSERT_TRUE(eventually([&] { return heard.results().size() == 1; }));
        EXPECT_EQ(heard.results(), std::vector<bool>{false});
        if (!c.said.empty()) {
            EXPECT_TRUE(heard.said(c.said));
        }
        // Control characters must not reach the player in any message. The cast matters because
        // the ellipsis is made of bytes above 0x7F, which are negative where char is signed and
        // would count as below 0x20.
        for (const std::string& m : heard.messages())
            EXPECT_EQ(std::count_if(m.begin(), m.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }), 0)
                << m;
        if (!c.last_error.empty()) {
            // The error may be set after the result is reported, so it is waited for; the value
            // found is printed on failure.
            EXPECT_TRUE(eventually([&] { return client.last_error() == c.last_error; }))
                << client.last_error().value_or("");
        }
        // Whatever went wrong, no half-made pairing may remain.
        EXPECT_FALSE(client.paired_pc());
        EXPECT_FALSE(client.connected());
    }
}

}  // namespace
}  // namespace nim
