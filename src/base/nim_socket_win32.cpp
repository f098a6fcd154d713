// Sockets through Winsock2. Winsock is started once, before the first socket, and left up
// for the process's life. Sockets are made without inheritance, so a program started
// meanwhile holds none of ours open.
#include "nim_socket.hpp"

#include "nim_utf8.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace nim {

namespace {

void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        const int r = WSAStartup(MAKEWORD(2, 2), &data);
        if (r != 0) throw_socket_error(r, "WSAStartup failed");
    });
}

sockaddr_in to_sockaddr(const Ipv4Endpoint& e) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(e.port));
    addr.sin_addr.s_addr = e.address;
    return addr;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& addr) {
    return Ipv4Endpoint{addr.sin_addr.s_addr, ntohs(addr.sin_port)};
}

DWORD to_millis(double seconds) {
    if (seconds <= 0) return 0;
    // Winsock's 0 waits without limit, so the shortest real wait is one millisecond.
    return static_cast<DWORD>(std::clamp(std::ceil(seconds * 1000.0), 1.0, 4294967294.0));
}

SocketHandle new_socket(int type, int protocol) {
    start_winsock();
    const SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw_socket_error(WSAGetLastError());
    return SocketHandle(static_cast<socket_id>(s));
}

SOCKET raw(socket_id id) { return static_cast<SOCKET>(id); }

