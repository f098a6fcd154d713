#pragma once
// The PC app's one settings store over companion.json in the settings folder.
#include "nim_clock.hpp"
#include "nim_json.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

inline constexpr const char* SETTINGS_FILE = "companion.json";
inline constexpr const char* SETTINGS_TMP = "companion.tmp";
inline constexpr const char* SETTINGS_BROKEN = "companion.json.broken";
inline constexpr std::size_t DECK_VERSION_MAX_CHARS = 32;

struct DeckInfo {
    std::string id;
    std::string name;
    std::string version;
    bool operator==(const DeckInfo&) const = default;
};

// Bytes in, bytes out; the app passes the current user's key protection.
using KeyHook = std::function<std::string(std::string_view)>;

struct SettingsHooks {
    KeyHook protect;    // default: bytes unchanged
    KeyHook unprotect;  // default: bytes unchanged
    const Clock* clock = nullptr;  // default: the system clock
};

class Settings {
public:
    using Hooks = SettingsHooks;

    // Makes the folder if missing, removes the temporary files that saves killed midway
    // left there, and loads companion.json. Throws std::system_error
    // when the folder cannot be made or a first save fails.
    explicit Settings(fs::path folder, Hooks hooks = {});
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const fs::path& folder() const { return folder_; }
    const fs::path& path() const { return path_; }

    // True when companion.json existed but could not be read: it is left alone and
    // changes live only in memory for this run.
    bool memory_only() const;

    void save();
    // The stored value (null when stored as null), or def when the key is absent.
    Json get(const std::string& key, const Json& def = nullptr) const;
    bool contains(const std::string& key) const;
    void set(const std::string& key, Json value);
    // A boolean setting: def for anything that is not true or false.
    bool get_bool(const std::string& key, bool def) const;
    Json data() const;  // a copy of the whole document

    std::optional<std::string> deck_key(const std::string& deck_id) const;
    void add_deck(const std::string& deck_id, const std::string& name, std::string_view pairing_key);
    void forget_decks();
    void remove_deck(const std::string& deck_id);
    void set_deck_version(const std::string& deck_id, std::string_view version);
    std::optional<DeckInfo> deck_info() const;
    std::vector<std::string> deck_names() const;

    std::optional<Json> log_state(const std::string& file_key) const;
    void set_log_state(const std::string& file_key, const Json& record);

    // The store's re-entrant lock, for callers that read several values as one step.
    std::recursive_mutex& mutex() const { return mutex_; }

private:
    void load();
    void save_locked();
    Json& object_member(const char* key);  // under the lock: data_[key], made an object if it is not

    fs::path folder_;
    fs::path path_;
    Hooks hooks_;
    mutable std::recursive_mutex mutex_;
    Json data_ = Json::object();
    bool memory_only_ = false;
};

// The PC's local time as YYYY-MM-DDTHH:MM:SS.mmm, as WoW writes it in its chat log.
std::string pc_clock_now(const Clock& clock = system_clock());

// The computer's host name, or "Windows PC" when it has none.
std::string host_pc_name();

}  // namespace nim
