#include "deck_peer.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace nim::test {

namespace {

std::string field(const Json& msg, const char* key) {
    auto it = msg.find(key);
    return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

sockaddr_in local(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

std::shared_ptr<Socket> connect_local(int port, double timeout_seconds, const std::string& from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    auto sock = std::make_shared<Socket>(fd);
    if (!from.empty()) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &me.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0)
            throw std::system_error(errno ? errno : EINVAL, std::system_category(), "bind");
    }
    const sockaddr_in addr = local(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::system_error(errno, std::system_category(), "connect");
    sock->set_timeout(timeout_seconds);
    return sock;
}

DeckPeer::DeckPeer(int port, std::string name, std::string id)
    : device_id(std::move(id)), device_name(std::move(name)), port_(port) {}

void DeckPeer::connect() {
    close();
    sock_ = connect_local(port_);
}

void DeckPeer::set_timeout(double seconds) { sock_->set_timeout(seconds); }

DeckPeer::Outcome DeckPeer::pair(const PairOptions& options) {
    connect();
    Outcome out;
    try {
        DHKey key;
        const std::string dh = key.public_hex();
        send_plain(sock_->fd(), Json{{"t", "hello"}, {"v", PROTOCOL_VERSION}, {"mode", "pair"}, {"device_id", device_id},
                                     {"device_name", device_name}, {"app_version", options.app_version},
                                     {"dh_commit", dh_commit(dh)}});
        out.first = recv_plain(sock_->fd());
        const std::string t = field(out.first, "t");
        if (t != "pair_wait") {
            out.result = t == "pair_denied" ? "denied" : "error";
            out.error = field(out.first, "error");
            return out;
        }
        const std::string pc_dh = field(out.first, "dh");
        send_plain(sock_->fd(), Json{{"t", "pair_reveal"}, {"dh", options.reveal.value_or(dh)}});
        // The code is shown only after our value is out.
        const std::string transcript = transcript_hash("pair", device_id, dh, field(out.first, "pc_id"), pc_dh);
        out.code = pairing_code(transcript);
        sock_->set_timeout(options.wait_seconds);
        const Json answer = recv_plain(sock_->fd());
        if (field(answer, "t") != "pair_allowed") {
            out.result = field(answer, "t") == "pair_denied" ? "denied" : "error";
            out.error = field(answer, "error");
            return out;
        }
        sock_->set_timeout(20.0);
        const std::string shared = key.shared(pc_dh);
        channel = std::make_unique<SecureChannel>(sock_, session_keys(shared, transcript), "deck");
        const Json ok = channel->recv();
        if (field(ok, "t") != "pair_ok") {
            out.result = "error";
            out.error = "expected pair_ok";
            return out;
        }
        pairing = DeckPairing{field(ok, "pc_id"), field(ok, "pc_name"), derive_pair_key(shared, transcript)};
        out.result = "ok";
    } catch (const LinkError& e) {
        out.result = "closed";
        out.error = e.what();
    }
    return out;
}

DeckPeer::Outcome DeckPeer::resume(const ResumeOptions& options) {
    connect();
    Outcome out;
    if (!pairing) throw std::logic_error("nothing to resume");
    try {
        DHKey key;
        const std::string dh = key.public_hex();
        const std::string nonce = new_nonce();
        send_plain(sock_->fd(), Json{{"t", "hello"}, {"v", PROTOCOL_VERSION}, {"mode", "resume"}, {"device_id", device_id},
                                     {"device_name", device_name}, {"app_version", options.app_version}, {"dh", dh},
                                     {"nonce", nonce}});
        out.first = recv_plain(sock_->fd());
        const std::string t = field(out.first, "t");
        if (t == "unknown_device") {
            pairing.reset();
            out.result = "unknown_device";
            return out;
        }
        if (t != "hello_ok") {
            out.result = "error";
            out.error = field(out.first, "error");
            return out;
        }
        const std::string pc_dh = field(out.first, "dh");
        const std::string transcript = transcript_hash("resume", device_id, dh, pairing->pc_id, pc_dh,
                                                       nonce + field(out.first, "nonce"));
        if (field(out.first, "pc_id") != pairing->pc_id ||
            !constant_time_equal(field(out.first, "proof"), resume_proof(pairing->key, "pc", transcript))) {
            out.result = "bad_pc";
            return out;
        }
        const std::string proof = options.wrong_proof ? resume_proof(pairing->key, "pc", transcript)
                                                      : resume_proof(pairing->key, "deck", transcript);
        send_plain(sock_->fd(), Json{{"t", "proof"}, {"proof", proof}});
        channel = std::make_unique<SecureChannel>(sock_, session_keys(pairing->key + key.shared(pc_dh), transcript), "deck");
        out.result = "ok";
    } catch (const LinkError& e) {
        out.result = "closed";
        out.error = e.what();
    }
    return out;
}

void DeckPeer::send(const Json& message) { channel->send(message); }
Json DeckPeer::recv() { return channel->recv(); }

Json DeckPeer::recv_kind(const std::string& kind) {
    for (;;) {
        Json msg = channel->recv();
        if (field(msg, "t") == kind) return msg;
        seen.push_back(std::move(msg));
    }
}

Json DeckPeer::type(const std::string& text, const Json& id) {
    send(Json{{"t", "type"}, {"id", id}, {"text", text}});
    return recv_kind("ack");
}

Json DeckPeer::key(const std::string& name, const Json& id) {
    send(Json{{"t", "key"}, {"id", id}, {"key", name}});
    return recv_kind("ack");
}

void DeckPeer::close() {
    if (channel) channel->close();
    channel.reset();
    if (sock_) sock_->shutdown();
    sock_.reset();
}

UdpEnd::UdpEnd() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
    const sockaddr_in addr = local(0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::system_error(errno, std::system_category(), "bind");
    sockaddr_in got{};
    socklen_t len = sizeof got;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&got), &len);
    port_ = ntohs(got.sin_port);
}

UdpEnd::~UdpEnd() {
    if (fd_ >= 0) ::close(fd_);
}

void UdpEnd::send_to(int port, const std::string& data) {
    const sockaddr_in to = local(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::optional<std::string> UdpEnd::receive(double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<Json> UdpEnd::receive_decoded(std::string_view magic, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        auto d = receive(std::max(0.01, left));
        if (!d) return std::nullopt;
        if (auto j = decode_discovery(magic, *d)) return j;
    }
    return std::nullopt;
}

}  // namespace nim::test
