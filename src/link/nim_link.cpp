/*
 * Builds up the link in layers: hashing at the bottom, then key exchange, key derivation,
 * length-prefixed frames, and the encrypted channel on top. In a handshake DHKey::shared turns the
 * peer's public value into a secret, transcript_hash condenses what both ends said, and the
 * derivation functions mix the two into keys. SecureChannel takes those keys and turns each JSON
 * message into a numbered, encrypted and tagged payload, which send_frame and recv_frame carry
 * over the socket. Sends share one lock and one counter, while the receive counter belongs to a
 * single reader. Failures on the wire surface as LinkError.
 */
#include "nim_link.hpp"

#include "nim_json_bounded.hpp"
#include "nim_random.hpp"
#include "nim_socket.hpp"
#include "nim_utf8.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace nim {

const char* const DH_PRIME_HEX =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

namespace {

// Must stay a multiple of 8: the default DHKey constructor draws PRIVATE_BITS / 8 = 40 random
// bytes. An exponent this short keeps the modular power much cheaper than a full 2048-bit one.
constexpr int PRIVATE_BITS = 320;

// BN_clear_free wipes the number before releasing it, so private exponents and shared secrets do
// not linger in freed memory.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

Bn bn_new() {
    Bn b(BN_new());
    if (!b) throw std::bad_alloc();
    return b;
}

// Parsed on the first call and kept for the life of the process; a function-local static makes
// that first call thread-safe. The number is shared, so callers must neither free nor change it:
// parse_dh_public copies it before subtracting.
const BIGNUM* prime() {
    static const BIGNUM* p = [] {
        BIGNUM* b = nullptr;
        if (!BN_hex2bn(&b, DH_PRIME_HEX)) throw std::bad_alloc();
        return b;
    }();
    return p;
}

// Pads on the left with zeros to exactly 256 bytes, so 5 becomes 255 zero bytes and then 0x05.
// Without the fixed width a value that happens to start with zero bytes would come out shorter,
// and its hex form would fail the length check in parse_dh_public.
std::string bn_bytes(const BIGNUM* n) {
    std::string out(DH_BYTES, '\0');
    if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(DH_BYTES)) < 0)
        throw std::runtime_error("number too wide");
    return out;
}

Bn bn_from_bytes(std::string_view bytes) {
    Bn b(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    if (!b) throw std::bad_alloc();
    return b;
}

// Raises base to exponent modulo the group's prime. It serves both halves of the exchange: with
// the generator as base it gives the public value, with the peer's public value as base the shared
// secret.
Bn mod_exp(const BIGNUM* base, const BIGNUM* exponent) {
    Bn r = bn_new();
    BnCtx ctx(BN_CTX_new());
    if (!ctx || !BN_mod_exp(r.get(), base, exponent, prime(), ctx.get())) throw std::runtime_error("modular power failed");
    return r;
}

// Appends the highest byte first; each cast keeps only the low 8 bits. 258 is appended as 00 00 01
// 02.
void put_be32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Fills from the last byte backwards, which leaves the most significant byte first; read_be64 is
// its inverse.
std::string be64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
    return out;
}

// Reads the first 8 bytes and ignores the rest, so b must hold at least 8. The cast to unsigned
// char stops bytes from 0x80 up being sign-extended over the bits already gathered.
std::uint64_t read_be64(std::string_view b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return v;
}

[[noreturn]] void throw_link_error(int err) {
    throw LinkError("connection error: " + socket_error_text(err));
}

using steady = std::chrono::steady_clock;

// A frame's whole read has one deadline: the socket's receive time-out from the frame's
// start. Restarting the time-out at every byte would let a peer that trickles bytes hold
// the connection (and a handshake slot) for ever. None when the socket waits without limit.
std::optional<steady::time_point> frame_deadline(socket_id fd) {
    const double seconds = receive_timeout(fd);
    if (seconds <= 0) return std::nullopt;
    return steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
}

