/*
 * Plays the PC end of the link over TCP on the loopback address. The constructor starts listening,
 * state_file describes this PC as already paired, and accept takes one connection through the
 * resume handshake. Only a successful accept creates the channel that messages go through, so it
 * must come before sending. One link exists at a time, and all of it runs on the caller's thread.
 */
#include "fake_pc.hpp"

#include "nim_utf8.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace nim::test {

// No port is given, so the system picks a free one and getsockname reads it back. Connections can
// queue from here on, before accept is called.
FakePc::FakePc(std::string pc_id, std::string key) : pc_id_(std::move(pc_id)), key_(std::move(key)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0)
        throw std::system_error(errno, std::system_category(), "bind");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

FakePc::~FakePc() {
    close();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FakePc::state_file(const std::string& device_id) const {
    return Json{{"device_id", device_id},
                {"pc", {{"pc_id", pc_id_},
                        {"pc_name", "Fake PC"},
                        {"key", to_hex(key_)},
                        {"address", "127.0.0.1"},
                        {"port", port_},
                        {"paired_at", "2026-12-01 10:00"}}},
                {"snooze", Json::object()},
                {"logs", Json::object()}}
        .dump(2);
}

bool FakePc::accept(double seconds, const FakeResume& options) {
    // Drops the previous link first, so accept can be called again to play a reconnect.
    close();
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits up to seconds for a connection, 5.0 being 5000 ms. The socket gets the same timeout
    // separately, so the whole handshake may take longer.
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    sock_ = std::make_shared<Socket>(fd);
    sock_->set_timeout(seconds);
    try {
        // Kept even when the handshake fails later, so a test can still inspect it.
        hello = recv_plain(fd);
        if (options.unknown_device) {
            send_plain(fd, Json{{"t", "unknown_device"}});
            return false;
        }
        const std::string deck_dh = json_string(hello, "dh");
        DHKey key;
        const std::string nonce = new_nonce();
        // Both ends must hash the same values in the same order, with the Deck's nonce before this
        // one. The real pc_id_ goes in even when hello_ok is told to name another.
        const std::string transcript = transcript_hash("resume", json_string(hello, "device_id"), deck_dh, pc_id_,
                                                       key.public_hex(), json_string(hello, "nonce") + nonce);
        // The proof covers the role name, so using "deck" here gives one that does not match a
        // check for "pc".
        const std::string proof = resume_proof(key_, options.wrong_proof ? "deck" : "pc", transcript);
        send_plain(fd, Json{{"t", "hello_ok"},
                            {"version", options.version},
                            {"pc_id", options.pc_id.empty() ? pc_id_ : options.pc_id},
                            {"pc_name", "Fake PC"},
                            {"dh", key.public_hex()},
                            {"nonce", nonce},
                            {"proof", proof}});
        const Json answer = recv_plain(fd);
        if (json_string(answer, "t") != "proof" ||
            !constant_time_equal(json_string(answer, "proof"), resume_proof(key_, "deck", transcript)))
            return false;
        // The session keys mix the stored pairing key with the fresh shared secret and are tied to
        // this transcript.
        channel_ = std::make_unique<SecureChannel>(sock_, session_keys(key_ + key.shared(deck_dh), transcript), "pc");
        return true;
    } catch (const LinkError&) {
        return false;
    }
}

// Needs a channel from a successful accept; unlike recv, it does not check for one.
void FakePc::send(const Json& message) { channel_->send(message); }
void FakePc::send_text(const std::string& json) { channel_->send_encoded(json); }

std::optional<Json> FakePc::recv(double seconds) {
    if (!channel_) return std::nullopt;
    sock_->set_timeout(seconds);
    try {
        return channel_->recv();
    } catch (const LinkError&) {
        return std::nullopt;
    }
}

std::optional<Json> FakePc::recv_kind(const std::string& kind, double seconds) {
    // The time limit applies to each message, not to the whole wait, and the count stops an
    // endless stream of other kinds.
    for (int i = 0; i < 1000; ++i) {
        auto m = recv(seconds);
        if (!m) return std::nullopt;
        if (json_string(*m, "t") == kind) return m;
    }
    return std::nullopt;
}

void FakePc::send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, where SIGPIPE would end the test process.
        const ssize_t n = ::send(sock_->fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void FakePc::close() {
    // The channel is closed while its socket still exists, and the socket is shut down after it.
    // Both checks allow repeated calls, which accept and the destructor rely on.
    if (channel_) channel_->close();
    channel_.reset();
    if (sock_) sock_->shutdown();
    sock_.reset();
}

}  // namespace nim::test
