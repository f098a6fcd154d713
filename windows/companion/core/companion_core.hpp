#pragma once
// The core of the PC app: the build's version and the version-line rule every update
// path uses, and the link server (what it needs of the PC, Desktop, is the Windows layer's).
#include "companion_settings.hpp"
#include "nim_clock.hpp"
#include "nim_json.hpp"
#include "nim_link.hpp"
#include "nim_thread.hpp"
#include "win_desktop.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

// "development copy" and 0 without build data.
extern const std::string VERSION;
extern const long long BUILD;

// (major, minor) of a version text; nullopt when it has no such line.
std::optional<std::pair<long long, long long>> version_line(std::string_view version);
// True only when both lines exist and offered's is smaller.
bool older_line(std::string_view offered, std::string_view mine = VERSION);

inline constexpr const char* WOW_CHAT_LOG_ENABLE_COMMAND = "/run if not LoggingChat() then LoggingChat(true) end";

// ---- the link server ----

inline constexpr double PAIRING_TIMEOUT_SECONDS = 120.0;
inline constexpr double ANNOUNCE_INTERVAL_SECONDS = 5.0;
inline constexpr double LINK_IDLE_TIMEOUT_SECONDS = 35.0;
inline constexpr double HANDSHAKE_TIMEOUT_SECONDS = 15.0;  // the whole handshake stage
inline constexpr double PAIR_REVEAL_TIMEOUT_SECONDS = 5.0;  // from "pair_wait" to the Deck's reveal
inline constexpr double DISCOVERY_ANSWERS_PER_SECOND = 20.0;
inline constexpr std::size_t MAX_HANDSHAKES = 128;
// Of those, one address holds at most this many, so a slow sender cannot fill them all.
inline constexpr std::size_t MAX_HANDSHAKES_PER_ADDRESS = 2;
// New connections one address may open: a burst, then this many a second.
inline constexpr double NEW_CONNECTIONS_PER_SECOND = 1.0;
inline constexpr double NEW_CONNECTIONS_BURST = 8.0;
// A handshake that has waited less than this for its current frame never gives way.
inline constexpr double HANDSHAKE_PROMPT_SECONDS = 0.5;
// A refused connection is held open this long before it is closed (at most so many at
// once), so a sender that reconnects the moment it is closed costs the PC next to nothing.
inline constexpr double REFUSED_HOLD_SECONDS = 2.0;
inline constexpr std::size_t MAX_REFUSED_HELD = 256;
// A handshake frame that comes in pieces is read again only after this pause: a Deck's
// frames come whole, a trickle of bytes costs a few wake-ups a second.
inline constexpr double HANDSHAKE_PARTIAL_PAUSE_SECONDS = 0.25;
inline constexpr double DECK_PTT_GRACE_SECONDS = 1.0;
inline constexpr double STATUS_INTERVAL_SECONDS = 10.0;
inline constexpr double WOW_POLL_SECONDS = 3.0;
inline constexpr double LOG_POLL_SECONDS = 1.0;
inline constexpr std::size_t DECK_NAME_MAX_CHARS = 64;

class ChatLogForwarder;
class SettingsSyncLink;
class SettingsSync;

// The pairing question: true allow, false decline, nullopt no answer.
using AskAllow = std::function<std::optional<bool>(const std::string& deck_label, const std::string& code)>;

// Where the server listens and announces, and its times. The defaults are the product's;
// tests pass port 0 and 127.0.0.1.
struct CompanionServerOptions {
    int tcp_port = COMPANION_TCP_PORT;
    int udp_port = COMPANION_UDP_PORT;
    std::string bind_host = "0.0.0.0";                 // both listeners
    bool announce = true;                              // periodic announcements
    std::string announce_host = "255.255.255.255";     // where announcements go
    int announce_port = COMPANION_UDP_PORT;            // also the port of the typed Deck address
    double announce_interval_seconds = ANNOUNCE_INTERVAL_SECONDS;
    double handshake_timeout_seconds = HANDSHAKE_TIMEOUT_SECONDS;
    double reveal_timeout_seconds = PAIR_REVEAL_TIMEOUT_SECONDS;
    double discovery_answers_per_second = DISCOVERY_ANSWERS_PER_SECOND;
    double idle_timeout_seconds = LINK_IDLE_TIMEOUT_SECONDS;
    double wow_poll_seconds = WOW_POLL_SECONDS;
    double status_interval_seconds = STATUS_INTERVAL_SECONDS;
    std::size_t max_handshakes = MAX_HANDSHAKES;       // connections in their handshake at once
    std::size_t max_handshakes_per_address = MAX_HANDSHAKES_PER_ADDRESS;
    double new_connections_per_second = NEW_CONNECTIONS_PER_SECOND;  // per address
    double new_connections_burst = NEW_CONNECTIONS_BURST;
    double handshake_prompt_seconds = HANDSHAKE_PROMPT_SECONDS;
    double refused_hold_seconds = REFUSED_HOLD_SECONDS;
    const Clock* clock = nullptr;                      // default: the system clock
};

