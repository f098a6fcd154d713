#pragma once
// What rides on the link server for the chat log and the settings sync: forwarding WoW's
// chat log to the connected Deck on each watch tick, its acknowledgements, and handing the
// sync each connection and each "settings" message.
#include "companion_chatlog.hpp"
#include "companion_core.hpp"
#include "nim_settings_sync.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace nim {

namespace fs = std::filesystem;

// The link server's default answer to whether the chat log may be used: the privacy rule
// over the answers in the settings folder. Any failure counts as off.
bool default_chat_log_allowed(const Settings& settings);

class ChatLogForwarder {
public:
    // Hooks itself into the server (the "log_ack" handler, the rewind on adoption and the
    // watch step); made before the server starts.
    explicit ChatLogForwarder(CompanionServer& server);
    ChatLogForwarder(const ChatLogForwarder&) = delete;
    ChatLogForwarder& operator=(const ChatLogForwarder&) = delete;

    // The file to follow: the player's choice, else the running WoW's, else the last WoW's.
    std::optional<fs::path> chat_log_path() const;
    long long lines_forwarded() const { return lines_forwarded_.load(); }
    // The current follower's position, for the window and tests: (file key, gen, confirmed).
    struct Position {
        std::string file_key;
        long long gen = 0;
        std::uint64_t acked = 0;
        std::uint64_t sent = 0;
    };
    std::optional<Position> position() const;

    // One watch tick's share, in order: count flushes, forward the log.
    void tick();

private:
    bool chat_log_ok();  // the gate, asked twice each tick
    void count_flushes();
    void forward_log();
    void on_log_ack(const Json& msg);

    CompanionServer& server_;
    std::unique_ptr<ChatLogTail> tail_;  // under the server lock
    std::atomic<long long> lines_forwarded_{0};

    // One tick at a time, so batches always leave in file order.
    std::mutex tick_mutex_;
    std::optional<std::uint64_t> last_size_;  // under tick_mutex_
    std::optional<bool> last_answer_;         // under tick_mutex_
    bool skip_to_end_ = false;                // under tick_mutex_
};

// The server's settings sync: set by the window shell, told of every adopted connection
// and handed every "settings" message.
class SettingsSyncLink {
public:
    explicit SettingsSyncLink(CompanionServer& server);
    // Returns once no connection thread still uses the one it replaces, so its owner may go.
    void set(std::shared_ptr<SettingsSync> sync);
    std::shared_ptr<SettingsSync> get() const;

private:
    CompanionServer& server_;
    std::shared_mutex in_use_;  // shared while a connection thread uses the sync
    mutable std::mutex mutex_;
    std::shared_ptr<SettingsSync> sync_;  // under mutex_
};

}  // namespace nim
