#pragma once
// What the Deck client's tests share: short times, a recorder of what the client tells the
// player, and a quiet UDP port that discovery can be sent to.
#include "nim_companion.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nim::test {

// A bound UDP socket nobody reads: a place where discovery goes unanswered.
class QuietUdp {
public:
    QuietUdp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~QuietUdp() { ::close(fd_); }
    QuietUdp(const QuietUdp&) = delete;
    QuietUdp& operator=(const QuietUdp&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

inline void send_udp(int port, const std::string& data) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

inline CompanionTimes fast_times() {
    CompanionTimes t;
    t.reconnect_delays = {0.02};
    t.discovery_wait = 0.4;
    t.discovery_resend = 0.1;
    t.connect_timeout = 1.0;
    t.handshake_timeout = 3.0;
    t.pairing_wait = 5.0;
    t.idle_wait = 0.05;
    t.after_pairing_wait = 2.0;
    t.type_ack_timeout = 2.0;
    t.key_ack_timeout = 1.0;
    return t;
}

// The Deck's link client finding a PC's link server on 127.0.0.1 by its discovery port,
// hearing announcements on a port the system picks, with short times.
inline CompanionClientOptions loopback_deck(int discovery_port, std::string device_name = "Test Deck",
                                            std::optional<std::string> version = "1.2.3") {
    CompanionClientOptions c;
    c.device_name = std::move(device_name);
    c.udp_port = 0;
    c.listen_host = "127.0.0.1";
    c.broadcast_address = "127.0.0.1";
    c.discovery_port = discovery_port;
    c.app_version = std::move(version);
    c.times = fast_times();
    return c;
}

// What the client tells the player, collected across its threads.
class Heard {
public:
    void message(const std::string& text) {
        std::lock_guard lock(mutex_);
        messages_.push_back(text);
    }
    void pair_result(bool ok) {
        std::lock_guard lock(mutex_);
        results_.push_back(ok);
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<bool> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    bool said(const std::string& fragment) const {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_)
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
    void hook(CompanionClientOptions& o) {
        o.on_message = [this](const std::string& m) { message(m); };
        o.on_pair_result = [this](bool ok) { pair_result(ok); };
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<bool> results_;
};

}  // namespace nim::test
