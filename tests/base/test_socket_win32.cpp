// The Winsock body of the socket layer on 127.0.0.1: Winsock started by the first call,
// connects that end with the system's reason, waits that end at their deadline, and a
// connection taken from a non-blocking listener that still blocks.
#include "nim_socket.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>

namespace nim {
namespace {

TEST(SocketLayerWin, ConnectsAcceptsAndSeesThePeerLeave) {
    SocketHandle listener = tcp_listen(loopback_endpoint(0), ListenOptions{.non_blocking = true});
    const int port = local_port(listener.get());
    ASSERT_GT(port, 0);
    EXPECT_EQ(accept_connection(listener.get(), 0.0).status, AcceptStatus::timed_out);

    int error = 0;
    SocketHandle client = tcp_connect(loopback_endpoint(port), 10.0, error);
    ASSERT_TRUE(client) << socket_error_text(error);
    Accepted taken = accept_connection(listener.get(), 10.0);
    ASSERT_EQ(taken.status, AcceptStatus::accepted) << socket_error_text(taken.error);
    EXPECT_EQ(peer_address(taken.socket.get()), "127.0.0.1");

    // Blocking despite its listener: a receive with a time-out waits, then times out.
    set_io_timeout(taken.socket.get(), 0.2);
    EXPECT_NEAR(receive_timeout(taken.socket.get()), 0.2, 0.01);
    char buf[8];
    EXPECT_EQ(socket_recv(taken.socket.get(), buf, sizeof buf, error), -1);
    EXPECT_TRUE(socket_error_is_timeout(error)) << socket_error_text(error);
    EXPECT_NE(error, WSAEWOULDBLOCK) << "the accepted socket did not block";

    ASSERT_EQ(socket_send(client.get(), "half", 4, error), 4);
    client.reset();
    ASSERT_TRUE(wait_readable(taken.socket.get(), 10.0));
    EXPECT_EQ(socket_recv(taken.socket.get(), buf, sizeof buf, error), 4);
    EXPECT_EQ(socket_recv(taken.socket.get(), buf, sizeof buf, error), 0);
}

TEST(SocketLayerWin, ARefusedConnectAndAQuietPollEndWithTheirReason) {
    std::optional<int> closed_port;
    {
        SocketHandle s = tcp_listen(loopback_endpoint(0));
        closed_port = local_port(s.get());
    }
    int error = 0;
    EXPECT_FALSE(tcp_connect(loopback_endpoint(*closed_port), 10.0, error));
    EXPECT_TRUE(error == WSAECONNREFUSED || error == WSAETIMEDOUT) << error << " " << socket_error_text(error);
    EXPECT_FALSE(socket_error_text(error).empty());

    SocketHandle quiet = udp_bind(loopback_endpoint(0), UdpOptions{.reuse_address = true, .broadcast = true,
                                                                   .receive_buffer_bytes = 8192});
    SocketHandle busy = udp_bind(loopback_endpoint(0));
    PollItem items[2] = {{.id = quiet.get(), .want_read = true}, {.id = busy.get(), .want_read = true}};
    EXPECT_EQ(poll_sockets(items, 0.05, error), 0);
    ASSERT_EQ(send_to(quiet.get(), "question", loopback_endpoint(local_port(busy.get())), error), 8)
        << socket_error_text(error);
    EXPECT_EQ(poll_sockets(items, 10.0, error), 1);
    EXPECT_TRUE(items[1].readable);
    char cut[4];
    Ipv4Endpoint from;
    EXPECT_EQ(recv_from(busy.get(), cut, sizeof cut, from, error), 4) << "a long datagram arrives cut";
    EXPECT_EQ(from.port, local_port(quiet.get()));
    EXPECT_FALSE(local_host_name().empty());
}

}  // namespace
}  // namespace nim
