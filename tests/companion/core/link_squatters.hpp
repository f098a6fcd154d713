#pragma once
// Senders that hold the PC's link handshakes open in their own way, each from one of the
// given loopback source addresses, and connect again the moment the server closes them.
#include "nim_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace nim::test {

// "127.0.0.2" ... for count addresses: all of them this machine's own.
inline std::vector<std::string> loopback_sources(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(2 + i));
    return out;
}

class Squatters {
public:
    // trickle: one byte of a long frame every 50 ms; stall: nothing at all; never_reveal: a
    // pairing hello, then silence.
    enum class Way { trickle, stall, never_reveal };

    Squatters(int port, std::vector<std::string> from, std::size_t per_address, Way way)
        : port_(port), from_(std::move(from)), way_(way), fds_(from_.size() * per_address, -1),
          thread_([this] { run(); }) {}
    ~Squatters() {
        stop();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Squatters(const Squatters&) = delete;
    Squatters& operator=(const Squatters&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t connects() const { return connects_.load(); }
    // Processor time of the senders' own thread, known once stopped.
    double cpu_seconds() const { return cpu_seconds_.load(); }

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
            try {
                send_frame(fd, hello);
            } catch (const LinkError&) {
            }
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
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        cpu_seconds_ = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

    int port_;
    std::vector<std::string> from_;
    Way way_;
    std::vector<int> fds_;
    std::atomic<std::size_t> connects_{0};
    std::atomic<double> cpu_seconds_{0.0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace nim::test
