#pragma once
// The Deck plugin's own updater: the signed version file read once a day, a newer build
// offered to the Updates page, and on the player's request the download, its checks, the
// safe unpack beside the plugin and the swap job that replaces the folder from outside the
// plugin host (with a rollback when the new build does not start).
#include "nim_clock.hpp"
#include "nim_http.hpp"
#include "nim_json.hpp"
#include "nim_process.hpp"
#include "nim_thread.hpp"
#include "nim_updates.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim::deck {

namespace fs = std::filesystem;

extern const std::string UPDATE_URL;      // https://<host>/updates/deck.json
extern const std::string STANDALONE_URL;  // https://<host>/updates/deck-standalone.json
inline constexpr const char* PRODUCT = DECK_PRODUCT;
inline constexpr const char* STANDALONE_PRODUCT = "nimbrel-deck-standalone";
inline constexpr const char* STANDALONE_SERVICE = "nimbrel.service";
inline constexpr const char* PLUGIN_FOLDER = "nimbrel";
inline constexpr const char* PLUGIN_NAME = "Nimbrel";
inline constexpr std::uint64_t UNPACKED_MAX_BYTES = 2147483648ULL;
inline constexpr const char* STARTED_FILE = "started.txt";
inline constexpr const char* ROLLED_BACK_FILE = "rolled_back.txt";
inline constexpr int START_WAIT_SECONDS = 120;
inline constexpr double FIRST_CHECK_SECONDS = 60.0;
inline constexpr double CHECK_EVERY_SECONDS = 86400.0;
inline constexpr double RETRY_SECONDS = 600.0;
inline constexpr double TIMEOUT_SECONDS = 30.0;
inline constexpr std::size_t CHUNK_BYTES = 262144;

// Entry files that the plugin host and the package's runtime fix; kept in one place.
inline constexpr const char* PLUGIN_BACKEND_ENTRY = "main.py";              // in the plugin folder
inline constexpr const char* STANDALONE_HOST_ENTRY = "host.py";             // in `standalone`
inline constexpr const char* RUNTIME_INTERPRETER = "runtime/bin/python3";   // in the package

// The player's three texts.
inline constexpr const char* CHECK_FAILED_TEXT = "Couldn't check for updates. Try again later.";
inline constexpr const char* INSTALL_FAILED_TEXT = "Update failed, nothing was changed. Try again later.";

enum class LogLevel { info, warning, error };
using UpdateLogger = std::function<void(LogLevel, const std::string&)>;

// Running a system tool through the shared runner; argv[0] is a path or a name found
// through the PATH of the options' environment.
using ProcessRunner = std::function<ProcessResult(const ProcessOptions& options, std::string_view input,
                                                  double timeout_seconds)>;
// The default runner: run_process once a bare program name is found on the given PATH.
ProcessResult run_system_tool(const ProcessOptions& options, std::string_view input, double timeout_seconds);

using FreeSpaceFn = std::function<std::uint64_t(const fs::path&)>;
std::uint64_t free_space(const fs::path& folder);  // statvfs: bytes an unprivileged writer may use

// Starts the swap job for (folder to replace, new folder, previous folder); throws when refused.
using ApplyFn = std::function<void(const fs::path& target, const fs::path& new_dir, const fs::path& previous)>;

// The process's environment for system tools: the host's library and runtime paths removed,
// PATH fixed to the system folders.
Environment system_env();

struct SwapJobOptions {
    ProcessRunner runner;             // default run_system_tool
    const Clock* clock = nullptr;     // the unit name's second; the system clock by default
};

// The swap scripts; every value reaches them as a positional argument.
extern const char* const PLUGIN_SWAP_SCRIPT;
extern const char* const STANDALONE_SWAP_SCRIPT;

void apply_outside_decky(const fs::path& target, const fs::path& new_dir, const fs::path& previous,
                         const SwapJobOptions& options = {});
void apply_standalone(const fs::path& target, const fs::path& new_dir, const fs::path& previous,
                      const SwapJobOptions& options = {});
// The same swap inside this process, without a restart.
void swap_folders(const fs::path& target, const fs::path& new_dir, const fs::path& previous);