// Waits until fd has something to read (or its end) or the deadline passes.
void wait_frame_bytes(socket_id fd, const std::optional<steady::time_point>& deadline) {
    // Without a deadline there is nothing to poll for: the socket_recv that follows does the
    // waiting itself.
    if (!deadline) return;
    for (;;) {
        // Rounded up, so a remainder of 0.3 ms still polls for 1 ms instead of counting as already
        // expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now()).count();
        if (left <= 0) throw LinkError("timed out");
        PollItem p{.id = fd, .want_read = true};
        int error = 0;
        // One poll waits at most 60 s. A longer deadline is covered by going round again, since a
        // result of 0 only leads back to the check of the time left.
        const int r = poll_sockets(std::span(&p, 1), static_cast<double>(std::min<long long>(left, 60000)) / 1000.0, error);
        if (r > 0) return;
        if (r < 0) throw_link_error(error);
    }
}

// at_boundary: nothing of this frame has arrived yet, so an end of the stream here is a
// clean hang-up rather than a cut frame.
void read_exact(socket_id fd, char* out, std::size_t n, const std::optional<steady::time_point>& deadline,
                bool at_boundary = false, double partial_pause = 0.0) {
    std::size_t got = 0;
    while (got < n) {
        // The first read is never delayed; the pause applies only once some bytes of this call
        // have arrived and more are needed.
        if (got > 0 && partial_pause > 0) {
            // A frame that comes in pieces is read a few times a second, not per piece.
            auto pause = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(partial_pause));
            // Clipped to the time left so that the pause cannot overrun the deadline. When nothing
            // is left the sleep is skipped and wait_frame_bytes reports the time-out.
            if (deadline) pause = std::min(pause, *deadline - steady::now());
            if (pause > steady::duration::zero()) std::this_thread::sleep_for(pause);
        }
        wait_frame_bytes(fd, deadline);
        int error = 0;
        const std::ptrdiff_t r = socket_recv(fd, out + got, n - got, error);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            // Only an end before the very first byte of a header is a clean hang-up. After 2 of
            // the 4 header bytes, or anywhere in the payload, where recv_frame passes false, it is
            // an error.
            if (at_boundary && got == 0) throw LinkClosed();
            throw LinkError("connection closed");
        } else if (socket_error_is_interrupted(error)) {
            continue;
        } else if (socket_error_is_timeout(error)) {
            throw LinkError("timed out");
        } else {
            throw_link_error(error);
        }
    }
}

}  // namespace

// ---- hashing ----

std::string sha256(std::string_view data) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    unsigned int len = 0;
    // An empty view may carry a null pointer, and OpenSSL's HMAC interface gives a null key a
    // meaning of its own. A real address with length 0 says plainly that the key is empty.
    static const unsigned char empty = 0;
    const unsigned char* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), reinterpret_cast<unsigned char*>(out.data()), &len) ||
        len != SHA256_DIGEST_LENGTH)
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

