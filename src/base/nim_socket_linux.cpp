// Sockets through the BSD calls. Every socket is made close-on-exec, so a program started
// meanwhile holds none of ours open.
#include "nim_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <vector>

namespace nim {

namespace {

// The address goes over unchanged because Ipv4Endpoint keeps it in network byte order; only the
// port is swapped. The port should be in 0 to 65535, as ipv4_endpoint ensures, since the cast
// would turn 65536 into 0.
sockaddr_in to_sockaddr(const Ipv4Endpoint& e) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(e.port));
    addr.sin_addr.s_addr = e.address;
    return addr;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& addr) {
    return Ipv4Endpoint{addr.sin_addr.s_addr, ntohs(addr.sin_port)};
}

// Splits the time into whole seconds and microseconds: 2.5 becomes 2 s and 500000 us. Zero or less
// gives an all-zero timeval, which the socket time-out options take as no limit.
timeval to_timeval(double seconds) {
    timeval tv{};
    if (seconds > 0) {
        tv.tv_sec = static_cast<time_t>(seconds);
        tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    }
    return tv;
}

// The close-on-exec flag goes in with the creating call, so no other thread can start a program
// between the two. Callers may add SOCK_NONBLOCK to the type in the same way.
SocketHandle new_socket(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_socket_error(errno);
    return SocketHandle(fd);
}

void bind_to(socket_id fd, const Ipv4Endpoint& at) {
    const sockaddr_in addr = to_sockaddr(at);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_socket_error(errno);
}

// The result is not looked at: if the system refuses the option, the socket goes on without it.
void set_flag(socket_id fd, int level, int option) {
    const int one = 1;
    ::setsockopt(fd, level, option, &one, sizeof one);
}

using steady = std::chrono::steady_clock;

}  // namespace

int last_socket_error() { return errno; }

