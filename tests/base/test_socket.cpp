// The socket layer over real sockets on 127.0.0.1: the deadlines that keep a silent peer
// from holding a caller, waits that survive signals, and peers that leave half-way.
#include "nim_socket.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#endif

namespace nim {
namespace {

// The system's codes for the failures these tests bring about.
#ifdef _WIN32
constexpr int TIMED_OUT = WSAETIMEDOUT, REFUSED = WSAECONNREFUSED, PEER_GONE = WSAECONNABORTED, RESET = WSAECONNRESET;
#else
constexpr int TIMED_OUT = ETIMEDOUT, REFUSED = ECONNREFUSED, PEER_GONE = EPIPE, RESET = ECONNRESET;

std::atomic<int> socket_test_signals{0};

extern "C" void count_socket_test_signal(int) { socket_test_signals.fetch_add(1); }
#endif

SocketHandle connect_now(int port) {
    int error = 0;
    SocketHandle s = tcp_connect(loopback_endpoint(port), 10.0, error);
    EXPECT_TRUE(s) << socket_error_text(error);
    return s;
}

TEST(SocketLayer, Ipv4EndpointsTakeOnlyDottedQuadsAndRealPorts) {
    struct Case {
        const char* host;
        int port;
        bool ok;
    };
    for (const Case& c : {Case{"127.0.0.1", 47800, true}, Case{"0.0.0.0", 0, true}, Case{"255.255.255.255", 65535, true},
                          Case{"127.0.0.1", 65536, false}, Case{"127.0.0.1", -1, false}, Case{"localhost", 1, false},
                          Case{"", 1, false}, Case{"1.2.3", 1, false}, Case{"1.2.3.4 ", 1, false},
                          Case{"::1", 1, false}}) {
        const auto e = ipv4_endpoint(c.host, c.port);
        EXPECT_EQ(e.has_value(), c.ok) << c.host << ":" << c.port;
        if (e) {
            EXPECT_EQ(address_text(*e), c.host);
        }
    }
}

TEST(SocketLayer, ConnectGivesUpAtItsDeadlineOnAListenerThatNeverAnswers) {
    // A listener whose queue is full drops further connection requests unanswered: the
    // connect must end at its deadline rather than wait for the system's minutes.
    SocketHandle listener = tcp_listen(loopback_endpoint(0), ListenOptions{.backlog = 0});
    const int port = local_port(listener.get());
    std::vector<SocketHandle> queued;
    int error = 0;
    for (int i = 0; i < 16; ++i) {
        SocketHandle s = tcp_connect(loopback_endpoint(port), 0.5, error);
        if (!s) break;
        queued.push_back(std::move(s));
    }
    ASSERT_FALSE(queued.empty()) << "the first connection fills the queue";
    ASSERT_LT(queued.size(), 16u) << "no connection was ever left unanswered";
    EXPECT_EQ(error, TIMED_OUT) << socket_error_text(error);
}

TEST(SocketLayer, ConnectToAClosedPortFailsWithTheSystemsReason) {
    const int port = test::free_tcp_port();
    int error = 0;
    EXPECT_FALSE(tcp_connect(loopback_endpoint(port), 10.0, error));
    EXPECT_EQ(error, REFUSED) << socket_error_text(error);
    EXPECT_FALSE(socket_error_text(error).empty());
}

TEST(SocketLayer, PollWaitsForTheReadyOneAndEndsAtItsDeadline) {
    SocketHandle quiet = udp_bind(loopback_endpoint(0));
    SocketHandle busy = udp_bind(loopback_endpoint(0));
    int error = 0;
    PollItem items[2] = {{.id = quiet.get(), .want_read = true}, {.id = busy.get(), .want_read = true}};
    EXPECT_EQ(poll_sockets(items, 0.05, error), 0);
    EXPECT_FALSE(items[0].readable || items[1].readable);
    EXPECT_FALSE(wait_readable(quiet.get(), 0.0));

    SocketHandle sender = udp_bind(loopback_endpoint(0));
    ASSERT_EQ(send_to(sender.get(), "ping", loopback_endpoint(local_port(busy.get())), error), 4);
    EXPECT_EQ(poll_sockets(items, 10.0, error), 1);
    EXPECT_FALSE(items[0].readable);
    EXPECT_TRUE(items[1].readable);
    EXPECT_FALSE(items[1].failed);
}

TEST(SocketLayer, APollWithoutLimitOutlastsSignals) {
#ifdef _WIN32
    GTEST_SKIP() << "signals to a thread: Windows has none";
#else
    struct sigaction action{}, old{};
    action.sa_handler = count_socket_test_signal;  // no SA_RESTART: the wait sees EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    SocketHandle waiting = udp_bind(loopback_endpoint(0));
    std::atomic<bool> entered{false};
    std::atomic<int> result{-2};
    std::atomic<bool> readable{false};
    socket_test_signals = 0;
    std::thread poller([&] {
        PollItem item{.id = waiting.get(), .want_read = true};
        int error = 0;
        entered = true;
        result = poll_sockets(std::span(&item, 1), -1.0, error);
        readable = item.readable;
    });
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    const pthread_t target = poller.native_handle();
    EXPECT_TRUE(test::eventually([&] {
        ::pthread_kill(target, SIGUSR1);
        return socket_test_signals.load() >= 20;
    }));
    EXPECT_EQ(result.load(), -2) << "a signal ended the wait";

    int error = 0;
    SocketHandle sender = udp_bind(loopback_endpoint(0));
    send_to(sender.get(), "x", loopback_endpoint(local_port(waiting.get())), error);
    poller.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(readable.load());
    ::sigaction(SIGUSR1, &old, nullptr);
#endif
}

TEST(SocketLayer, APeerLeavingHalfWayIsAnEndThenAnErrorNeverASignal) {
    SocketHandle listener = tcp_listen(loopback_endpoint(0), ListenOptions{.non_blocking = true});
    EXPECT_EQ(accept_connection(listener.get(), 0.0).status, AcceptStatus::timed_out);

    SocketHandle client = connect_now(local_port(listener.get()));
    Accepted taken = accept_connection(listener.get(), 10.0);
    ASSERT_EQ(taken.status, AcceptStatus::accepted);
    EXPECT_EQ(address_text(taken.peer), "127.0.0.1");
    EXPECT_EQ(peer_address(taken.socket.get()), "127.0.0.1");
    // Taken from a non-blocking listener, the connection still blocks: the link's reads
    // count on their time-outs, not on a would-block at once. (Windows cannot be asked;
    // its own tests see a receive wait out its time-out instead.)
#ifndef _WIN32
    EXPECT_EQ(::fcntl(taken.socket.get(), F_GETFL) & O_NONBLOCK, 0);
#endif

    int error = 0;
    ASSERT_EQ(socket_send(client.get(), "half", 4, error), 4);
    client.reset();  // gone with part of a message said

    char buf[16];
    ASSERT_TRUE(wait_readable(taken.socket.get(), 10.0));
    EXPECT_EQ(socket_recv(taken.socket.get(), buf, sizeof buf, error), 4);
    EXPECT_EQ(socket_recv(taken.socket.get(), buf, sizeof buf, error), 0) << "the end of the stream";

    // Writing to the departed peer fails with an error code; a signal would end this test.
    std::ptrdiff_t sent = 0;
    EXPECT_TRUE(test::eventually([&] {
        sent = socket_send(taken.socket.get(), "more", 4, error);
        return sent < 0;
    }));
    EXPECT_TRUE(error == PEER_GONE || error == RESET) << socket_error_text(error);
}

TEST(SocketLayer, ReceiveTimeoutsRoundTripAndEndABlockedReceive) {
    SocketHandle listener = tcp_listen(loopback_endpoint(0));
    SocketHandle client = connect_now(local_port(listener.get()));
    EXPECT_EQ(receive_timeout(client.get()), 0.0);
    set_io_timeout(client.get(), 0.25);
    EXPECT_NEAR(receive_timeout(client.get()), 0.25, 0.01);
    char buf[4];
    int error = 0;
    EXPECT_EQ(socket_recv(client.get(), buf, sizeof buf, error), -1);
    EXPECT_TRUE(socket_error_is_timeout(error)) << socket_error_text(error);
    set_io_timeout(client.get(), 0.0);
    EXPECT_EQ(receive_timeout(client.get()), 0.0);
}

TEST(SocketLayer, DatagramsCarryTheirSenderAndArriveCutToTheBuffer) {
    SocketHandle a = udp_bind(loopback_endpoint(0), UdpOptions{.reuse_address = true, .broadcast = true,
                                                               .receive_buffer_bytes = 8192});
    SocketHandle b = udp_bind(loopback_endpoint(0));
    int error = 0;
    ASSERT_EQ(send_to(b.get(), "question", loopback_endpoint(local_port(a.get())), error), 8);
    char buf[4];
    Ipv4Endpoint from;
    ASSERT_TRUE(wait_readable(a.get(), 10.0));
    EXPECT_EQ(recv_from(a.get(), buf, sizeof buf, from, error), 4);
    EXPECT_EQ(std::string_view(buf, 4), "ques");
    EXPECT_EQ(from.port, local_port(b.get()));
    ASSERT_EQ(send_to(a.get(), "answer", from, error), 6);
    char reply[16];
    ASSERT_TRUE(wait_readable(b.get(), 10.0));
    EXPECT_EQ(recv_from(b.get(), reply, sizeof reply, from, error), 6);
}

TEST(SocketLayer, AHandleClosesOnceAndMovesItsSocket) {
    SocketHandle a = udp_bind(loopback_endpoint(0));
    const socket_id id = a.get();
    SocketHandle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), id);
    b = SocketHandle();
#ifdef _WIN32
    int type = 0;
    int size = sizeof type;
    EXPECT_NE(::getsockopt(static_cast<SOCKET>(id), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size), 0)
        << "closed with its last owner";
#else
    EXPECT_EQ(::fcntl(id, F_GETFD), -1) << "closed with its last owner";
#endif
    EXPECT_FALSE(local_host_name().empty());
}

}  // namespace
}  // namespace nim
