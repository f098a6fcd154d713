#pragma once
// One device's side of the settings sync: nine chat settings kept in step with the paired
// device. Every setting carries the time of its last change here; the newest change wins,
// with the other device's times moved onto this clock by the difference of the two clocks.
#include "nim_clock.hpp"
#include "nim_json.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

namespace settings_sync {

inline const std::vector<std::string> KEYS = {
    "chat_log",          "remember_minutes",         "remember_channels",     "emote_words_on", "emote_words",
    "message_names_on",  "message_names_first_only", "message_names_players", "message_names_first",
};
inline const std::string SYNC_FILE = "settings_sync.json";
inline const std::string MESSAGE_KIND = "settings";

// Whether value may be sent or taken for key; keys outside KEYS never are.
bool valid(const std::string& key, const Json& value);

// (title, body) of the pop-up that a synced chat-log choice shows on the other device.
std::pair<std::string, std::string> chat_log_toast(bool on, bool from_pc);

}  // namespace settings_sync

// The current value, or nullopt when there is nothing to send.
using SyncGetter = std::function<std::optional<Json>()>;
// Takes a value with its change time on this clock; answers whether it took it.
using SyncSetter = std::function<bool(const Json& value, double changed_at)>;
// A key's own change time, for a key whose store keeps it (nullopt: never changed).
using SyncTimeOf = std::function<std::optional<double>()>;
// Sends one message on the current link; answers whether it went out.
using SyncSend = std::function<bool(const Json& message)>;

struct SyncBindings {
    std::map<std::string, SyncGetter> getters;
    std::map<std::string, SyncSetter> setters;
    std::map<std::string, SyncTimeOf> time_of;
};

class SettingsSync {
public:
    // Reads the change-time file in folder. When it is there but cannot be read, its times
    // are merged in at the first save that can read it; until then nothing is saved.
    SettingsSync(const fs::path& folder, SyncBindings bindings, const Clock& clock = system_clock());
    SettingsSync(const SettingsSync&) = delete;
    SettingsSync& operator=(const SettingsSync&) = delete;

    const fs::path& path() const { return path_; }
    double changed_at(const std::string& key) const;
    // The player changed these settings on this device.
    void changed(const std::vector<std::string>& keys);
    // A link to the paired device is up: every setting goes out at once.
    void connected(SyncSend send);
    void disconnected();
    Json message(const std::vector<std::string>& keys = settings_sync::KEYS) const;
    // A "settings" message from the other device; answers the keys applied.
    std::vector<std::string> receive(const Json& message);

private:
    void send_items(const std::vector<std::string>& keys, const SyncSend& send) const;
    void save_locked();
    bool has_time_source(const std::string& key) const;
    fs::path temp_path() const;

    fs::path path_;
    SyncBindings bindings_;
    const Clock& clock_;
    mutable std::recursive_mutex mutex_;
    SyncSend send_;                        // guarded by mutex_
    std::map<std::string, double> times_;  // guarded by mutex_
    bool unread_ = false;                  // the file could not be read at start; guarded by mutex_
};

}  // namespace nim