// Works in two steps: the salt and ikm are condensed into prk, then blocks of 32 bytes are
// chained, each the HMAC of the previous block, info and a counter starting at 1. The counter is a
// single byte, hence the limit of 255 blocks. Asking for 128 bytes takes four blocks.
std::string hkdf(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length) {
    if (length > 255 * 32) throw std::invalid_argument("hkdf length too large");
    const std::string zero_salt(32, '\0');
    const std::string prk = hmac_sha256(salt.empty() ? std::string_view(zero_salt) : salt, ikm);
    std::string out, block;
    for (unsigned counter = 1; out.size() < length; ++counter) {
        std::string input = block;
        input.append(info);
        input += static_cast<char>(counter);
        block = hmac_sha256(prk, input);
        out += block;
    }
    // The last block may be used only in part: for 40 bytes two blocks give 64, and the tail is
    // cut off here.
    out.resize(length);
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // The lengths of proofs and tags are public; only their contents must not leak.
    if (a.size() != b.size()) return false;
    // Two empty views are equal without a call, which keeps null pointers away from CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- key exchange ----

std::string parse_dh_public(std::string_view value) {
    static const LinkError bad("bad key exchange value");
    // The length comes first, so the hex decoding and the big-number work below only ever see
    // input of one fixed size.
    if (value.size() != 2 * DH_BYTES) throw bad;
    for (char c : value) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) throw bad;
    }
    std::optional<std::string> bytes = from_hex(value);
    if (!bytes || bytes->size() != DH_BYTES) throw bad;
    Bn n = bn_from_bytes(*bytes);
    // limit becomes p - 1, and the accepted range is 2 to p - 2. The values 0, 1 and p - 1 are
    // refused because their powers are only 0, 1 or p - 1, which would make the shared secret
    // predictable whatever our exponent is.
    Bn limit = bn_new();
    if (!BN_copy(limit.get(), prime()) || !BN_sub_word(limit.get(), 1)) throw std::bad_alloc();
    if (BN_cmp(n.get(), BN_value_one()) <= 0 || BN_cmp(n.get(), limit.get()) >= 0) throw bad;
    return *bytes;
}

// Defined here so that the header needs no OpenSSL types.
struct DHKey::Private {
    Bn x;
};

// Works out the public value, generator to the power x modulo the prime, once. Both public_bytes
// and public_hex then answer from public_.
DHKey::DHKey(std::unique_ptr<Private> p) : priv_(std::move(p)) {
    Bn g = bn_new();
    if (!BN_set_word(g.get(), DH_GENERATOR)) throw std::bad_alloc();
    public_ = bn_bytes(mod_exp(g.get(), priv_->x.get()).get());
}

DHKey::DHKey() : DHKey([] {
    auto p = std::make_unique<Private>();
    std::string bytes = random_bytes(PRIVATE_BITS / 8);
    // Forcing the top bit gives every exponent its full length and rules out zero.
    bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) | 0x80);  // bit 319 set
    p->x = bn_from_bytes(bytes);
    // The big number holds its own copy by now, so the raw exponent bytes are wiped before the
    // string is freed.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return p;
}()) {}

// Has to stand after the definition of Private: unique_ptr can only delete a complete type.
DHKey::~DHKey() = default;

// Calls new directly because the constructor it needs is private and make_unique could not reach
// it.
std::unique_ptr<DHKey> DHKey::with_private_for_test(std::string_view exponent) {
    auto p = std::make_unique<Private>();
    p->x = bn_from_bytes(exponent);
    return std::unique_ptr<DHKey>(new DHKey(std::move(p)));
}

std::string DHKey::public_hex() const { return to_hex(public_); }

// The peer's value is checked before the exponent is applied to it. The result keeps its leading
// zeros, so both ends feed the same 256 bytes into the key derivation.
std::string DHKey::shared(std::string_view other_hex) const {
    Bn other = bn_from_bytes(parse_dh_public(other_hex));
    return bn_bytes(mod_exp(other.get(), priv_->x.get()).get());
}

// Hashes the hex text as written, not the bytes it stands for: the same value in upper-case digits
// gives a different commit.
std::string dh_commit(std::string_view dh_hex) { return to_hex(sha256(dh_hex)); }

// ---- derivation ----

std::string transcript_hash(std::string_view mode, std::string_view deck_id, std::string_view deck_dh,
                            std::string_view pc_id, std::string_view pc_dh, std::string_view extra) {
    // The order of the fields is part of the protocol. Both ends must pass the Deck's id and value
    // before the PC's, whichever side they are, or their hashes differ.
    const std::string version = std::to_string(PROTOCOL_VERSION);
    std::string data;
    for (std::string_view field : {TRANSCRIPT_LABEL, std::string_view(version), mode, deck_id, deck_dh, pc_id, pc_dh, extra}) {
        // The length in front of each field keeps the borders unambiguous: "ab" then "c" hashes
        // differently from "a" then "bc". An empty extra still adds its four zero bytes.
        put_be32(data, static_cast<std::uint32_t>(field.size()));
        data.append(field);
    }
    return sha256(data);
}

