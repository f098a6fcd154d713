#pragma once
// The game-stream client's text socket: one Unix stream connection per message (connect,
// write everything, close, read nothing). Only a socket of root or the deck account is
// used, and only when the process that accepted the connection runs as one of them: the
// path lies in /tmp, where any local user could put a socket that collects the lines.
#include "nim_delivery.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nim {

inline constexpr double STREAM_SOCKET_TIMEOUT_SECONDS = 0.25;  // connect and write together
inline constexpr const char* VOICE_KEY_PREFIX = "VOICE_KEY";

// The key form of a message: "VOICE_KEY", a zero byte, the action.
std::string stream_key_message(std::string_view key_action);

struct StreamSendResult {
    enum Status { sent, failed, refused } status = failed;
    std::string error;  // why it failed or was refused
};

class GameStreamSocket {
public:
    explicit GameStreamSocket(std::string path = MOONLIGHT_TEXT_SOCKET, std::string account = "deck",
                              double timeout_seconds = STREAM_SOCKET_TIMEOUT_SECONDS);

    const std::string& path() const { return path_; }
    // Whether a usable socket stands at the path. Nothing there: false, silently. Anything
    // but a socket owned by root or the account (a link, a file, a folder, another user's
    // socket): false with one warning, when a logger is given.
    bool present(LeveledLogger* logger) const;
    // One message over its own connection; the peer is checked before anything is written.
    StreamSendResult send(std::string_view bytes) const;

private:
    bool allowed_uid(unsigned uid) const;

    std::string path_;
    std::string account_;
    double timeout_;
};

}  // namespace nim
