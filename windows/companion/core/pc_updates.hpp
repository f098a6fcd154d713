#pragma once
// The website update check: reads the signed version file once a minute after start and
// then once a day, downloads a newer build into the updates folder and hands the checked
// file to the link server's update side, which makes it the ready update.
#include "companion_settings.hpp"
#include "companion_updates.hpp"
#include "nim_clock.hpp"
#include "nim_http.hpp"
#include "nim_thread.hpp"
#include "nim_updates.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace nim {

extern const std::string UPDATE_URL;  // set by the build; the path is "/updates/pc.json"
inline constexpr const char* PRODUCT = "nimbrel-pc";
inline constexpr double FIRST_CHECK_SECONDS = 60.0;
inline constexpr double CHECK_EVERY_SECONDS = 86400.0;
inline constexpr double RETRY_SECONDS = 600.0;
inline constexpr double TIMEOUT_SECONDS = 30.0;
inline constexpr std::size_t CHUNK_BYTES = 262144;

// Reads a whole address, failing with "too big" past limit bytes.
using FetchFn = std::function<std::string(const std::string& address, std::size_t limit)>;
using OpenerFn = std::function<std::unique_ptr<DownloadStream>(const std::string& address, double timeout_seconds)>;

struct WebUpdatesOptions {
    FetchFn fetch;                     // default: http_fetch
    OpenerFn opener;                   // default: http_open
    const Clock* clock = nullptr;      // a test clock: its sleep stands for each wait
    std::string public_key_hex = PUBLIC_KEY_HEX;
    std::string ca_file;               // for the default fetch and opener
    std::string url;                   // the version file's address when update_url is unset; none: the website's
};

struct WebProgress {
    std::string version;
    long long done = 0;
    long long size = 0;
};

class WebUpdates {
public:
    WebUpdates(Settings& settings, CompanionUpdates& server, WebUpdatesOptions options = {});
    ~WebUpdates();
    WebUpdates(const WebUpdates&) = delete;
    WebUpdates& operator=(const WebUpdates&) = delete;

    std::string url() const;
    bool allowed(const std::string& address) const;
    void start();  // the thread "pc-updates"
    void stop();

    bool check();  // true when it succeeded, also with nothing to do
    std::string message() const;
    bool unsupported() const;
    std::optional<std::pair<std::string, double>> progress() const;
    std::string last_error() const;
    // What the last check found: "" (none ran yet), "up_to_date", "newer" or "failed". The
    // pages say "up to date" only after a check that answered so.
    std::string check_state() const { return check_state_.get(); }
    std::optional<ReadyUpdate> ready_update() const { return server_.update_ready(); }

private:
    bool allowed_file() const;  // the setting update_url is set and not empty
    bool download(const Manifest& m);
    void loop();
    bool wait(double seconds);  // true when stopped
    void fail(const std::string& text, bool log);
    void store(const char* key, const Json& value);  // a failed save is logged, not fatal

    Settings& settings_;
    CompanionUpdates& server_;
    WebUpdatesOptions options_;
    StopEvent stop_;
    Guarded<std::optional<WebProgress>> downloading_;
    Guarded<std::string> last_error_;
    Guarded<std::string> check_state_;
    NamedThread thread_;
};

// The voice service's hooks, answered by the last WebUpdates built.
bool unsupported_now();
std::optional<std::string> waiting_version();

}  // namespace nim