// Takes the first 8 bytes of the digest as one number and keeps its last six decimal digits. A
// number of 1234567 gives "234 567", and 42 gives "000 042" thanks to the zero padding. The buffer
// holds the six digits and the terminator.
std::string pairing_code(std::string_view transcript) {
    std::string input(CODE_LABEL);
    input.append(transcript);
    const std::string digest = sha256(input);
    const std::uint64_t value = read_be64(digest) % 1000000;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(value));
    return std::string(buf, 3) + " " + std::string(buf + 3, 3);
}

// The transcript serves as the salt, so the same shared secret gives another key if any value of
// the handshake differs.
std::string derive_pair_key(std::string_view shared_secret, std::string_view transcript) {
    return hkdf(shared_secret, transcript, PAIR_KEY_LABEL, 32);
}

// The role goes in front of the transcript so that the two sides' proofs differ; one side's proof
// cannot simply be sent back as the other's.
std::string resume_proof(std::string_view pair_key, std::string_view role, std::string_view transcript) {
    std::string data(role);
    data.append(transcript);
    return to_hex(hmac_sha256(pair_key, data));
}

SessionKeys session_keys(std::string_view secret, std::string_view transcript) {
    const std::string okm = hkdf(secret, transcript, SESSION_KEYS_LABEL, 128);
    // Filled by position, so the slices must follow the member order of SessionKeys: deck_enc,
    // deck_mac, pc_enc, pc_mac. Changing that order on one end only would leave the two ends with
    // mismatched keys.
    return SessionKeys{okm.substr(0, 32), okm.substr(32, 32), okm.substr(64, 32), okm.substr(96, 32)};
}

// ---- ids ----

std::string new_device_id() { return to_hex(random_bytes(8)); }
std::string new_nonce() { return to_hex(random_bytes(16)); }

// ---- sockets and frames ----

Socket::~Socket() { close_socket(fd_); }

void Socket::shutdown() {
    // The exchange lets exactly one caller through, even when several threads shut down at once.
    // The descriptor itself stays open until the destructor.
    if (shut_.exchange(true)) return;
    shutdown_socket(fd_);
}

// Sends too: a peer that stops reading must not hold a sender (and the send lock) for ever.
void Socket::set_timeout(double seconds) { set_io_timeout(fd_, seconds); }

// The nim:: is needed: without it the name would find this member function instead of the free
// one.
void Socket::set_no_delay() { nim::set_no_delay(fd_); }

std::string Socket::peer_address() const { return nim::peer_address(fd_); }

void send_frame(socket_id fd, std::string_view payload) {
    if (payload.size() > MAX_FRAME_BYTES) throw LinkError("frame too large");
    // Header and payload go into one buffer, so they are handed to the socket together rather than
    // as two small writes.
    std::string frame;
    frame.reserve(4 + payload.size());
    put_be32(frame, static_cast<std::uint32_t>(payload.size()));
    frame.append(payload);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        int error = 0;
        const std::ptrdiff_t r = socket_send(fd, frame.data() + sent, frame.size() - sent, error);
        // The socket may take only part of the buffer, so the loop goes on from sent. An
        // interrupted call falls through all branches and is tried again. After any throw the
        // frame may be half sent, so the stream cannot be used for another one.
        if (r >= 0) {
            sent += static_cast<std::size_t>(r);
        } else if (socket_error_is_timeout(error)) {
            throw LinkError("timed out");
        } else if (!socket_error_is_interrupted(error)) {
            throw_link_error(error);
        }
    }
}