void bind_to(socket_id id, const Ipv4Endpoint& at) {
    const sockaddr_in addr = to_sockaddr(at);
    if (::bind(raw(id), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_socket_error(WSAGetLastError());
}

void set_flag(socket_id id, int level, int option) {
    const BOOL one = TRUE;
    ::setsockopt(raw(id), level, option, reinterpret_cast<const char*>(&one), sizeof one);
}

int clamp_size(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

using steady = std::chrono::steady_clock;

// Sockets shut down here and not yet closed. Winsock's shutdown wakes no thread of this
// process that waits on the socket (WSAPoll, a blocking recv), as the BSD sockets' does, so
// the layer keeps the fact itself: a wait or a read on such a socket ends at once, as the
// peer's end of the stream.
class ShutSockets {
public:
    void add(socket_id id) {
        std::lock_guard lock(mutex_);
        ids_.insert(id);
    }
    void remove(socket_id id) {
        std::lock_guard lock(mutex_);
        ids_.erase(id);
    }
    bool contains(socket_id id) const {
        std::lock_guard lock(mutex_);
        return ids_.count(id) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_set<socket_id> ids_;
};

ShutSockets& shut_sockets() {
    static ShutSockets* shut = new ShutSockets;  // never destroyed: sockets may close during exit
    return *shut;
}

// A waiting thread looks at the shut sockets at least this often (a shutdown that comes
// between its look and its wait cancels nothing yet).
constexpr INT POLL_SLICE_MS = 100;

}  // namespace

int last_socket_error() { return WSAGetLastError(); }

bool socket_error_is_timeout(int error) { return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK; }

bool socket_error_is_interrupted(int error) { return error == WSAEINTR; }

std::string socket_error_text(int error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text) out = from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "error " + std::to_string(error) : out;
}

void throw_socket_error(int error, const std::string& what) {
    throw std::system_error(error, std::system_category(), what);
}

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

void SocketHandle::reset(socket_id id) {
    close_socket(id_);
    id_ = id;
}

void close_socket(socket_id id) {
    if (id == NO_SOCKET) return;
    // Forgotten first: the system may give the same id to the next socket.
    shut_sockets().remove(id);
    ::closesocket(raw(id));
}

void shutdown_socket(socket_id id) {
    if (id == NO_SOCKET) return;
    shut_sockets().add(id);
    ::shutdown(raw(id), SD_BOTH);
    // Ends what this process's threads wait for on it now; later waits see it shut.
    CancelIoEx(reinterpret_cast<HANDLE>(raw(id)), nullptr);
}

bool shutdown_sending(socket_id id, int& error) {
    if (::shutdown(raw(id), SD_SEND) == 0) return true;
    error = WSAGetLastError();
    return false;
}

// ---- TCP ----

SocketHandle tcp_listen(const Ipv4Endpoint& at, const ListenOptions& options) {
    SocketHandle s = new_socket(SOCK_STREAM, IPPROTO_TCP);
    // Windows' SO_REUSEADDR lets a second listener take a port that is in use; what this
    // system wants (a restart past TIME_WAIT) is Windows' default, and the port stays ours.
    set_flag(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
    if (options.non_blocking && !set_non_blocking(s.get(), true)) throw_socket_error(WSAGetLastError());
    bind_to(s.get(), at);
    if (::listen(raw(s.get()), options.backlog < 0 ? SOMAXCONN : options.backlog) != 0)
        throw_socket_error(WSAGetLastError());
    return s;
}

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
    int len = sizeof from;
    const SOCKET s = ::accept(raw(listener), reinterpret_cast<sockaddr*>(&from), &len);
    if (s == INVALID_SOCKET) {
        out.error = WSAGetLastError();
        if (out.error == WSAEWOULDBLOCK || out.error == WSAEINTR || out.error == WSAECONNRESET ||
            out.error == WSAECONNABORTED)
            out.status = AcceptStatus::interrupted;
        return out;
    }
    out.socket = SocketHandle(static_cast<socket_id>(s));
    // An accepted socket takes the listener's non-blocking mode; ours block.
    if (!set_non_blocking(out.socket.get(), false)) {
        out.error = WSAGetLastError();
        out.socket.reset();
        out.status = AcceptStatus::interrupted;
        return out;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    out.peer = from_sockaddr(from);
    out.status = AcceptStatus::accepted;
    return out;
}

SocketHandle tcp_connect(const Ipv4Endpoint& to, double wait_seconds, int& error, const std::optional<Ipv4Endpoint>& from) {
    error = 0;
    SocketHandle s;
    try {
        s = new_socket(SOCK_STREAM, IPPROTO_TCP);
        if (from) bind_to(s.get(), *from);
    } catch (const std::system_error& e) {
        error = e.code().value();
        return {};
    }
    if (!set_non_blocking(s.get(), true)) {
        error = WSAGetLastError();
        return {};
    }
    const sockaddr_in addr = to_sockaddr(to);
    if (::connect(raw(s.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            error = WSAGetLastError();
            return {};
        }
        PollItem item{.id = s.get(), .want_write = true};
        const int r = poll_sockets(std::span(&item, 1), wait_seconds, error);
        if (r == 0) error = WSAETIMEDOUT;
        if (r <= 0) return {};
        int err = 0;
        int len = sizeof err;
        if (::getsockopt(raw(s.get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
            err = WSAGetLastError();
        // WSAPoll reports a refused connection as an error without always setting SO_ERROR.
        if (err == 0 && item.failed && !item.writable) err = WSAECONNREFUSED;
        if (err != 0) {
            error = err;
            return {};
        }
    }
    if (!set_non_blocking(s.get(), false)) {
        error = WSAGetLastError();
        return {};
    }
    return s;
}

int local_port(socket_id id) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(raw(id), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_socket_error(WSAGetLastError());
    return ntohs(addr.sin_port);
}

std::string peer_address(socket_id id) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getpeername(raw(id), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return {};
    return address_text(from_sockaddr(addr));
}

void set_no_delay(socket_id id) { set_flag(id, IPPROTO_TCP, TCP_NODELAY); }

void set_receive_timeout(socket_id id, double seconds) {
    const DWORD ms = to_millis(seconds);
    ::setsockopt(raw(id), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void set_io_timeout(socket_id id, double seconds) {
    const DWORD ms = to_millis(seconds);
    ::setsockopt(raw(id), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    ::setsockopt(raw(id), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

double receive_timeout(socket_id id) {
    DWORD ms = 0;
    int len = sizeof ms;
    if (::getsockopt(raw(id), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &len) != 0) return 0.0;
    return static_cast<double>(ms) / 1000.0;
}

bool set_non_blocking(socket_id id, bool non_blocking) {
    u_long mode = non_blocking ? 1 : 0;
    return ::ioctlsocket(raw(id), FIONBIO, &mode) == 0;
}

std::ptrdiff_t socket_recv(socket_id id, char* out, std::size_t size, int& error) {
    // After our own shutdown the stream has ended, as a BSD socket's read says.
    if (shut_sockets().contains(id)) return 0;
    const int r = ::recv(raw(id), out, clamp_size(size), 0);
    if (r == SOCKET_ERROR) {
        error = WSAGetLastError();
        if (error == WSAESHUTDOWN || (error == WSA_OPERATION_ABORTED && shut_sockets().contains(id))) return 0;
        return -1;
    }
    return r;
}

std::ptrdiff_t socket_send(socket_id id, const char* data, std::size_t size, int& error) {
    const int r = ::send(raw(id), data, clamp_size(size), 0);
    if (r == SOCKET_ERROR) {
        error = WSAGetLastError();
        return -1;
    }
    return r;
}

// ---- UDP ----

SocketHandle udp_bind(const Ipv4Endpoint& at, const UdpOptions& options) {
    SocketHandle s = new_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (options.reuse_address) set_flag(s.get(), SOL_SOCKET, SO_REUSEADDR);
    if (options.broadcast) set_flag(s.get(), SOL_SOCKET, SO_BROADCAST);
    if (options.receive_buffer_bytes > 0)
        ::setsockopt(raw(s.get()), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&options.receive_buffer_bytes),
                     sizeof options.receive_buffer_bytes);
    // A datagram answered with an ICMP "port unreachable" would otherwise fail the next
    // receive with a reset, as if the socket itself had broken.
    BOOL report = FALSE;
    DWORD unused = 0;
    ::WSAIoctl(raw(s.get()), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
    bind_to(s.get(), at);
    return s;
}

std::ptrdiff_t send_to(socket_id id, std::string_view data, const Ipv4Endpoint& to, int& error) {
    const sockaddr_in addr = to_sockaddr(to);
    const int r = ::sendto(raw(id), data.data(), clamp_size(data.size()), 0, reinterpret_cast<const sockaddr*>(&addr),
                           sizeof addr);
    if (r == SOCKET_ERROR) {
        error = WSAGetLastError();
        return -1;
    }
    return r;
}

std::ptrdiff_t recv_from(socket_id id, char* out, std::size_t size, Ipv4Endpoint& from, int& error) {
    sockaddr_in addr{};
    int len = sizeof addr;
    const int r = ::recvfrom(raw(id), out, clamp_size(size), 0, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r == SOCKET_ERROR) {
        error = WSAGetLastError();
        // A datagram longer than the buffer arrives cut, as it does on the BSD sockets.
        if (error != WSAEMSGSIZE) return -1;
        from = from_sockaddr(addr);
        return clamp_size(size);
    }
    from = from_sockaddr(addr);
    return r;
}

// ---- waiting ----

int poll_sockets(std::span<PollItem> items, double wait_seconds, int& error) {
    start_winsock();
    std::vector<WSAPOLLFD> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = raw(items[i].id);
        fds[i].events = static_cast<SHORT>((items[i].want_read ? POLLRDNORM : 0) | (items[i].want_write ? POLLWRNORM : 0));
    }
    const bool limited = wait_seconds >= 0 && std::isfinite(wait_seconds);
    const auto deadline =
        limited ? steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(wait_seconds))
                : steady::time_point::max();
    for (;;) {
        // A socket shut down here is ready at once, as the BSD sockets report a hang-up.
        int shut = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const bool is_shut = shut_sockets().contains(items[i].id);
            items[i].readable = is_shut && items[i].want_read;
            items[i].writable = is_shut && items[i].want_write;
            items[i].failed = is_shut;
            shut += is_shut;
        }
        if (shut) return shut;
        INT ms = POLL_SLICE_MS;
        bool last = false;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            ms = static_cast<INT>(std::clamp<long long>(left, 0, POLL_SLICE_MS));
            last = left <= POLL_SLICE_MS;
        }
        const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
        if (r == SOCKET_ERROR) {
            error = WSAGetLastError();
            // interrupted, or cancelled by a shutdown: look again
            if (error == WSAEINTR || error == WSA_OPERATION_ABORTED) {
                if (!limited || steady::now() < deadline) continue;
                return 0;
            }
            return -1;
        }
        if (r == 0 && !last) continue;
        for (std::size_t i = 0; i < items.size(); ++i) {
            items[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP)) != 0;
            items[i].writable = (fds[i].revents & POLLWRNORM) != 0;
            items[i].failed = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        }
        return r;
    }
}

// ---- the machine ----

std::string local_host_name() {
    wchar_t buf[256] = {};
    DWORD size = static_cast<DWORD>(std::size(buf));
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
    return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), size));
}

}  // namespace nim
