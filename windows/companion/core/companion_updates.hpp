#pragma once
// The link server's side of updates: the ready update that either source (the paired Deck
// or the website) delivers, kept as the setting "pending_update", and the updates folder
// both sources download into.
#include "companion_settings.hpp"
#include "companion_swap.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace nim {

namespace fs = std::filesystem;

inline constexpr long long UPDATE_MAX_BYTES = 134217728;
inline constexpr double UPDATE_CHECK_SECONDS = 1800.0;
inline constexpr const char* UPDATES_FOLDER = "updates";

struct ReadyUpdate {
    long long build = 0;
    std::string version;
    fs::path path;
    std::string sha256;

    Json to_json() const;
    bool operator==(const ReadyUpdate&) const = default;
};

// SHA-256 of a file in lowercase hexadecimal; nullopt when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& path);

// The stored record as a ready update for a running build, or nullopt when it does not
// count: its build is not newer, its version is from an older line, or its file is not
// "NimbrelCompanion.exe" in updates/<build>/ of the settings folder with the recorded
// SHA-256.
std::optional<ReadyUpdate> usable_pending_update(const Json& record, const fs::path& settings_folder,
                                                 long long running_build, std::string_view running_version);

struct UpdateOptions {
    long long build = -1;           // the running build; -1: BUILD
    std::string version;            // the running version; empty: VERSION
    fs::path running_exe;           // empty: this process's executable
    std::function<void()> on_change;             // something the window shows may have changed
    std::function<void()> on_update_requested;   // a requested update can start
    std::function<void(const std::string&)> set_last_error;  // the server's problem text
    FileOps* file_ops = nullptr;                 // the clean-ups' file operations; default: the real ones
};

class CompanionUpdates {
public:
    // Takes the stored pending update when it still counts; otherwise clears it and
    // cleans the updates folder.
    CompanionUpdates(Settings& settings, UpdateOptions options = {});
    CompanionUpdates(const CompanionUpdates&) = delete;
    CompanionUpdates& operator=(const CompanionUpdates&) = delete;

    long long build() const { return build_; }
    const std::string& version() const { return version_; }
    const fs::path& updates_folder() const { return updates_folder_; }
    const fs::path& running_exe() const { return running_exe_; }
    BuildClaims& claims() { return claims_; }

    std::optional<ReadyUpdate> update_ready() const;
    // Makes a verified executable the ready update unless one as new is ready already.
    void update_downloaded(long long build, const std::string& version, const fs::path& exe, const std::string& sha256);

    bool update_requested() const;
    void set_update_requested();
    // Clears the request and hands it to on_update_requested.
    void start_requested_update();
    void changed();

private:
    void take_pending_update();
    FileOps& file_ops() const;

    Settings& settings_;
    long long build_;
    std::string version_;
    fs::path running_exe_;
    fs::path updates_folder_;
    UpdateOptions options_;
    BuildClaims claims_;
    std::mutex handover_mutex_;  // one update_downloaded at a time; taken before mutex_
    mutable std::mutex mutex_;
    std::optional<ReadyUpdate> ready_;
    bool requested_ = false;
};

}  // namespace nim
