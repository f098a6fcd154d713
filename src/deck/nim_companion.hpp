#pragma once
// The Steam Deck's end of the encrypted link to the PC app: its state file, discovery of
// PCs on the home network, pairing on request, resuming with back-off, the channel and
// what the Deck does with each message, the acknowledged typing requests, the mirror of
// the PC's chat log and the offer of the companion executable the Deck install carries.
#include "nim_clock.hpp"
#include "nim_json.hpp"
#include "nim_link.hpp"
#include "nim_session.hpp"
#include "nim_thread.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

// ---- constants (seconds unless the name says otherwise) ----

inline constexpr double PING_INTERVAL_SECONDS = 10.0;
inline constexpr double DECK_LINK_IDLE_TIMEOUT_SECONDS = 35.0;
inline constexpr double LOCAL_WOW_CHECK_SECONDS = 5.0;
inline const std::vector<double> RECONNECT_DELAYS = {2.0, 4.0, 8.0, 15.0};
inline constexpr double DISCOVERY_WAIT_SECONDS = 3.0;
inline constexpr double PAIRING_WAIT_SECONDS = 130.0;
inline constexpr double ANNOUNCEMENT_FRESH_SECONDS = 20.0;
// A PC that has not announced itself for this long is no longer offered, and the table
// of announcing PCs never holds more than ANNOUNCEMENT_MAX_PCS, whatever arrives.
inline constexpr double ANNOUNCEMENT_MAX_AGE_SECONDS = 30.0;
inline constexpr std::size_t ANNOUNCEMENT_MAX_PCS = 32;
inline constexpr double CONNECT_TIMEOUT_SECONDS = 5.0;
inline constexpr double DECK_HANDSHAKE_TIMEOUT_SECONDS = 15.0;
inline constexpr double IDLE_WAIT_SECONDS = 5.0;
inline constexpr double AFTER_PAIRING_WAIT_SECONDS = 5.0;

inline constexpr double TYPE_ACK_TIMEOUT_SECONDS = 2.0;
inline constexpr double KEY_ACK_TIMEOUT_SECONDS = 1.0;
inline constexpr double SESSION_GRACE_SECONDS = 300.0;
inline constexpr std::size_t UPDATE_CHUNK_BYTES = 49152;
// What a PC's chat-log batches may make the state file keep: file names longer than this
// are kept by their digest, and only the newest few files are remembered.
inline constexpr std::size_t LOG_FILE_KEY_MAX_BYTES = 256;
inline constexpr std::size_t LOG_FILES_KEPT = 16;
inline constexpr const char* COMPANION_EXE_NAME = "NimbrelCompanion.exe";
// The signed version document of the carried executable, the same file the website serves.
inline constexpr const char* COMPANION_SIGNED_FILE = "pc.json";
inline constexpr const char* COMPANION_PRODUCT = "nimbrel-pc";
inline constexpr std::size_t SIGNED_DOCUMENT_MAX_BYTES = 65536;

// The PC's refusal codes in the Deck's words; other errors pass unchanged.
std::string error_text(const std::string& pc_error);

// ---- the Deck's system, behind a seam so tests run anywhere ----

class DeckHost {
public:
    virtual ~DeckHost() = default;
    virtual std::string host_name() const;
    virtual std::optional<std::string> env(const std::string& name) const;
    // The folder of the running program's own files.
    virtual fs::path program_dir() const;
};
const DeckHost& deck_host();

// The Deck plugin's installed version ("" when it can't be told).
std::string installed_version(const DeckHost& host = deck_host());

// ---- local wall-clock times without a zone, to the microsecond ----

struct LocalTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
};
// ISO date and time as the PC writes it ("2026-01-01T00:00:02.000"); nullopt otherwise.
std::optional<LocalTime> parse_iso_local(std::string_view text);
LocalTime local_now(const Clock& clock);

// One chat-log line moved from the PC's clock onto the Deck's.
std::string remap_log_line(const std::string& line, const LocalTime& pc_now, const LocalTime& deck_now);

// Writes the mirror files of the PCs' chat logs, one per PC, only ever appended to.
class CompanionLogMirror {
public:
    explicit CompanionLogMirror(fs::path folder, const Clock& clock = system_clock());
    const fs::path& folder() const { return folder_; }
    fs::path path_for(std::string_view pc_id) const;
    // The number of lines written; throws std::system_error when the file can't be written.
    std::size_t append(std::string_view pc_id, const std::vector<std::string>& lines, const LocalTime& pc_now,
                       std::optional<LocalTime> deck_now = std::nullopt);

private:
    fs::path folder_;
    const Clock& clock_;
};

