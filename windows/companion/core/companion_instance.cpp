#include "companion_instance.hpp"

#include "nim_clock.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace nim {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool wait_fd(int fd, short events, double seconds) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(seconds * 1000));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Connects with a time-out, sends the request and closes; true when the send went out.
bool send_quit(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool sent = false;
    sockaddr_in addr = loopback(port);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r != 0 && errno == EINPROGRESS && wait_fd(fd, POLLOUT, 1.0)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
    }
    if (r == 0) {
        sent = ::send(fd, CONTROL_QUIT.data(), CONTROL_QUIT.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(CONTROL_QUIT.size());
    }
    ::close(fd);
    return sent;
}

}  // namespace

void reuse_address(int socket_fd) {
#ifndef _WIN32
    const int one = 1;
    ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#else
    (void)socket_fd;
#endif
}

SingleInstance::SingleInstance(std::function<void()> on_quit, int port) : on_quit_(std::move(on_quit)), port_(port) {}

SingleInstance::~SingleInstance() { close(); }

bool SingleInstance::take_over(double timeout_seconds) {
    const Clock& clock = system_clock();
    const double deadline = clock.monotonic() + timeout_seconds;
    bool asked = false;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "control port socket");
        reuse_address(fd);
        sockaddr_in addr = loopback(port_);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 2) == 0) {
            sockaddr_in bound{};
            socklen_t len = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
            port_ = ntohs(bound.sin_port);
            fd_ = fd;
            listener_ = NamedThread("companion-control", [this](const StopEvent& stop) { listen_loop(stop); });
            return asked;
        }
        const int err = errno;
        ::close(fd);
        if (clock.monotonic() >= deadline)
            throw std::system_error(err, std::generic_category(), "control port " + std::to_string(port_));
        if (send_quit(port_)) asked = true;
        clock.sleep(0.3);
    }
}

void SingleInstance::listen_loop(const StopEvent& stop) {
    while (!stop.is_set()) {
        const int fd = fd_.load();
        if (fd < 0) return;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 500);  // the accept time-out: back to the stop test
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return;
        if (r == 0) continue;
        if (stop.is_set()) return;
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            return;
        }
        char buf[64];
        ssize_t n = -1;
        if (wait_fd(conn, POLLIN, 2.0)) n = ::recv(conn, buf, sizeof buf, 0);
        ::close(conn);
        constexpr std::string_view request = "NIMB QUIT";
        if (n >= static_cast<ssize_t>(request.size()) && std::string_view(buf, request.size()) == request) on_quit_();
    }
}

void SingleInstance::close() {
    listener_.request_stop();
    const int fd = fd_.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    if (listener_.joinable() && !listener_.join_for(2.0)) listener_.detach();
}

std::optional<bool> HoldToAnswer::update(double now, bool accept_down, bool decline_down) {
    std::lock_guard lock(mutex_);
    for (auto [side, down] : {std::pair{&accept_, accept_down}, std::pair{&decline_, decline_down}}) {
        if (!down) {
            side->armed = true;
            side->since.reset();
        } else if (side->armed && !side->since) {
            side->since = now;
        }
    }
    if (accept_down && decline_down) {
        accept_.since.reset();
        decline_.since.reset();
        return std::nullopt;
    }
    if (accept_.since && now - *accept_.since >= hold_seconds_) return true;
    if (decline_.since && now - *decline_.since >= hold_seconds_) return false;
    return std::nullopt;
}

double HoldToAnswer::progress(double now, std::string_view side) const {
    std::lock_guard lock(mutex_);
    const Side& s = side == "accept" ? accept_ : decline_;
    if (!s.since || hold_seconds_ <= 0) return s.since ? 1.0 : 0.0;
    const double share = (now - *s.since) / hold_seconds_;
    return share < 0.0 ? 0.0 : (share > 1.0 ? 1.0 : share);
}

}  // namespace nim