std::string recv_frame(socket_id fd, std::size_t max_bytes, double partial_pause) {
    // The clock starts at this call, so waiting for a frame to begin uses up the same time as
    // reading it. The header and all chunks share this one deadline.
    const auto deadline = frame_deadline(fd);
    char head[4];
    read_exact(fd, head, 4, deadline, true, partial_pause);
    const std::uint32_t len = (std::uint32_t(static_cast<unsigned char>(head[0])) << 24) |
                              (std::uint32_t(static_cast<unsigned char>(head[1])) << 16) |
                              (std::uint32_t(static_cast<unsigned char>(head[2])) << 8) |
                              std::uint32_t(static_cast<unsigned char>(head[3]));
    // Checked before any payload memory is taken. A length of 0 is allowed and gives an empty
    // payload.
    if (len > max_bytes || len > MAX_FRAME_BYTES) throw LinkError("frame too large");
    // Grow with what arrives, so a length that promises much and sends little costs little.
    constexpr std::size_t CHUNK = 65536;
    std::string payload;
    while (payload.size() < len) {
        const std::size_t have = payload.size();
        // A frame of 150000 bytes is read as 65536, 65536 and 18928.
        const std::size_t step = std::min<std::size_t>(CHUNK, len - have);
        payload.resize(have + step);
        read_exact(fd, payload.data() + have, step, deadline, false, partial_pause);
    }
    return payload;
}

std::string encode_message(const Json& message) {
    return dump_json(message, JsonStyle{.ensure_ascii = false, .item_sep = ",", .key_sep = ":"});
}

void send_plain(socket_id fd, const Json& message) { send_frame(fd, encode_message(message)); }

Json decode_plain(std::string_view payload) {
    if (!valid_utf8(payload)) throw LinkError("bad handshake frame");
    std::optional<Json> doc = parse_json_bounded(payload);
    if (!doc || !doc->is_object()) throw LinkError("bad handshake frame");
    return std::move(*doc);
}

Json recv_plain(socket_id fd, std::size_t max_bytes, double partial_pause) {
    return decode_plain(recv_frame(fd, max_bytes, partial_pause));
}

// ---- the encrypted channel ----

void keystream_xor(std::string_view enc_key, std::uint64_t seq, std::string& data) {
    // Each 32 bytes of data are XORed with the HMAC of the 8-byte sequence number followed by a
    // 4-byte block index. XOR undoes itself, so the same call encrypts and decrypts. A sequence
    // number must never be used twice with one key, because two texts under the same key stream
    // reveal their XOR.
    std::string input = be64(seq);
    input.resize(12);
    for (std::size_t block = 0; block * 32 < data.size(); ++block) {
        const auto i = static_cast<std::uint32_t>(block);
        input[8] = static_cast<char>(i >> 24);
        input[9] = static_cast<char>(i >> 16);
        input[10] = static_cast<char>(i >> 8);
        input[11] = static_cast<char>(i);
        const std::string ks = hmac_sha256(enc_key, input);
        const std::size_t start = block * 32;
        // The last block may be short: 70 bytes take blocks 0, 1 and 2, of which the last uses
        // only 6 bytes of key stream.
        const std::size_t end = std::min(data.size(), start + 32);
        for (std::size_t j = start; j < end; ++j) data[j] = static_cast<char>(data[j] ^ ks[j - start]);
    }
}

SecureChannel::SecureChannel(std::shared_ptr<Socket> sock, const SessionKeys& keys, std::string_view role)
    : sock_(std::move(sock)) {
    // The role names this end: it sends with its own keys and receives with the other's. Separate
    // keys for each direction let both counters start at 0 without repeating a key stream.
    if (role == "pc") {
        send_enc_ = keys.pc_enc, send_mac_ = keys.pc_mac, recv_enc_ = keys.deck_enc, recv_mac_ = keys.deck_mac;
    } else if (role == "deck") {
        send_enc_ = keys.deck_enc, send_mac_ = keys.deck_mac, recv_enc_ = keys.pc_enc, recv_mac_ = keys.pc_mac;
    } else {
        throw std::invalid_argument("SecureChannel role must be \"deck\" or \"pc\"");
    }
}

