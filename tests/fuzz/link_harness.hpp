#pragma once
// What the link's fuzz targets run on each input, shared with the ordinary tests, which
// replay the seed corpus and every saved crash input through the same code.
#include "companion_core.hpp"
#include "companion_deck_updates.hpp"
#include "companion_updates.hpp"
#include "nim_link.hpp"
#include "nim_settings_sync.hpp"

#include "nim_process.hpp"
#include "nim_socket.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace nim::fuzz {

// Two connected stream sockets. Here a Unix-domain pair: a fuzzer makes millions of them,
// which would use up loopback TCP's ports. Windows has no such pair in every version, and
// there only the replayed inputs run.
inline std::pair<socket_id, socket_id> raw_pair() {
#ifdef _WIN32
    const SocketHandle listener = tcp_listen(loopback_endpoint(0));
    int error = 0;
    SocketHandle a = tcp_connect(loopback_endpoint(local_port(listener.get())), 5.0, error);
    Accepted b = accept_connection(listener.get(), 5.0);
    if (!a || b.status != AcceptStatus::accepted) std::abort();
    return {a.release(), b.socket.release()};
#else
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    return {fds[0], fds[1]};
#endif
}

// A socket pair whose reading end holds the input and then the end of the stream.
inline std::shared_ptr<Socket> socket_with(std::string_view data) {
    const auto [writer, reader] = raw_pair();
    std::size_t sent = 0;
    int error = 0;
    while (sent < data.size()) {
        const std::ptrdiff_t n = socket_send(writer, data.data() + sent, data.size() - sent, error);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    close_socket(writer);
    auto sock = std::make_shared<Socket>(reader);
    sock->set_timeout(1.0);
    return sock;
}

// Frames, then plain handshake messages, until the stream gives out.
inline void frame_reader(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return;  // what a socket pair holds unread
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto sock = socket_with(in);
    try {
        for (;;) recv_frame(sock->fd());
    } catch (const LinkError&) {
    }
    auto again = socket_with(in);
    try {
        for (;;) recv_plain(again->fd());
    } catch (const LinkError&) {
    }
}

inline const SessionKeys& fuzz_keys() {
    static const SessionKeys keys = session_keys("fuzz secret", sha256("fuzz transcript"));
    return keys;
}

// The secure channel's receive: first byte picks raw payloads (which must fail their tag)
// or verified payloads built around the input (which reach the parser).
inline void secure_receive(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) return;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto sock = socket_with("");
    SecureChannel pc(sock, fuzz_keys(), "pc");
    if (data[0] & 1) {
        std::string plain(rest);
        std::string frame(8, '\0');
        keystream_xor(fuzz_keys().deck_enc, 0, plain);
        frame += plain;
        frame += hmac_sha256(fuzz_keys().deck_mac, frame);
        try {
            pc.open(frame);
        } catch (const LinkError&) {
        }
    } else {
        auto in = socket_with(rest);
        SecureChannel reader(in, fuzz_keys(), "pc");
        try {
            for (;;) reader.recv();
        } catch (const LinkError&) {
        }
    }
}

inline void discovery(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)decode_discovery(DISCOVER_MAGIC, in);
    if (auto here = decode_discovery(HERE_MAGIC, in)) {
        // What a Deck reads of an announcement.
        (void)json_int(*here, "v", 0);
        (void)json_string(*here, "pc_id");
        (void)json_int(*here, "port", 0);
    }
}