class CompanionServer {
public:
    // One adopted (or adoptable) Deck connection. Replaced whole, never changed in place,
    // except for the fields its own thread keeps (atomics).
    struct Connection {
        std::shared_ptr<SecureChannel> channel;  // role "pc"
        std::string deck_id;
        std::string deck_name;
        std::string address;
        std::atomic<double> last_seen{0.0};  // monotonic
        std::atomic<bool> deck_ptt_held{false};
        std::atomic<double> deck_ptt_released{-std::numeric_limits<double>::infinity()};
        std::atomic<bool> ended_by_server{false};  // replaced, dropped or stopped by us
        std::atomic<bool> idle_closed{false};      // closed by the watch thread for silence
    };
    using ConnectionPtr = std::shared_ptr<Connection>;
    // A message kind's handler, on the connection's thread. Throwing ends the connection.
    using MessageHandler = std::function<void(const ConnectionPtr&, const Json&)>;

    CompanionServer(Settings& settings, Desktop& desktop, AskAllow ask_allow, std::function<void()> on_change = {},
                    std::function<void()> on_update_requested = {}, CompanionServerOptions options = {});
    ~CompanionServer();
    CompanionServer(const CompanionServer&) = delete;
    CompanionServer& operator=(const CompanionServer&) = delete;

    // Starts the watch thread, then opens the listeners when the Deck link is on. Throws
    // std::system_error when the ports are taken (the watch thread keeps running).
    void start();
    void stop();
    bool deck_link_on() const;
    // False when switching on found the ports taken.
    bool set_deck_link(bool on);
    void after_wake();
    void forget_decks();

    ConnectionPtr connection() const;
    std::optional<std::string> last_error() const;
    void set_last_error(std::optional<std::string> text);
    std::optional<pc_wow_record> wow() const;
    Desktop& desktop() { return desktop_; }
    Settings& settings() { return settings_; }
    bool listening() const;
    int tcp_port() const;  // bound (or wanted) ports
    int udp_port() const;
    std::size_t handshakes_in_progress() const;

    // ---- input, the Deck's push-to-talk, status ----
    input_result do_input(std::string_view kind, const std::string& value);
    bool deck_ptt_busy(double grace_seconds = DECK_PTT_GRACE_SECONDS) const;
    void set_on_deck_ptt(std::function<void(bool held)> callback);
    void send_status(ConnectionPtr conn = nullptr);
    Json status_message() const;

    // Whether the player lets the chat log be used; any failure counts as false. By
    // default the privacy answers in the settings folder decide.
    void set_chat_log_allowed(std::function<bool()> hook);
    bool chat_log_allowed() const;

    // ---- seams for what rides on the link (chat log, updates, settings sync) ----
    // Where a hook runs among the others of its kind, whatever order they were added in:
    // on adoption the status goes out, then the update check, then the settings; in each
    // watch tick the periodic update check comes before forwarding the chat log.
    enum class HookOrder { updates, chat_log, settings_sync, other };
    // Call these before start.
    void add_handler(std::string kind, MessageHandler handler);
    void add_adopting_hook(std::function<void(const ConnectionPtr&)> hook);  // under the server lock
    void add_adopted_hook(std::function<void(const ConnectionPtr&)> hook,   // after the status went out
                          HookOrder order = HookOrder::other);
    void add_dropped_hook(std::function<void()> hook);  // the current one went away
    void add_watch_step(std::function<void()> step, HookOrder order = HookOrder::other);  // each watch tick
    // Sends only while conn is the current connection and its channel is open.
    bool send_if_current(const ConnectionPtr& conn, const Json& message);
    std::recursive_mutex& server_mutex() const { return server_mutex_; }
    long long log_flushes() const { return log_flushes_.load(); }
    void count_flush() { ++log_flushes_; }
    void changed();  // on_change, guarded
    // Serves a channel whose handshake is already done as the current connection, on the
    // caller's thread, until it ends: what follows a handshake (tests and fuzzing drive
    // the message handlers through it).
    void serve_channel(std::shared_ptr<SecureChannel> channel, const std::string& deck_id);

    // ---- the chat log and the settings sync (companion_forwarding) ----
    ChatLogForwarder& chat_log() { return *chat_log_; }
    // The window shell's sync; none until it sets one.
    void set_settings_sync(std::shared_ptr<SettingsSync> sync);
    std::shared_ptr<SettingsSync> settings_sync() const;

private:
    struct Listeners;

