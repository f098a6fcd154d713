#pragma once
// The link protocol shared by both ends: key exchange and key derivation, framing, the
// encrypted channel, and the discovery datagrams.
#include "nim_errors.hpp"
#include "nim_json.hpp"
#include "nim_socket.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nim {

inline constexpr int PROTOCOL_VERSION = 1;
inline constexpr int COMPANION_TCP_PORT = 47800;
inline constexpr int COMPANION_UDP_PORT = 47801;

inline constexpr std::size_t MAX_FRAME_BYTES = 1048576;
// A handshake frame is a few hundred bytes; anything much larger is not a Deck.
inline constexpr std::size_t MAX_HANDSHAKE_FRAME_BYTES = 16384;
inline constexpr std::size_t SECURE_OVERHEAD_BYTES = 40;  // sequence number and tag
inline constexpr std::size_t DISCOVERY_MAX_BYTES = 4096;
inline constexpr std::string_view DISCOVER_MAGIC = "NIMB1 DISCOVER ";
inline constexpr std::string_view HERE_MAGIC = "NIMB1 HERE ";

inline constexpr std::size_t DH_BYTES = 256;
inline constexpr int DH_GENERATOR = 2;
// RFC 3526 group 14, 2048 bits, big-endian hexadecimal.
extern const char* const DH_PRIME_HEX;

// Fixed labels, the same in both ends of the link (9, 9, 13 and 17 bytes).
inline constexpr std::string_view TRANSCRIPT_LABEL = "nimb-tx-1";
inline constexpr std::string_view CODE_LABEL = "nimb-code";
inline constexpr std::string_view PAIR_KEY_LABEL = "nimb-pair-key";
inline constexpr std::string_view SESSION_KEYS_LABEL = "nimb-session-keys";

// The one failure of every link operation; whoever meets it closes that connection.
class LinkError : public NimError {
public:
    using NimError::NimError;
};

// The peer ended the stream between two frames: the ordinary end of a connection. Its
// text is "connection closed" like any other end of the stream.
class LinkClosed : public LinkError {
public:
    LinkClosed() : LinkError("connection closed") {}
};

// ---- hashing ----

std::string sha256(std::string_view data);                             // 32 bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 bytes
// RFC 5869 over HMAC-SHA256; an empty salt stands for 32 zero bytes. length <= 255 * 32.
std::string hkdf(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length);
// Compares without an early exit, so timing tells nothing about where two secrets differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- key exchange ----

// Checks a peer's public value: exactly 512 hex digits (256 bytes) and 1 < n < p - 1.
// Answers the 256 big-endian bytes; LinkError "bad key exchange value" otherwise.
std::string parse_dh_public(std::string_view value);

// One side's ephemeral value, fresh for every handshake; the exponent never leaves it.
class DHKey {
public:
    DHKey();
    ~DHKey();
    DHKey(const DHKey&) = delete;
    DHKey& operator=(const DHKey&) = delete;

    const std::string& public_bytes() const { return public_; }  // 256 bytes, big-endian
    std::string public_hex() const;                              // always 512 lowercase digits
    // The DH shared secret with the peer's hex value, 256 bytes; LinkError on a bad value.
    std::string shared(std::string_view other_hex) const;

    // Tests only: a fixed private exponent (big-endian bytes) for known-answer checks.
    static std::unique_ptr<DHKey> with_private_for_test(std::string_view exponent);

private:
    struct Private;
    explicit DHKey(std::unique_ptr<Private> p);
    std::unique_ptr<Private> priv_;
    std::string public_;
};

// The pairing commit: SHA-256 of the "dh" text as 64 lowercase hex digits.
std::string dh_commit(std::string_view dh_hex);

// ---- derivation ----

std::string transcript_hash(std::string_view mode, std::string_view deck_id, std::string_view deck_dh,
                            std::string_view pc_id, std::string_view pc_dh, std::string_view extra = {});
