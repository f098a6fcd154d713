#pragma once
// What the Deck client's fuzz target runs on each input, shared with the ordinary tests,
// which replay the seed corpus through the same code. The first byte picks the parser:
// a PC's announcement, a chat-log line moved onto the Deck's clock, or the PC's time.
#include "fuzz/link_harness.hpp"
#include "nim_companion.hpp"
#include "nim_files.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace nim::fuzz {

inline CompanionClient& fuzz_client() {
    static const std::filesystem::path dir = [] {
        char name[] = "/tmp/nim-deck-fuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        return std::filesystem::path(name);
    }();
    static CompanionClient client(dir, [] {
        CompanionClientOptions o;
        o.device_name = "Fuzz Deck";
        o.listen_for_announcements = false;
        o.broadcast_address = "127.0.0.1";
        o.app_version = "";
        o.update_dir = dir / "exe";
        o.times.idle_wait = 3600.0;
        return o;
    }());
    return client;
}

inline void deck_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        fuzz_client().note_datagram(in, "127.0.0.1");
        break;
    case 1:
        remap_log_line(std::string(in), LocalTime{2026, 1, 1, 0, 0, 2, 0}, LocalTime{2026, 1, 1, 1, 0, 2, 0});
        break;
    default:
        if (const auto t = parse_iso_local(in))
            remap_log_line("12/31 23:59:58.123  x", *t, LocalTime{9999, 12, 31, 23, 59, 59, 999999});
        break;
    }
}

// The Deck past the handshake: a client paired (in its state file) with a PC that is
// never reached serves a channel with the fixed keys; the input's messages reach its read
// loop and message table (log, update_check, update_get, ack, status, settings, ...).
class DeckMessagesTarget {
public:
    DeckMessagesTarget() {
        char name[] = "/tmp/nim-deck-msg-fuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        dir_ = name;
        std::filesystem::create_directories(dir_ / "exe");
        write_file_atomic(dir_ / "exe" / "build.json", R"({"build": 5, "version": "1.0.5"})");
        write_file_atomic(dir_ / "exe" / COMPANION_EXE_NAME, std::string(100000, 'x'));
        // Port 1 on this machine: nobody there, so the client's own resume fails at once
        // and waits out its long back-off.
        write_file_atomic(dir_ / "companion.json",
                   Json{{"device_id", "fedcba9876543210"},
                        {"pc", {{"pc_id", "0123456789abcdef"}, {"pc_name", "Fuzz PC"}, {"key", std::string(64, '4')},
                                {"address", "127.0.0.1"}, {"port", 1}}}}
                       .dump());
        CompanionClientOptions o;
        o.device_name = "Fuzz Deck";
        o.listen_for_announcements = false;
        o.broadcast_address = "127.0.0.1";
        o.discovery_port = quiet_port();
        o.app_version = "1.0.0";
        o.update_dir = dir_ / "exe";
        o.chat_log_allowed = [] { return true; };
        o.times.discovery_wait = 0.01;
        o.times.reconnect_delays = {3600.0};
        o.times.idle_wait = 3600.0;
        client_ = std::make_unique<CompanionClient>(dir_, std::move(o));
    }
    ~DeckMessagesTarget() {
        client_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (quiet_ >= 0) ::close(quiet_);
    }

    void run(const std::uint8_t* data, std::size_t size) {
        if (size > 16 * 1024) return;
        // The mirror only grows; keep it from filling the disk over a long run.
        if (++runs_ % 256 == 0) {
            std::error_code ec;
            std::filesystem::remove_all(client_->mirror().folder(), ec);
        }
        const auto messages = split_messages(std::string_view(reinterpret_cast<const char*>(data), size));
        auto [pc, deck] = socket_pair();
        std::thread serving(
            [&, deck = deck] { client_->serve_channel(std::make_shared<SecureChannel>(deck, fuzz_keys(), "deck")); });
        play_peer(pc, "pc", messages);
        serving.join();
    }

private:
    // A bound UDP port nobody reads, where the client's discovery goes.
    int quiet_port() {
        quiet_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(quiet_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(quiet_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    std::filesystem::path dir_;
    int quiet_ = -1;
    std::size_t runs_ = 0;
    std::unique_ptr<CompanionClient> client_;
};

inline void deck_messages(const std::uint8_t* data, std::size_t size) {
    static DeckMessagesTarget target;
    target.run(data, size);
}

}  // namespace nim::fuzz