// A blocking socket whose time limit ran out and a non-blocking one with nothing ready both give
// this code, so the caller must know which kind it holds.
bool socket_error_is_timeout(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool socket_error_is_interrupted(int error) { return error == EINTR; }

std::string socket_error_text(int error) { return std::system_category().message(error); }

void throw_socket_error(int error, const std::string& what) {
    throw std::system_error(error, std::system_category(), what);
}

// Takes a dotted address only; a host name is not looked up and gives nullopt. Port 0 passes, and
// binding to it lets the system choose a port, which local_port then tells.
std::optional<Ipv4Endpoint> ipv4_endpoint(const std::string& host, int port) {
    if (port < 0 || port > 65535) return std::nullopt;
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    return Ipv4Endpoint{a.s_addr, port};
}

std::string address_text(const Ipv4Endpoint& endpoint) {
    in_addr a{};
    a.s_addr = endpoint.address;
    char buf[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// The old socket is closed before the new id is stored, so the id passed in must not be the one
// already held.
void SocketHandle::reset(socket_id id) {
    if (id_ != NO_SOCKET) ::close(id_);
    id_ = id;
}

void close_socket(socket_id id) {
    if (id != NO_SOCKET) ::close(id);
}

// Ends both directions but keeps the descriptor, which still has to be closed. A thread blocked in
// a read on the socket wakes and sees the end of the stream.
void shutdown_socket(socket_id id) { ::shutdown(id, SHUT_RDWR); }

// The peer reads the end of the stream after the data already sent, while this side can go on
// receiving. The error is written only on failure.
bool shutdown_sending(socket_id id, int& error) {
    if (::shutdown(id, SHUT_WR) == 0) return true;
    error = errno;
    return false;
}

// ---- TCP ----

SocketHandle tcp_listen(const Ipv4Endpoint& at, const ListenOptions& options) {
    SocketHandle s = new_socket(SOCK_STREAM | (options.non_blocking ? SOCK_NONBLOCK : 0));
    // This has to come before the bind to count. It lets a restarted server take its port again
    // while old connections are still in TIME_WAIT.
    if (options.reuse_address) set_flag(s.get(), SOL_SOCKET, SO_REUSEADDR);
    bind_to(s.get(), at);
    if (::listen(s.get(), options.backlog < 0 ? SOMAXCONN : options.backlog) != 0) throw_socket_error(errno);
    return s;
}

// The wait is done by poll_sockets, so the limit holds whether or not the listener blocks. If the
// wait itself fails, the status stays as Accepted starts out and the error holds the code.
Accepted accept_connection(socket_id listener, double wait_seconds) {
    Accepted out;
    PollItem item{.id = listener, .want_read = true};
    const int r = poll_sockets(std::span(&item, 1), wait_seconds, out.error);
    if (r == 0) {
        out.status = AcceptStatus::timed_out;
        return out;
    }
    if (r < 0) return out;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Without SOCK_NONBLOCK the new socket blocks, whatever the listener does.
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        // Gone between the wait and the take, or cut short: nothing wrong with the listener.
        if (out.error == EAGAIN || out.error == EWOULDBLOCK || out.error == EINTR || out.error == ECONNABORTED)
            out.status = AcceptStatus::interrupted;
        return out;
    }
    out.socket = SocketHandle(fd);
    out.peer = from_sockaddr(from);
    out.status = AcceptStatus::accepted;
    return out;
}

// The socket starts non-blocking so that connect returns at once and poll_sockets can limit the
// wait; it is made blocking again before it is handed out. Failures come back as an empty handle
// and a code, not as an exception, which is why new_socket and bind_to are not used here.
SocketHandle tcp_connect(const Ipv4Endpoint& to, double wait_seconds, int& error, const std::optional<Ipv4Endpoint>& from) {
    error = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return {};
    }
    SocketHandle s(fd);
    if (from) {
        const sockaddr_in me = to_sockaddr(*from);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) {
            error = errno;
            return {};
        }
    }
    const sockaddr_in addr = to_sockaddr(to);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            return {};
        }
        PollItem item{.id = fd, .want_write = true};
        const int r = poll_sockets(std::span(&item, 1), wait_seconds, error);
        // A wait that ran out has no error of its own, and may have left EINTR here, so the caller
        // is given ETIMEDOUT.
        if (r == 0) error = ETIMEDOUT;
        if (r <= 0) return {};
        int err = 0;
        socklen_t len = sizeof err;
        // Becoming writable says only that the attempt is over. SO_ERROR says how it ended: 0 for
        // connected, ECONNREFUSED for a refusal.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            error = err;
            return {};
        }
    }
    if (!set_non_blocking(fd, false)) {
        error = errno;
        return {};
    }
    return s;
}

int local_port(socket_id id) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(id, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_socket_error(errno);
    return ntohs(addr.sin_port);
}

// Gives an empty string, with no error, when the socket is not connected or its peer is not IPv4.
std::string peer_address(socket_id id) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(id, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return {};
    return address_text(from_sockaddr(addr));
}

// Small writes then leave at once, not held back until earlier data is acknowledged.
void set_no_delay(socket_id id) { set_flag(id, IPPROTO_TCP, TCP_NODELAY); }