std::string pairing_code(std::string_view transcript);  // "ddd ddd"
std::string derive_pair_key(std::string_view shared_secret, std::string_view transcript);
std::string resume_proof(std::string_view pair_key, std::string_view role, std::string_view transcript);

struct SessionKeys {
    std::string deck_enc, deck_mac, pc_enc, pc_mac;  // 32 bytes each
};
SessionKeys session_keys(std::string_view secret, std::string_view transcript);

// ---- ids ----

// A new device id: 16 lowercase hexadecimal digits from the secure random source.
std::string new_device_id();
// A new nonce: 32 lowercase hexadecimal digits.
std::string new_nonce();

// ---- sockets and frames ----

// A connected stream socket shared by the threads that read, send and close it. The
// descriptor is released only with the last holder, so a close from another thread
// (shutdown) wakes a blocked reader without the descriptor being reused under it.
class Socket {
public:
    explicit Socket(socket_id fd) : fd_(fd) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    socket_id fd() const { return fd_; }
    void shutdown();                       // both directions; idempotent, never fails
    void set_timeout(double seconds);      // receive and send time-out; 0 waits without limit
    void set_no_delay();
    std::string peer_address() const;      // "" when unknown

private:
    socket_id fd_;
    std::atomic<bool> shut_{false};
};

void send_frame(socket_id fd, std::string_view payload);
// The socket's receive time-out is one deadline for the whole frame, from its first byte
// to its last, so a peer cannot stretch a frame by trickling it. After a read that leaves
// the frame incomplete the reader waits partial_pause seconds, so trickled bytes are taken
// a few at a time rather than one wake-up each.
std::string recv_frame(socket_id fd, std::size_t max_bytes = MAX_FRAME_BYTES, double partial_pause = 0.0);
// The wire form of a message: compact UTF-8 JSON with non-ASCII text as itself.
std::string encode_message(const Json& message);
void send_plain(socket_id fd, const Json& message);
Json recv_plain(socket_id fd, std::size_t max_bytes = MAX_HANDSHAKE_FRAME_BYTES, double partial_pause = 0.0);
// A received plain payload as a message object; LinkError "bad handshake frame".
Json decode_plain(std::string_view payload);

// ---- the encrypted channel ----

// A received message's text as a message object; LinkError "bad frame".
Json decode_message(std::string_view text);

void keystream_xor(std::string_view enc_key, std::uint64_t seq, std::string& data);

class SecureChannel {
public:
    // role is "deck" or "pc"; anything else is a programming error (std::invalid_argument).
    SecureChannel(std::shared_ptr<Socket> sock, const SessionKeys& keys, std::string_view role);

    void send(const Json& message);
    // Sends one message already in its wire form (compact JSON text), as send does.
    void send_encoded(std::string_view json);
    Json recv();
    // The next message's JSON text, verified but not yet parsed (decode_message parses it):
    // for a reader that must echo part of it as it was written.
    std::string recv_text();
    // Opens one received payload, advancing the receive counter: the reader's half of
    // recv without the socket.
    Json open(std::string_view payload);
    std::string open_text(std::string_view payload);
    // Seals one message as the next frame payload, advancing the send counter (the
    // caller must hold no other frame in flight; send uses it under its lock).
    std::string seal(const Json& message);
    void close() noexcept;
    bool closed() const;
    const std::shared_ptr<Socket>& socket() const { return sock_; }

private:
    std::string seal_locked(std::string_view json);

    std::shared_ptr<Socket> sock_;
    std::string send_enc_, send_mac_, recv_enc_, recv_mac_;
    mutable std::mutex send_mutex_;
    std::uint64_t send_seq_ = 0;  // under send_mutex_
    std::uint64_t recv_seq_ = 0;  // the one reader's
    bool closed_ = false;         // under send_mutex_
};

// ---- discovery ----

std::string encode_discovery(std::string_view magic, const Json& info);
std::optional<Json> decode_discovery(std::string_view expected_magic, std::string_view datagram);

}  // namespace nim
