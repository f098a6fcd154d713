#pragma once
// The Deck's end of the link for tests: connects to the PC's link server on 127.0.0.1
// and runs the real handshakes from the Deck's side (pairing with its commit, resuming),
// then speaks over the secure channel.
#include "nim_link.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nim::test {

struct DeckPairing {
    std::string pc_id;
    std::string pc_name;
    std::string key;  // the 32-byte pairing key
};

class DeckPeer {
public:
    explicit DeckPeer(int port, std::string device_name = "Test Deck", std::string device_id = new_device_id());

    // Opens the TCP connection (and drops any earlier one).
    void connect();
    const std::shared_ptr<Socket>& socket() const { return sock_; }
    void set_timeout(double seconds);

    struct PairOptions {
        std::string app_version = "1.0.0";
        std::optional<std::string> reveal;  // send this "dh" in the reveal instead of our own
        double wait_seconds = 10.0;         // how long to wait for the player's answer
    };
    struct Outcome {
        std::string result;  // "ok", "denied", "unknown_device", "error", "closed", "bad_pc"
        std::string error;   // the refusal's "error", or the LinkError text
        std::string code;    // the code this end shows (pairing)
        Json first;          // the PC's first answer
    };
    // Connects and pairs; on "ok" the pairing is stored here and the channel is up.
    Outcome pair(const PairOptions& options);
    Outcome pair() { return pair(PairOptions{}); }

    struct ResumeOptions {
        std::string app_version = "1.0.0";
        bool wrong_proof = false;
        double before_each_frame = 0.0;  // seconds: a Deck on a slow network
    };
    // Connects and resumes the stored pairing.
    Outcome resume(const ResumeOptions& options);
    Outcome resume() { return resume(ResumeOptions{}); }

    // Over the secure channel.
    void send(const Json& message);
    Json recv();
    // The next message of this kind; others that arrive meanwhile are kept in `seen`.
    Json recv_kind(const std::string& kind);
    // A "type" or "key" request and its "ack".
    Json type(const std::string& text, const Json& id);
    Json key(const std::string& name, const Json& id);
    void close();

    std::string device_id;
    std::string device_name;
    std::optional<DeckPairing> pairing;
    std::unique_ptr<SecureChannel> channel;
    std::vector<Json> seen;

private:
    int port_;
    std::shared_ptr<Socket> sock_;
};

// A UDP socket on 127.0.0.1 with a system-chosen port: the Deck's discovery end, and the
// place where a test's server sends its announcements.
class UdpEnd {
public:
    UdpEnd();
    UdpEnd(const UdpEnd&) = delete;
    UdpEnd& operator=(const UdpEnd&) = delete;
    int port() const { return port_; }
    void send_to(int port, const std::string& data);
    // The next datagram within seconds.
    std::optional<std::string> receive(double seconds);
    // The next datagram that decodes with this magic.
    std::optional<Json> receive_decoded(std::string_view magic, double seconds);

private:
    SocketHandle socket_;
    int port_ = 0;
};

// Connects a plain TCP socket to 127.0.0.1:port, from another loopback address when given.
std::shared_ptr<Socket> connect_local(int port, double timeout_seconds = 20.0, const std::string& from = "");

}  // namespace nim::test