// The companion executable the Deck install carries, offered to the PC in chunks.
class CompanionUpdate {
public:
    struct Info {
        std::string version;  // the build as text when build.json has none
        long long build = 0;
        long long size = 0;
        std::string sha256;
        std::optional<std::string> signed_document;  // the text of COMPANION_SIGNED_FILE
    };
    explicit CompanionUpdate(fs::path folder);
    const fs::path& folder() const { return folder_; }
    std::optional<Info> info();
    // Up to size bytes from offset; throws std::system_error.
    std::string read(long long offset, std::size_t size) const;

private:
    fs::path folder_;
    std::mutex mutex_;
    std::optional<std::pair<long long, long long>> cached_key_;  // (size, mtime ns)
    std::string cached_digest_;
};

// ---- the client ----

// The Deck's settings sync as the link sees it: told of each channel with a send
// function, and given each "settings" message.
struct CompanionSync {
    std::function<void(std::function<bool(const Json&)> send)> connected;
    std::function<void(const Json& message)> receive;
};

struct CompanionTimes {
    double ping_interval = PING_INTERVAL_SECONDS;
    double idle_timeout = DECK_LINK_IDLE_TIMEOUT_SECONDS;
    double local_wow_check = LOCAL_WOW_CHECK_SECONDS;
    std::vector<double> reconnect_delays = RECONNECT_DELAYS;
    double discovery_wait = DISCOVERY_WAIT_SECONDS;
    double discovery_resend = 1.0;
    double pairing_wait = PAIRING_WAIT_SECONDS;
    double announcement_fresh = ANNOUNCEMENT_FRESH_SECONDS;
    double announcement_max_age = ANNOUNCEMENT_MAX_AGE_SECONDS;
    double connect_timeout = CONNECT_TIMEOUT_SECONDS;
    double handshake_timeout = DECK_HANDSHAKE_TIMEOUT_SECONDS;
    double idle_wait = IDLE_WAIT_SECONDS;
    double after_pairing_wait = AFTER_PAIRING_WAIT_SECONDS;
    double type_ack_timeout = TYPE_ACK_TIMEOUT_SECONDS;
    double key_ack_timeout = KEY_ACK_TIMEOUT_SECONDS;
    double session_grace = SESSION_GRACE_SECONDS;
};

struct CompanionClientOptions {
    std::optional<std::string> device_name;                 // default: the host name, else "Steam Deck"
    std::function<bool()> local_wow_running;                // default: never
    std::function<void(const std::string&)> on_message;     // texts for the player
    std::function<void(bool)> on_pair_result;               // once per pairing attempt
    int udp_port = COMPANION_UDP_PORT;                      // where announcements are heard (0: any)
    bool listen_for_announcements = true;
    std::string broadcast_address = "255.255.255.255";      // where discovery goes
    std::optional<fs::path> update_dir;                     // default: "companion" beside the program
    // An older install's folder: its companion.json and privacy answers are read while the
    // config folder has none (the state is then saved into the config folder at once).
    std::optional<fs::path> legacy_dir;
    std::optional<std::string> app_version;                 // default: installed_version()
    // Beyond the product's fixed values, so tests stay on 127.0.0.1 with free ports.
    std::string listen_host = "0.0.0.0";
    int discovery_port = 0;                                 // 0: udp_port
    // The player's chat-log choice on this Deck; unset or failing counts as off.
    std::function<bool()> chat_log_allowed;
    // The key that checks the carried executable's signed document; empty: the product's.
    std::string update_public_key_hex;
    CompanionTimes times;
    const Clock* clock = nullptr;      // default: the system clock
    const DeckHost* host = nullptr;    // default: the Deck's own system
    // Tests: told each back-off wait before it starts.
    std::function<void(double seconds)> on_backoff;
};

class CompanionClient {
public:
    CompanionClient(fs::path config_dir, CompanionClientOptions options = {});
    ~CompanionClient();
    CompanionClient(const CompanionClient&) = delete;
    CompanionClient& operator=(const CompanionClient&) = delete;

    // ---- the state and the switch ----
    const fs::path& state_path() const { return state_path_; }
    bool read_only() const { return read_only_.load(); }
    std::string device_id() const;
    std::optional<Json> paired_pc() const;
    bool enabled() const;
    void set_enabled(bool on, bool pair_now = true);
    void request_pairing(bool automatic = false);
    bool should_auto_pair();
    bool pc_app_nearby();
    bool unpair();
    void forget_pairing();
    void ptt(bool held);
    std::string request_pc_update();  // "sent" or "not_connected"
    bool local_wow_running();
    std::vector<Json> discover(double wait_seconds = DISCOVERY_WAIT_SECONDS);
    void close();

