// Slow senders from other loopback addresses that reconnect the moment they are closed
// never keep the Deck's own link client out: it resumes, and a new Deck pairs.
#include "deck_link_rig.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace nim {
namespace {

using test::eventually;
// count connections from the given source addresses, each holding its handshake open in its
// own way and replaced by a new one as soon as the server closes it.
class Squatters {
public:
    enum class Way { trickle, stall, never_reveal };

    Squatters(int port, std::size_t count, std::vector<std::string> from, Way way)
        : port_(port), from_(std::move(from)), way_(way), fds_(count, -1), thread_([this] { run(); }) {}
    ~Squatters() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    std::size_t connects() const { return connects_.load(); }

private:
    void open(std::size_t i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        ::inet_pton(AF_INET, from_[i % from_.size()].c_str(), &me.sin_addr);
        sockaddr_in pc{};
        pc.sin_family = AF_INET;
        pc.sin_port = htons(static_cast<std::uint16_t>(port_));
        pc.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&pc), sizeof pc) != 0) {
            ::close(fd);
            return;  // tried again on the next round
        }
        if (way_ == Way::never_reveal) {
            const std::string hello = encode_message(Json{{"t", "hello"}, {"v", PROTOCOL_VERSION}, {"mode", "pair"},
                                                          {"device_id", new_device_id()}, {"device_name", "Squatter"},
                                                          {"dh_commit", std::string(64, 'a')}});
            send_frame(fd, hello);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds_[i] = fd;
        ++connects_;
    }

    void run() {
        // A frame far longer than the bytes that ever come.
        const std::string frame = std::string("\0\0\x3f\xff", 4) + std::string(0x3fff, ' ');
        std::size_t sent = 0;
        std::vector<pollfd> polled(fds_.size());
        while (!stop_) {
            for (std::size_t i = 0; i < fds_.size(); ++i)
                if (fds_[i] < 0) open(i);
            if (way_ == Way::trickle) {
                for (int fd : fds_)
                    if (fd >= 0) ::send(fd, &frame[sent % frame.size()], 1, MSG_NOSIGNAL);
                ++sent;
            }
            for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = pollfd{fds_[i], POLLIN, 0};
            ::poll(polled.data(), polled.size(), 50);
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // "pair_wait": kept
                ::close(fds_[i]);
                fds_[i] = -1;
            }
        }
    }

    int port_;
    std::vector<std::string> from_;
    Way way_;
    std::vector<int> fds_;
    std::atomic<std::size_t> connects_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(LinkLockout, SlowSendersThatReconnectNeverKeepADeckOut) {
    test::TempDir pc_dir, deck_dir;
    // Squatters that never finish would give way by themselves after these: far longer than
    // the waits below, so a Deck that gets in shows the server made room for it.
    CompanionServerOptions options = test::loopback_server_options();
    options.handshake_timeout_seconds = 120.0;
    options.reveal_timeout_seconds = 120.0;
    test::DeckLinkRig link(pc_dir.path(), options);
    CompanionServer& server = link.server;
    server.start();
    const auto deck_options = [&] { return link.deck_options(); };
    {
        CompanionClient deck(deck_dir.path(), deck_options());
        deck.request_pairing();
        ASSERT_TRUE(eventually([&] { return deck.connected(); }));
    }

    using Way = Squatters::Way;
    const std::vector<std::string> other = {"127.0.0.2"};
    // Enough of them to fill every slot, so the Deck's connection makes one give way.
    const std::vector<std::string> many = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    const struct {
        std::size_t count;
        const std::vector<std::string>& from;
        Way way;
    } rows[] = {
        {8, other, Way::trickle},      {32, other, Way::trickle}, {64, other, Way::trickle},
        {8, other, Way::never_reveal}, {64, many, Way::stall},    {64, many, Way::never_reveal},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.count) + " from " + std::to_string(row.from.size()) + " addresses, way " +
                     std::to_string(static_cast<int>(row.way)));
        // The last row's squatters hung up in mid-frame: a problem, but theirs, not this row's.
        ASSERT_TRUE(eventually([&] { return server.handshakes_in_progress() == 0; }));
        server.set_last_error(std::nullopt);
        Squatters squat(server.tcp_port(), row.count, row.from, row.way);
        const std::size_t fill = std::min(MAX_HANDSHAKES, MAX_HANDSHAKES_PER_ADDRESS * row.from.size());
        ASSERT_TRUE(eventually([&] { return server.handshakes_in_progress() == fill && squat.connects() > row.count; }));
        EXPECT_LE(server.handshakes_in_progress(), MAX_HANDSHAKES);

        CompanionClient deck(deck_dir.path(), deck_options());
        ASSERT_TRUE(eventually([&] { return deck.connected(); }, 30.0)) << "the paired Deck resumed";
        EXPECT_TRUE(eventually([&] { return server.connection() != nullptr; }));

        test::TempDir new_dir;
        CompanionClient newcomer(new_dir.path(), deck_options());
        newcomer.request_pairing();
        EXPECT_TRUE(eventually([&] { return newcomer.connected(); }, 30.0)) << "a new Deck paired";
        // The squatters are still at it, and hold no more than their share.
        EXPECT_GT(squat.connects(), row.count);
        EXPECT_LE(server.handshakes_in_progress(), MAX_HANDSHAKES);
        // Giving way is the server's own doing, not a problem to show.
        EXPECT_NE(server.last_error(), "Link: connection closed");
    }
    server.stop();
}

}  // namespace
}  // namespace nim