// Limits reads only. A read that runs out of time fails with a code that socket_error_is_timeout
// accepts.
void set_receive_timeout(socket_id id, double seconds) {
    const timeval tv = to_timeval(seconds);
    ::setsockopt(id, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void set_io_timeout(socket_id id, double seconds) {
    const timeval tv = to_timeval(seconds);
    ::setsockopt(id, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(id, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Undoes to_timeval: 2 s and 500000 us read back as 2.5. A result of 0.0 means either no limit or
// that the option could not be read.
double receive_timeout(socket_id id) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(id, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0.0;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Changes the one bit and keeps the other status flags. On failure errno is still that of the
// failed call, and tcp_connect reads it.
bool set_non_blocking(socket_id id, bool non_blocking) {
    const int flags = ::fcntl(id, F_GETFL);
    if (flags < 0) return false;
    const int want = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return want == flags || ::fcntl(id, F_SETFL, want) == 0;
}

// For a stream, 0 with a non-zero size means the peer has finished sending. The error is written
// only when the result is -1.
std::ptrdiff_t socket_recv(socket_id id, char* out, std::size_t size, int& error) {
    const ssize_t r = ::recv(id, out, size, 0);
    if (r < 0) error = errno;
    return r;
}

std::ptrdiff_t socket_send(socket_id id, const char* data, std::size_t size, int& error) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; this way it is an EPIPE error. Fewer bytes than asked may be
    // taken, and the caller sends the rest.
    const ssize_t r = ::send(id, data, size, MSG_NOSIGNAL);
    if (r < 0) error = errno;
    return r;
}

// ---- UDP ----

SocketHandle udp_bind(const Ipv4Endpoint& at, const UdpOptions& options) {
    SocketHandle s = new_socket(SOCK_DGRAM);
    if (options.reuse_address) set_flag(s.get(), SOL_SOCKET, SO_REUSEADDR);
    if (options.broadcast) set_flag(s.get(), SOL_SOCKET, SO_BROADCAST);
    if (options.receive_buffer_bytes > 0)
        ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &options.receive_buffer_bytes, sizeof options.receive_buffer_bytes);
    bind_to(s.get(), at);
    return s;
}

std::ptrdiff_t send_to(socket_id id, std::string_view data, const Ipv4Endpoint& to, int& error) {
    const sockaddr_in addr = to_sockaddr(to);
    const ssize_t r =
        ::sendto(id, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (r < 0) error = errno;
    return r;
}

// A datagram longer than the buffer is cut and its rest lost. Here 0 can be an empty datagram, not
// an end, and the sender is written only on success.
std::ptrdiff_t recv_from(socket_id id, char* out, std::size_t size, Ipv4Endpoint& from, int& error) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const ssize_t r = ::recvfrom(id, out, size, 0, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r < 0) error = errno;
    else from = from_sockaddr(addr);
    return r;
}

// ---- waiting ----

int poll_sockets(std::span<PollItem> items, double wait_seconds, int& error) {
    std::vector<pollfd> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = items[i].id;
        // Errors and hang-ups are reported without being asked for, so an item that wants nothing
        // can still come back failed.
        fds[i].events = static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
    }
    // A negative, infinite or NaN wait has no limit. Otherwise the deadline is fixed once, so
    // signals cannot stretch the wait: interrupted 3 s into 5, it goes on for 2.
    const bool limited = wait_seconds >= 0 && std::isfinite(wait_seconds);
    const auto deadline =
        limited ? steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(wait_seconds))
                : steady::time_point::max();
    for (;;) {
        int ms = -1;
        if (limited) {
            // Rounded up so the wait does not end early: 0.4 ms left becomes 1, not 0. A deadline
            // already past gives 0, a single look.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        const int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
        if (r < 0 && errno == EINTR && (!limited || steady::now() < deadline)) continue;
        // Both results from here leave the items' flags as they were before the call.
        if (r < 0) {
            error = errno;
            // A signal at the very end of the wait is a time-out, not a failure.
            return error == EINTR ? 0 : -1;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            // A hang-up counts as readable as well as failed, so that a reader goes on to read and
            // meets the end of the stream.
            items[i].readable = (fds[i].revents & (POLLIN | POLLHUP)) != 0;
            items[i].writable = (fds[i].revents & POLLOUT) != 0;
            items[i].failed = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        }
        // Counts the sockets with something to report, not the events; 0 means the time ran out,
        // with the flags all cleared.
        return r;
    }
}

// ---- the machine ----

std::string local_host_name() {
    char buf[256] = {};
    // The last byte is held back so that the text stays terminated even if a long name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace nim