    // ---- on a running channel ----
    [[nodiscard]] std::pair<bool, std::optional<std::string>> type_text(const std::string& text);
    [[nodiscard]] std::pair<bool, std::optional<std::string>> press_key(const std::string& key);
    bool is_active();
    std::optional<wow_session_record> remote_session();
    // Runs a channel whose handshake is already done, on the caller's thread, until it
    // ends: what follows a pairing or a resume (tests and fuzzing drive the PC's
    // messages through it).
    void serve_channel(const std::shared_ptr<SecureChannel>& channel) { run_channel(channel, {}); }

    // ---- fields other parts read ----
    bool connected() const { return connected_.load(); }
    bool pairing() const { return pairing_.load(); }
    // A pairing was asked for and has not begun yet.
    bool pairing_requested() const;
    std::optional<Json> pc_wow() const;
    std::optional<double> last_seen_mono() const;
    std::optional<std::string> last_error() const;
    void set_settings_sync(std::optional<CompanionSync> sync);
    const std::string& device_name() const { return device_name_; }
    const std::string& app_version() const { return app_version_; }
    CompanionLogMirror& mirror() { return mirror_; }
    CompanionUpdate& update() { return update_; }
    // The port the announcement listener is bound to (0 before it is, or without one).
    int announcement_port() const { return udp_bound_port_.load(); }
    // Noting one "here" datagram from address; the noted entry, or none (the listener's step).
    std::optional<Json> note_datagram(std::string_view datagram, const std::string& address);
    std::vector<Json> announcements() const;

private:
    struct Pending;
    using Result = std::pair<bool, std::optional<std::string>>;

    // state file
    void load_state();
    void save_locked();
    // A file of the config folder, or the older folder's while only that one has it.
    fs::path config_file(std::string_view name) const;
    bool enabled_locked() const;
    void set_last_error(std::string text);
    void message(const std::string& text);
    void pair_result(bool ok);

    // network
    void main_loop(const StopEvent& thread_stop);
    void udp_loop(const StopEvent& thread_stop);
    std::shared_ptr<Socket> connect_to(const std::string& address, int port);
    void run_pairing(bool automatic);
    bool resume();
    std::optional<std::pair<std::string, int>> paired_address();
    void run_channel(const std::shared_ptr<SecureChannel>& channel, std::function<void()> after_ready);
    void prune_announcements_locked();
    std::optional<Json> auto_pair_candidate();
    void hold_handshake(std::shared_ptr<Socket> sock);

    // messages
    void handle(const std::shared_ptr<SecureChannel>& channel, const Json& msg);
    void on_ack(const Json& msg);
    void on_status(const Json& msg);
    void on_log(const std::shared_ptr<SecureChannel>& channel, const Json& msg);
    void on_update_check(const std::shared_ptr<SecureChannel>& channel, const Json& msg);
    void on_update_get(const std::shared_ptr<SecureChannel>& channel, const Json& msg);
    static void fail_pending(const std::map<long long, std::shared_ptr<Pending>>& waiting);
    Result request(const char* kind, const char* field, const std::string& value, double timeout);
    bool chat_log_allowed() const;
    std::optional<Json> offer(const CompanionUpdate::Info& info);

    fs::path config_dir_;
    CompanionClientOptions options_;
    const Clock& clock_;
    const DeckHost& host_;
    fs::path state_path_;
    std::string device_name_;
    std::string app_version_;
    CompanionLogMirror mirror_;
    CompanionUpdate update_;

    mutable std::recursive_mutex mutex_;  // the state, channel, pending requests, pairing request, table
    Json state_ = Json::object();
    std::atomic<bool> read_only_{false};
    std::shared_ptr<SecureChannel> channel_;
    std::shared_ptr<Socket> handshake_;  // the socket of a handshake in progress, so close can end it
    std::map<long long, std::shared_ptr<Pending>> pending_;
    long long next_id_ = 1;
    bool pair_requested_ = false;
    bool pair_auto_ = false;
    std::vector<Json> table_;  // announcing PCs in the order first noted
    std::atomic<bool> status_seen_{false};  // the current channel's first "status" arrived

    std::atomic<bool> connected_{false};
    std::atomic<bool> pairing_{false};
    std::atomic<double> last_seen_mono_{-1.0};  // < 0: nothing received yet
    std::atomic<int> udp_bound_port_{0};

    mutable std::mutex fields_mutex_;  // the small values below
    std::optional<std::string> last_error_;
    std::optional<Json> pc_wow_;
    std::optional<CompanionSync> settings_sync_;
    std::optional<bool> local_wow_;
    double local_wow_checked_ = 0.0;

    StopEvent stop_;
    StopEvent wake_;
    NamedThread main_;
    NamedThread udp_;
};

}  // namespace nim
