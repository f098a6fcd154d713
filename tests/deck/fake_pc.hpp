#pragma once
// A PC end for the Deck client's tests that the real server can't play: it answers a
// resume like the PC app, then lets the test say and send anything (silence, malformed
// messages, garbage frames).
#include "nim_link.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nim::test {

struct FakeResume {
    bool wrong_proof = false;
    bool unknown_device = false;
    std::string pc_id;  // another id in "hello_ok"
    std::string version = "9.9.9";
};

class FakePc {
public:
    FakePc(std::string pc_id = "0123456789abcdef", std::string key = std::string(32, '\x42'));
    ~FakePc();
    FakePc(const FakePc&) = delete;
    FakePc& operator=(const FakePc&) = delete;

    int port() const { return port_; }
    const std::string& pc_id() const { return pc_id_; }
    const std::string& key() const { return key_; }
    // The Deck's state file naming this PC as the paired one.
    std::string state_file(const std::string& device_id = "fedcba9876543210") const;

    // Accepts the next connection and answers its resume; true once the channel is up.
    bool accept(double seconds = 5.0, const FakeResume& options = FakeResume{});

    void send(const Json& message);
    // A message given as its JSON text, sent over the channel as it is.
    void send_text(const std::string& json);
    // The next message within seconds, or none (also when the link ended).
    std::optional<Json> recv(double seconds = 5.0);
    // The next message of this kind; others meanwhile are dropped.
    std::optional<Json> recv_kind(const std::string& kind, double seconds = 5.0);
    // Raw bytes on the socket, outside the channel.
    void send_raw(const std::string& bytes);
    void close();
    Json hello;  // the Deck's last hello

private:
    std::string pc_id_;
    std::string key_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::shared_ptr<Socket> sock_;
    std::unique_ptr<SecureChannel> channel_;
};

}  // namespace nim::test