    void open_listeners();
    void close_listeners();
    void drop_connection();
    void accept_loop(const StopEvent& period, socket_id fd);
    void discovery_loop(const StopEvent& period, socket_id fd);
    // One connection in its handshake. A newer one may take its place (gave_way) when this
    // one has waited longest for a whole frame.
    struct Handshake {
        std::shared_ptr<Socket> sock;
        std::string address;
        std::atomic<bool> gave_way{false};
        // Monotonic time its current frame began to be awaited; infinity while the server
        // itself works on it.
        mutable std::atomic<double> waiting_since{0.0};
    };
    using HandshakePtr = std::shared_ptr<Handshake>;
    // A slot for a new connection, or none when a cap or its address's rate refuses it.
    HandshakePtr admit_handshake(const std::shared_ptr<Socket>& sock, std::string address);
    void leave_handshake(const HandshakePtr& slot);
    void handshake_done(const Handshake& slot);  // its new connection is given back
    // One plain handshake frame, its wait marked on the slot.
    Json read_handshake_frame(const std::shared_ptr<Socket>& sock, const Handshake* slot);
    void serve(std::shared_ptr<Socket> sock, HandshakePtr slot);
    // Sets last_error for the exception being handled.
    void note_failure(const ConnectionPtr& conn);
    void run_connection(ConnectionPtr& conn, const std::function<void()>& body,
                        const std::function<void()>& leave_handshake, const Handshake* slot = nullptr);
    void serve_connection(const std::shared_ptr<Socket>& sock, ConnectionPtr& conn,
                          const std::function<void()>& leave_handshake, const Handshake* slot);
    using Deadline = std::chrono::steady_clock::time_point;
    ConnectionPtr pair(const std::shared_ptr<Socket>& sock, const Json& hello, Deadline stage_end,
                       const std::function<void()>& leave_handshake, const Handshake* slot);
    ConnectionPtr resume(const std::shared_ptr<Socket>& sock, const Json& hello, Deadline stage_end,
                         const std::function<void()>& leave_handshake, const Handshake* slot);
    void adopt(const ConnectionPtr& conn);
    void read_loop(const ConnectionPtr& conn);
    void handle_input(const ConnectionPtr& conn, const Json& msg, std::string_view text, std::string_view kind);
    void handle_ptt(const ConnectionPtr& conn, const Json& msg);
    void watch_loop(const StopEvent& stop);
    void look_for_wow(bool& status_due);
    Json here_info(int tcp_port) const;
    void reap_connection_threads(bool all, double seconds);
    bool stopping() const { return stop_.is_set(); }

    Settings& settings_;
    Desktop& desktop_;
    AskAllow ask_allow_;
    std::function<void()> on_change_;
    std::function<void()> on_update_requested_;
    CompanionServerOptions options_;
    const Clock& clock_;

    mutable std::recursive_mutex server_mutex_;  // the current connection (and the chat-log tail)
    ConnectionPtr connection_;                    // under server_mutex_
    std::mutex input_mutex_;                      // one keyboard input at a time
    std::mutex pairing_mutex_;                    // only tried
    std::atomic<bool> pairing_asked_{false};      // the player is being asked (pairing_mutex_ held)
    mutable std::mutex network_mutex_;            // opening and closing the listeners
    std::unique_ptr<Listeners> listeners_;        // under network_mutex_

    mutable std::mutex state_mutex_;  // the small shared values below
    std::optional<std::string> last_error_;
    std::optional<pc_wow_record> wow_;
    std::function<void(bool)> on_deck_ptt_;
    std::function<bool()> chat_log_allowed_;
    int wanted_tcp_port_;
    int wanted_udp_port_;

    std::map<std::string, MessageHandler> handlers_;  // fixed before start
    std::vector<std::function<void(const ConnectionPtr&)>> adopting_hooks_;
    std::vector<std::pair<HookOrder, std::function<void(const ConnectionPtr&)>>> adopted_hooks_;  // in order
    std::vector<std::function<void()>> dropped_hooks_;
    std::vector<std::pair<HookOrder, std::function<void()>>> watch_steps_;  // in order

    StopEvent stop_;
    std::atomic<bool> started_{false};
    std::atomic<bool> look_for_wow_now_{false};
    mutable std::mutex handshakes_mutex_;
    std::list<HandshakePtr> handshakes_;  // under handshakes_mutex_, oldest first
    struct NewConnections {
        double tokens = 0.0;
        double at = 0.0;  // monotonic
    };
    std::map<std::string, NewConnections> new_connections_;  // per address, under handshakes_mutex_
    std::atomic<long long> log_flushes_{0};
    NamedThread watch_;

    // Connection threads and the sockets they serve, so stop can wake and join them.
    struct ConnThread {
        std::shared_ptr<Socket> sock;
        std::shared_ptr<std::atomic<bool>> done;
        NamedThread thread;
    };
    std::mutex conn_threads_mutex_;
    std::list<ConnThread> conn_threads_;

    std::unique_ptr<ChatLogForwarder> chat_log_;
    std::unique_ptr<SettingsSyncLink> sync_link_;
};

}  // namespace nim