// A real link server on 127.0.0.1, made once, whose handshakes take the input as plain
// messages (split at zero bytes); it refuses every pairing question.
class HandshakeTarget {
public:
    HandshakeTarget() {
        folder_ = std::filesystem::temp_directory_path() / ("nim-fuzz-" + std::to_string(this_process_id()));
        settings_ = std::make_unique<Settings>(folder_);
        settings_->set("deck_link", true);
        settings_->add_deck("00000000000000aa", "Known Deck", std::string(32, 'k'));
        CompanionServerOptions options;
        options.tcp_port = options.udp_port = 0;
        options.bind_host = "127.0.0.1";
        options.announce = false;
        options.handshake_timeout_seconds = 2.0;
        server_ = std::make_unique<CompanionServer>(
            *settings_, desktop_, [](const std::string&, const std::string&) { return std::optional<bool>(false); },
            std::function<void()>{}, std::function<void()>{}, options);
        server_->start();
    }
    ~HandshakeTarget() {
        server_.reset();
        settings_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    void run(const std::uint8_t* data, std::size_t size) {
        if (size > 64 * 1024) return;
        std::string frames;
        std::string_view in(reinterpret_cast<const char*>(data), size);
        for (int i = 0; i < 4 && !in.empty(); ++i) {
            const auto cut = in.find('\0');
            const std::string_view one = in.substr(0, cut);
            frames += std::string{static_cast<char>(one.size() >> 24), static_cast<char>(one.size() >> 16),
                                  static_cast<char>(one.size() >> 8), static_cast<char>(one.size())};
            frames.append(one);
            in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
        }
        int error = 0;
        auto sock = std::make_shared<Socket>(tcp_connect(loopback_endpoint(server_->tcp_port()), 3.0, error).release());
        if (sock->fd() == NO_SOCKET) return;
        sock->set_timeout(3.0);
        socket_send(sock->fd(), frames.data(), frames.size(), error);
        shutdown_sending(sock->fd(), error);
        // Read what the server answers until it closes the connection.
        char buf[4096];
        while (socket_recv(sock->fd(), buf, sizeof buf, error) > 0) {
        }
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<Settings> settings_;
    Desktop desktop_;
    std::unique_ptr<CompanionServer> server_;
};

inline void handshake(const std::uint8_t* data, std::size_t size) {
    static HandshakeTarget target;
    target.run(data, size);
}

// The input split at zero bytes: at most max messages, each the JSON text of one message.
inline std::vector<std::string> split_messages(std::string_view in, std::size_t max = 64) {
    std::vector<std::string> out;
    while (!in.empty() && out.size() < max) {
        const auto cut = in.find('\0');
        out.emplace_back(in.substr(0, cut));
        in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
    }
    return out;
}

// A connected socket pair: first for the side that plays the peer, second for the side
// under test. Both with a short time-out, so no input can hang a run.
inline std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> socket_pair() {
    const auto [first, second] = raw_pair();
    auto a = std::make_shared<Socket>(first), b = std::make_shared<Socket>(second);
    a->set_timeout(2.0);
    b->set_timeout(2.0);
    return {a, b};
}

// Sends each message as it is over the peer's half of the channel, reading what comes
// back meanwhile, then ends the stream at a frame boundary.
inline void play_peer(const std::shared_ptr<Socket>& sock, std::string_view role, const std::vector<std::string>& messages) {
    std::thread drain([fd = sock->fd()] {
        char buf[16384];
        int error = 0;
        while (socket_recv(fd, buf, sizeof buf, error) > 0) {
        }
    });
    SecureChannel peer(sock, fuzz_keys(), role);
    try {
        for (const auto& m : messages) peer.send_encoded(m);
    } catch (const LinkError&) {
    }
    int error = 0;
    shutdown_sending(sock->fd(), error);
    drain.join();
}

// The PC past the handshake: a server with the chat log, the Deck's updates and the
// settings sync attached serves a channel with the fixed keys; the input's messages reach
// its read loop and message table (type, key, ptt, log_ack, update_info, update_chunk,
// settings and any other kind).
class PcMessagesTarget {
public:
    PcMessagesTarget() {
        folder_ = std::filesystem::temp_directory_path() / ("nim-fuzz-pc-" + std::to_string(this_process_id()));
        settings_ = std::make_unique<Settings>(folder_);
        settings_->set("deck_link", true);
        settings_->add_deck(DECK_ID, "Fuzz Deck", std::string(32, 'k'));
        CompanionServerOptions options;
        options.announce = false;
        server_ = std::make_unique<CompanionServer>(
            *settings_, desktop_, [](const std::string&, const std::string&) { return std::optional<bool>(false); },
            std::function<void()>{}, std::function<void()>{}, options);
        updates_ = std::make_unique<CompanionUpdates>(
            *settings_, UpdateOptions{.build = 100, .version = "1.0.0", .running_exe = folder_ / "install" / "x.exe"});
        deck_updates_ = std::make_unique<DeckUpdates>(*server_, *updates_);
        server_->set_settings_sync(std::make_shared<SettingsSync>(folder_, SyncBindings{}));
        server_->set_chat_log_allowed([] { return true; });
    }
    ~PcMessagesTarget() {
        server_->stop();
        deck_updates_.reset();
        server_.reset();
        updates_.reset();
        settings_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    void run(const std::uint8_t* data, std::size_t size) {
        if (size > 64 * 1024) return;
        const auto messages = split_messages(std::string_view(reinterpret_cast<const char*>(data), size));
        auto [deck, pc] = socket_pair();
        std::thread serving([&, pc = pc] { server_->serve_channel(std::make_shared<SecureChannel>(pc, fuzz_keys(), "pc"), DECK_ID); });
        play_peer(deck, "deck", messages);
        serving.join();
    }

private:
    static constexpr const char* DECK_ID = "00000000000000aa";
    std::filesystem::path folder_;
    std::unique_ptr<Settings> settings_;
    Desktop desktop_;
    std::unique_ptr<CompanionServer> server_;
    std::unique_ptr<CompanionUpdates> updates_;
    std::unique_ptr<DeckUpdates> deck_updates_;
};

inline void pc_messages(const std::uint8_t* data, std::size_t size) {
    static PcMessagesTarget target;
    target.run(data, size);
}

}  // namespace nim::fuzz