// The caller must hold send_mutex_. The payload is 8 bytes of sequence number, the ciphertext,
// then a 32-byte tag over both, which makes the 40 bytes of SECURE_OVERHEAD_BYTES.
std::string SecureChannel::seal_locked(std::string_view json) {
    const std::string seq = be64(send_seq_++);
    std::string ciphertext(json);
    keystream_xor(send_enc_, read_be64(seq), ciphertext);
    std::string payload = seq + ciphertext;
    payload += hmac_sha256(send_mac_, payload);
    return payload;
}

std::string SecureChannel::seal(const Json& message) {
    const std::string json = encode_message(message);
    std::lock_guard lock(send_mutex_);
    return seal_locked(json);
}

void SecureChannel::send(const Json& message) { send_encoded(encode_message(message)); }

void SecureChannel::send_encoded(std::string_view json) {
    // Held from sealing until the frame is written, so frames leave in the order of their numbers;
    // the receiver refuses any other order.
    std::lock_guard lock(send_mutex_);
    if (closed_) throw LinkError("connection closed");
    // Checked before sealing, so a message that is too large uses up no sequence number. The
    // largest JSON text is 1048576 - 40 = 1048536 bytes.
    if (json.size() + SECURE_OVERHEAD_BYTES > MAX_FRAME_BYTES) throw LinkError("frame too large");
    send_frame(sock_->fd(), seal_locked(json));
}

std::string SecureChannel::open_text(std::string_view payload) {
    if (payload.size() < SECURE_OVERHEAD_BYTES) throw LinkError("short frame");
    const std::string_view signed_part = payload.substr(0, payload.size() - 32);
    const std::string_view tag = payload.substr(payload.size() - 32);
    // The tag is checked before anything in the frame is used, and the counter moves only for a
    // frame that passed both checks.
    if (!constant_time_equal(hmac_sha256(recv_mac_, signed_part), tag)) throw LinkError("frame failed verification");
    const std::uint64_t seq = read_be64(payload);
    // Only the exact next number will do, so a repeated, skipped or swapped frame is refused even
    // though its tag is right.
    if (seq != recv_seq_) throw LinkError("frame out of order");
    ++recv_seq_;
    std::string plain(signed_part.substr(8));
    keystream_xor(recv_enc_, seq, plain);
    return plain;
}

Json decode_message(std::string_view text) {
    if (!valid_utf8(text)) throw LinkError("bad frame");
    std::optional<Json> doc = parse_json_bounded(text);
    if (!doc || !doc->is_object()) throw LinkError("bad frame");
    return std::move(*doc);
}

Json SecureChannel::open(std::string_view payload) { return decode_message(open_text(payload)); }

Json SecureChannel::recv() { return open(recv_frame(sock_->fd())); }

std::string SecureChannel::recv_text() { return open_text(recv_frame(sock_->fd())); }

void SecureChannel::close() noexcept {
    {
        // Waits for a send in progress; sends that come later see closed_ and throw. The shutdown
        // then follows outside the lock and wakes a reader blocked on the socket.
        std::lock_guard lock(send_mutex_);
        closed_ = true;
    }
    sock_->shutdown();
}

bool SecureChannel::closed() const {
    std::lock_guard lock(send_mutex_);
    return closed_;
}

// ---- discovery ----

std::string encode_discovery(std::string_view magic, const Json& info) {
    return std::string(magic) + encode_message(info);
}

// Anything may arrive as a datagram, so whatever does not fit gives nullopt instead of an
// exception. A datagram shorter than the magic is simply unequal to it, which also keeps the
// second substr within range.
std::optional<Json> decode_discovery(std::string_view expected_magic, std::string_view datagram) {
    if (datagram.size() > DISCOVERY_MAX_BYTES || datagram.substr(0, expected_magic.size()) != expected_magic)
        return std::nullopt;
    const std::string_view rest = datagram.substr(expected_magic.size());
    if (!valid_utf8(rest)) return std::nullopt;
    std::optional<Json> doc = parse_json_bounded(rest);
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

}  // namespace nim
