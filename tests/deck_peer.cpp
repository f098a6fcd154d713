/*
 * Plays the Deck's side of the link against a real server: pairing or resuming over plain JSON
 * messages, then requests over an encrypted channel, with a small UDP end for discovery. Both
 * handshakes open a fresh socket, hash what was exchanged into a transcript and derive the
 * channel's keys from it. Pairing leaves behind the key that a later resume must prove. Refusals
 * and link failures come back in an Outcome, while a failed connection throws.
 */
#include "deck_peer.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace nim::test {

namespace {

// A missing or non-string value reads as empty, so a malformed answer falls into the callers'
// error branches instead of throwing.
std::string field(const Json& msg, const char* key) {
    auto it = msg.find(key);
    return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<Socket> connect_local(int port, double timeout_seconds, const std::string& from) {
    std::optional<Ipv4Endpoint> me;
    if (!from.empty()) {
        // Port 0 fixes only the source address and leaves the source port to the system.
        me = ipv4_endpoint(from, 0);
        if (!me) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "bind");
    }
    int error = 0;
    SocketHandle s = tcp_connect(loopback_endpoint(port), timeout_seconds, error, me);
    if (!s) throw_socket_error(error, "connect");
    auto sock = std::make_shared<Socket>(s.release());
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
        // Only a commitment to our DH value goes out here; the value itself follows once the PC
        // has sent its own, so neither side can pick a value to suit the code.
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
        // An override breaks the commitment on purpose: the transcript below still uses our real
        // value.
        send_plain(sock_->fd(), Json{{"t", "pair_reveal"}, {"dh", options.reveal.value_or(dh)}});
        // The code is shown only after our value is out.
        const std::string transcript = transcript_hash("pair", device_id, dh, field(out.first, "pc_id"), pc_dh);
        out.code = pairing_code(transcript);
        // A person answers this one, so it gets its own time limit; the usual 20 seconds return
        // afterwards.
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
        // This is the first message under the new keys, so reading it shows that both ends derived
        // the same ones.
        const Json ok = channel->recv();
        if (field(ok, "t") != "pair_ok") {
            out.result = "error";
            out.error = "expected pair_ok";
            return out;
        }
        // The pairing is replaced only at this point, so a failed attempt keeps the earlier one.
        // Its key is derived on this end and not taken from the message.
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
        // Runs before each of the two frames sent here, so a delay of 1.5 makes the handshake last
        // at least 3 seconds.
        const auto slow = [&] {
            if (options.before_each_frame > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(options.before_each_frame));
        };
        slow();
        send_plain(sock_->fd(), Json{{"t", "hello"}, {"v", PROTOCOL_VERSION}, {"mode", "resume"}, {"device_id", device_id},
                                     {"device_name", device_name}, {"app_version", options.app_version}, {"dh", dh},
                                     {"nonce", nonce}});
        out.first = recv_plain(sock_->fd());
        const std::string t = field(out.first, "t");
        if (t == "unknown_device") {
            // With the pairing dropped, another resume throws until pair() succeeds again.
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
        // Uses the stored PC id, not the one just received, and joins the nonces with ours first.
        const std::string transcript = transcript_hash("resume", device_id, dh, pairing->pc_id, pc_dh,
                                                       nonce + field(out.first, "nonce"));
        // The PC must prove the pairing key before our own proof is sent.
        if (field(out.first, "pc_id") != pairing->pc_id ||
            !constant_time_equal(field(out.first, "proof"), resume_proof(pairing->key, "pc", transcript))) {
            out.result = "bad_pc";
            return out;
        }
        // The wrong proof is the PC's own, sent back: right key and transcript, wrong role.
        const std::string proof = options.wrong_proof ? resume_proof(pairing->key, "pc", transcript)
                                                      : resume_proof(pairing->key, "deck", transcript);
        slow();
        send_plain(sock_->fd(), Json{{"t", "proof"}, {"proof", proof}});
        // Mixing in the fresh DH secret gives each session new keys. No reply is awaited, so "ok"
        // means only that our proof was sent; a refusal shows up at the next receive.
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

// Ends only on a match or an exception from the channel. Matching is by kind alone, so type() and
// key() return the next "ack" whatever its id.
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

// The channel closes while its socket is still open. Repeated calls do nothing more, and the
// pairing and seen messages survive.
void DeckPeer::close() {
    if (channel) channel->close();
    channel.reset();
    if (sock_) sock_->shutdown();
    sock_.reset();
}

// socket_ is declared before port_, so it is already bound when the chosen port is read.
UdpEnd::UdpEnd() : socket_(udp_bind(loopback_endpoint(0))), port_(local_port(socket_.get())) {}

void UdpEnd::send_to(int port, const std::string& data) {
    int error = 0;
    nim::send_to(socket_.get(), data, loopback_endpoint(port), error);
}

std::optional<std::string> UdpEnd::receive(double seconds) {
    set_receive_timeout(socket_.get(), seconds);
    char buf[8192];
    Ipv4Endpoint from;
    int error = 0;
    const std::ptrdiff_t n = recv_from(socket_.get(), buf, sizeof buf, from, error);
    // An empty datagram gives an empty string, not nullopt.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<Json> UdpEnd::receive_decoded(std::string_view magic, double seconds) {
    // One deadline covers all datagrams: with 2 seconds allowed, a stray one after 0.5 leaves 1.5
    // for the rest.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        // The floor keeps the wait above zero, which socket time-outs commonly treat as no limit.
        auto d = receive(std::max(0.01, left));
        if (!d) return std::nullopt;
        if (auto j = decode_discovery(magic, *d)) return j;
    }
    return std::nullopt;
}

}  // namespace nim::test
