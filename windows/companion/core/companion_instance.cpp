#include "companion_instance.hpp"

#include "nim_clock.hpp"

#include <algorithm>
#include <system_error>

namespace nim {
namespace {

// How long a request's connection is held open for the asker to close it.
constexpr double ASKER_CLOSE_WAIT_SECONDS = 1.0;

// Connects with a time-out, sends the request and closes; true when the send went out.
bool send_quit(int port) {
    int error = 0;
    SocketHandle s = tcp_connect(loopback_endpoint(port), 1.0, error);
    if (!s) return false;
    return socket_send(s.get(), CONTROL_QUIT.data(), CONTROL_QUIT.size(), error) ==
           static_cast<std::ptrdiff_t>(CONTROL_QUIT.size());
}

}  // namespace

SingleInstance::SingleInstance(std::function<void()> on_quit, int port) : on_quit_(std::move(on_quit)), port_(port) {}

SingleInstance::~SingleInstance() { close(); }

bool SingleInstance::take_over(double timeout_seconds) {
    const Clock& clock = system_clock();
    const double deadline = clock.monotonic() + timeout_seconds;
    bool asked = false;
    for (;;) {
        int err = 0;
        try {
            SocketHandle listener = tcp_listen(loopback_endpoint(port_), ListenOptions{.backlog = 2, .non_blocking = true});
            port_ = local_port(listener.get());
            fd_ = listener.release();
            listener_ = NamedThread("companion-control", [this](const StopEvent& stop) { listen_loop(stop); });
            return asked;
        } catch (const std::system_error& e) {
            err = e.code().value();
        }
        if (clock.monotonic() >= deadline)
            throw std::system_error(err, std::system_category(), "control port " + std::to_string(port_));
        if (send_quit(port_)) asked = true;
        clock.sleep(0.3);
    }
}

void SingleInstance::listen_loop(const StopEvent& stop) {
    while (!stop.is_set()) {
        const socket_id fd = fd_.load();
        if (fd == NO_SOCKET) return;
        PollItem p{.id = fd, .want_read = true};
        int error = 0;
        const int r = poll_sockets(std::span(&p, 1), 0.5, error);  // the accept time-out: back to the stop test
        if (r < 0 || (p.failed && !p.readable)) return;
        if (r == 0) continue;
        if (stop.is_set()) return;
        Accepted conn = accept_connection(fd, 0.0);
        if (conn.status == AcceptStatus::interrupted || conn.status == AcceptStatus::timed_out) continue;
        if (conn.status != AcceptStatus::accepted) return;
        char buf[64];
        std::ptrdiff_t n = -1;
        if (wait_readable(conn.socket.get(), 2.0)) n = socket_recv(conn.socket.get(), buf, sizeof buf, error);
        // The asker closes first, so the closed connection waits out its time on the asker's
        // port: one left on this port would keep the next copy from listening here where
        // the system refuses a port with such connections (Windows' exclusive use, Wine).
        if (n > 0) {
            char rest[64];
            const double until = system_clock().monotonic() + ASKER_CLOSE_WAIT_SECONDS;
            while (wait_readable(conn.socket.get(), std::max(0.0, until - system_clock().monotonic())) &&
                   socket_recv(conn.socket.get(), rest, sizeof rest, error) > 0) {
            }
        }
        conn.socket.reset();
        constexpr std::string_view request = "NIMB QUIT";
        if (n >= static_cast<std::ptrdiff_t>(request.size()) && std::string_view(buf, request.size()) == request)
            on_quit_();
    }
}

void SingleInstance::close() {
    listener_.request_stop();
    const socket_id fd = fd_.exchange(NO_SOCKET);
    if (fd != NO_SOCKET) {
        shutdown_socket(fd);
        close_socket(fd);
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