// The unpacks; both answer staging/"nimbrel" and throw NimError with the reason.
fs::path unpack_plugin_zip(const fs::path& zip, const fs::path& staging,
                           std::uint64_t max_bytes = UNPACKED_MAX_BYTES);
fs::path unpack_standalone_tarball(const fs::path& archive, const fs::path& staging,
                                   std::uint64_t max_bytes = UNPACKED_MAX_BYTES);

// The zip's central directory as stored, for the name rules (libarchive rewrites names).
struct ZipDirEntry {
    std::string name;
    std::uint32_t external_attributes = 0;
    std::uint64_t uncompressed_size = 0;
};
// Throws NimError("zip is damaged") for anything it cannot read.
std::vector<ZipDirEntry> read_zip_directory(std::string_view bytes);

// The new folder takes the owners of the installed one, entry by entry.
void copy_owners(const fs::path& installed, const fs::path& new_dir);

// The name rules of both archives: no leading "/", no "\\", no ".." part, first part "nimbrel".
bool archive_name_ok(std::string_view name);

struct UpdaterOptions {
    UpdateLogger logger;               // nothing is logged without one
    ApplyFn apply;                     // default: the variant's swap job
    std::string public_key_hex = PUBLIC_KEY_HEX;
    const Clock* clock = nullptr;      // wall-clock seconds; the system clock by default
    std::string ca_file;               // default "/etc/ssl/cert.pem" when it exists, else the system's
    FreeSpaceFn free_space;            // default statvfs
    ProcessRunner runner;              // for the default swap job
    double timeout_seconds = TIMEOUT_SECONDS;
    double wait_scale = 1.0;           // tests shorten the check loop's waits
    std::uint64_t unpacked_max_bytes = UNPACKED_MAX_BYTES;
};

class Updater {
public:
    Updater(fs::path plugin_dir, fs::path data_dir, fs::path config_dir, UpdaterOptions options = {});
    virtual ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void start();
    void stop();
    Json status();
    Json check_now(double min_gap = 0);
    Json install_async();
    void toast_shown(long long build);
    std::optional<Json> available();
    bool unsupported();
    std::string update_url();
    void install(const Json& manifest);  // throws on failure

    const fs::path& work_dir() const { return work_; }

protected:
    struct ClassSettings {
        std::string default_url;
        std::string product;
        std::string override_name;
        std::string download_name;
        std::string restart_label;
    };
    Updater(ClassSettings settings, fs::path plugin_dir, fs::path data_dir, fs::path config_dir,
            UpdaterOptions options);

    // Stops and joins the threads; a subclass calls it first in its destructor, since the
    // install thread calls the steps below.
    void shutdown();

    virtual fs::path unpack_(const fs::path& archive, const fs::path& staging);
    virtual long long build_of_(const fs::path& new_dir);
    virtual void prepare_(const fs::path& new_dir);
    virtual fs::path swap_target_();

    const fs::path plugin_dir_;
    UpdaterOptions options_;

private:
    void note_start();
    void save_state();
    void log(LogLevel level, const std::string& line) const;
    Json status_locked();
    std::string fetch_manifest_bytes(const std::string& address);
    std::unique_ptr<DownloadStream> open_address(const std::string& address);
    void download(const Json& manifest, const fs::path& file);
    void loop(const StopEvent& stop);
    bool wait(double seconds);  // true when stopped

    const ClassSettings settings_;
    const fs::path data_dir_, config_dir_, work_;
    const Clock& clock_;
    Json installed_;
    std::recursive_mutex lock_;
    std::string phase_ = "idle";
    int progress_ = 0;
    std::string error_;
    Json state_ = Json::object();
    std::optional<double> check_started_;
    StopEvent stop_;
    std::mutex threads_mutex_;
    NamedThread check_thread_;
    NamedThread install_thread_;
};

class StandaloneUpdater : public Updater {
public:
    StandaloneUpdater(fs::path app_dir, fs::path data_dir, fs::path config_dir, UpdaterOptions options = {});
    ~StandaloneUpdater() override;

protected:
    fs::path unpack_(const fs::path& archive, const fs::path& staging) override;
    long long build_of_(const fs::path& new_dir) override;
    void prepare_(const fs::path& new_dir) override;
    fs::path swap_target_() override;

private:
    const fs::path app_dir_;
};

}  // namespace nim::deck
