#pragma once
// The one way this system talks over the network: IPv4 TCP and UDP sockets, waits with a
// deadline, and the system's error texts. One body per system (BSD sockets here, Winsock2
// on Windows); callers never see either system's calls or types.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace nim {

// The system's socket id: a descriptor here, a SOCKET (an unsigned pointer-sized value) on
// Windows.
#ifdef _WIN32
using socket_id = std::uintptr_t;
inline constexpr socket_id NO_SOCKET = ~socket_id(0);
#else
using socket_id = int;
inline constexpr socket_id NO_SOCKET = -1;
#endif

// The system's own error code of the last failed socket call on this thread (errno here,
// WSAGetLastError on Windows), and what kind it is.
int last_socket_error();
bool socket_error_is_timeout(int error);      // a time-out or a would-block
bool socket_error_is_interrupted(int error);  // a signal cut the call short
// The system's text for an error code (strerror / FormatMessage).
std::string socket_error_text(int error);
// A std::system_error of the system category, as every failure of this layer throws.
[[noreturn]] void throw_socket_error(int error, const std::string& what = {});

// An IPv4 address and port; the address in network byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    int port = 0;
};
// A dotted-quad address and a port; none when host is no IPv4 address or port is outside 0..65535.
std::optional<Ipv4Endpoint> ipv4_endpoint(const std::string& host, int port);
inline Ipv4Endpoint loopback_endpoint(int port) { return *ipv4_endpoint("127.0.0.1", port); }
// The dotted-quad form of the address alone.
std::string address_text(const Ipv4Endpoint& endpoint);

// An owned socket, closed once by its last owner (move-only).
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(socket_id id) : id_(id) {}
    SocketHandle(SocketHandle&& other) noexcept : id_(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { reset(); }

    socket_id get() const { return id_; }
    explicit operator bool() const { return id_ != NO_SOCKET; }
    socket_id release() {
        const socket_id id = id_;
        id_ = NO_SOCKET;
        return id;
    }
    void reset(socket_id id = NO_SOCKET);

private:
    socket_id id_ = NO_SOCKET;
};

// Closes a socket id not held by a SocketHandle; NO_SOCKET is ignored.
void close_socket(socket_id id);
// Ends both directions, waking any thread blocked on the socket; never fails.
void shutdown_socket(socket_id id);
// Ends sending alone: the peer reads the end of the stream, and this end still receives.
// False with the system's code in error on failure.
bool shutdown_sending(socket_id id, int& error);

// ---- TCP ----

struct ListenOptions {
    int backlog = -1;            // -1: the system's largest (SOMAXCONN)
    bool reuse_address = true;   // a restarted listener rebinds at once past TIME_WAIT
    bool non_blocking = false;   // accept_connection waits by its own deadline either way
};
// A listening socket bound to the endpoint (port 0: one the system picks). Throws
// std::system_error.
SocketHandle tcp_listen(const Ipv4Endpoint& at, const ListenOptions& options = {});

enum class AcceptStatus { accepted, timed_out, interrupted, failed };
struct Accepted {
    AcceptStatus status = AcceptStatus::failed;
    SocketHandle socket;     // blocking, whatever the listener is
    Ipv4Endpoint peer;
    int error = 0;           // the system's code when failed
};
// Waits up to wait_seconds (negative: without limit) for a connection and takes it.
Accepted accept_connection(socket_id listener, double wait_seconds);

// A connection to the endpoint made within wait_seconds, left blocking; ETIMEDOUT (or
// WSAETIMEDOUT) in error when the peer never answers. From the local address given, else
// one the system picks. Empty with error set on failure.
SocketHandle tcp_connect(const Ipv4Endpoint& to, double wait_seconds, int& error,
                         const std::optional<Ipv4Endpoint>& from = std::nullopt);

// The socket's own port; throws std::system_error.
int local_port(socket_id id);
// The connected peer's dotted-quad address; "" when unknown.
std::string peer_address(socket_id id);
void set_no_delay(socket_id id);
// The receive and send time-outs of blocking calls; 0 or less waits without limit.
void set_io_timeout(socket_id id, double seconds);
void set_receive_timeout(socket_id id, double seconds);
// The receive time-out in seconds; 0 when calls wait without limit.
double receive_timeout(socket_id id);
// Switches a socket between blocking and non-blocking calls; false on failure.
bool set_non_blocking(socket_id id, bool non_blocking);

// Bytes moved, 0 when the peer has ended the stream (receive), or -1 with the system's
// code in error. A send to a closed peer fails with an error, never with a signal.
std::ptrdiff_t socket_recv(socket_id id, char* out, std::size_t size, int& error);
std::ptrdiff_t socket_send(socket_id id, const char* data, std::size_t size, int& error);

// ---- UDP ----

struct UdpOptions {
    bool reuse_address = false;
    bool broadcast = false;
    int receive_buffer_bytes = 0;  // 0: the system's default
};
// A datagram socket bound to the endpoint (port 0: one the system picks). Throws
// std::system_error.
SocketHandle udp_bind(const Ipv4Endpoint& at, const UdpOptions& options = {});
// Bytes sent or -1 with the system's code in error.
std::ptrdiff_t send_to(socket_id id, std::string_view data, const Ipv4Endpoint& to, int& error);
// Bytes of one datagram (cut to size) or -1 with the system's code in error.
std::ptrdiff_t recv_from(socket_id id, char* out, std::size_t size, Ipv4Endpoint& from, int& error);

// ---- waiting ----

struct PollItem {
    socket_id id = NO_SOCKET;
    bool want_read = false;
    bool want_write = false;
    // Set by poll_sockets.
    bool readable = false;   // data, a connection to accept or the peer's end
    bool writable = false;
    bool failed = false;     // an error or hang-up on the socket, or no such socket
};
// Waits until one item is ready or wait_seconds pass (negative: without limit); a signal
// does not end the wait early. The number of ready items, 0 on time-out, -1 with the
// system's code in error.
int poll_sockets(std::span<PollItem> items, double wait_seconds, int& error);
// One socket: true when it is ready (or failed) within wait_seconds.
inline bool wait_readable(socket_id id, double wait_seconds) {
    PollItem item{.id = id, .want_read = true};
    int error = 0;
    return poll_sockets(std::span(&item, 1), wait_seconds, error) > 0;
}
inline bool wait_writable(socket_id id, double wait_seconds) {
    PollItem item{.id = id, .want_write = true};
    int error = 0;
    return poll_sockets(std::span(&item, 1), wait_seconds, error) > 0;
}

// ---- the machine ----

// This machine's host name as UTF-8; "" when the system gives none.
std::string local_host_name();

}  // namespace nim
