// The Deck's link client: construction, the state file, the switch and the cheap
// operations the push-to-talk path calls.
#include "nim_companion.hpp"
#include "nim_companion_util.hpp"
#include "nim_files.hpp"
#include "nim_json_bounded.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace nim {

std::string error_text(const std::string& pc_error) {
    if (pc_error == "wow_not_running") return "WoW is not running on the PC";
    if (pc_error == "wow_not_in_front") return "WoW is not the active window on the PC";
    return pc_error;
}

namespace companion_detail {

// A missing key, a null or a non-object message gives the caller's default, while a value that is
// present but not a usable number gives nullopt. With a default of 0, {} gives 0 and {"n": "5"}
// gives nullopt for "n".
std::optional<long long> as_whole(const Json& msg, const char* key, long long missing) {
    if (!msg.is_object()) return missing;
    const auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return missing;
    return as_whole(*it);
}

std::optional<long long> as_whole(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The limit lies just below 2^63, about 9.22e18, because converting a double outside the
        // range of long long is undefined. The cast below drops the fraction, so -2.7 becomes -2.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::string as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// A null counts as missing here, so the "None" of as_text is not returned for it.
std::string text_or(const Json& msg, const char* key, const std::string& missing) {
    if (!msg.is_object()) return missing;
    const auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return missing;
    return as_text(*it);
}

bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

}  // namespace companion_detail

using namespace companion_detail;

// ---- construction ----

CompanionClient::CompanionClient(fs::path config_dir, CompanionClientOptions options)
    : config_dir_(std::move(config_dir)), options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()), host_(options_.host ? *options_.host : deck_host()),
      state_path_(config_dir_ / "companion.json"), mirror_(config_dir_ / "companion", clock_),
      update_(options_.update_dir ? *options_.update_dir : host_.program_dir() / "companion") {
    // A given name is used as it is, even when empty. Only the host's name, when empty or when
    // asking for it throws, falls back to "Steam Deck".
    if (options_.device_name) {
        device_name_ = *options_.device_name;
    } else {
        try {
            device_name_ = host_.host_name();
        } catch (...) {
        }
        if (device_name_.empty()) device_name_ = "Steam Deck";
    }
    app_version_ = options_.app_version ? *options_.app_version : installed_version(host_);
    // An empty list given in the options is replaced, so there is at least one delay to use.
    if (options_.times.reconnect_delays.empty()) options_.times.reconnect_delays = RECONNECT_DELAYS;
    load_state();
    // The threads start last, since they run member functions on this object and need the state,
    // names and delays set up above.
    main_ = NamedThread("NimCompanion", [this](const StopEvent& s) { main_loop(s); });
    if (options_.listen_for_announcements)
        udp_ = NamedThread("NimCompanionUDP", [this](const StopEvent& s) { udp_loop(s); });
}

// The threads use the members, so they are joined here before any member is destroyed. close comes
// first so that they have been told to stop.
CompanionClient::~CompanionClient() {
    close();
    if (udp_.joinable()) udp_.join_for(3600.0);
    if (main_.joinable()) main_.join_for(3600.0);
}

void CompanionClient::close() {
    // Stop is set before wake, so a thread roused by wake already finds the stop set.
    stop_.set();
    wake_.set();
    std::shared_ptr<SecureChannel> ch;
    std::shared_ptr<Socket> hs;
    {
        // The pointers are copied under the lock and used after it is released. The copies keep
        // both objects alive even if another thread resets the members meanwhile.
        std::lock_guard lock(mutex_);
        ch = channel_;
        hs = handshake_;
    }
    if (ch) ch->close();
    if (hs) hs->shutdown();
}

// ---- the state file ----

fs::path CompanionClient::config_file(std::string_view name) const {
    if (!options_.legacy_dir) return config_dir_ / fs::path(name);
    return config_path(ConfigFolders{config_dir_, *options_.legacy_dir}, name);
}

// Loads the state and repairs its shape, so that later code can rely on a non-empty text
// "device_id", on "logs" and "snooze" being objects, and on "pc" being an object if it is present.
// A file that doesn't exist is no error and simply starts a new state.
void CompanionClient::load_state() {
    std::lock_guard lock(mutex_);
    // An older install's file while this folder has none; from then on this folder's.
    const fs::path source = config_file("companion.json");
    const bool from_legacy = source != state_path_;
    const ReadResult r = read_file_status(source);
    Json state = Json::object();
    bool taken = false;
    if (r.status == ReadStatus::unreadable) {
        // The file may still hold a good pairing, so nothing is written over it. The client goes
        // on with an empty state and a new device id that lives only in memory.
        read_only_ = true;
        log_line("Companion warning: can't read " + source.string() + " (" + r.error.message() +
                 "); pairing changes won't be saved");
    } else if (r.status == ReadStatus::ok) {
        // Bounded like anything a PC sends: the file is ours, but others can write it.
        if (auto doc = parse_json_bounded(r.data)) {
            state = std::move(*doc);
            taken = true;
        } else {
            log_line("Companion warning: " + source.string() +
                     " is damaged (not JSON, or nested or wide past the limits); kept as companion.json.broken");
            std::error_code ec;
            fs::rename(source, source.parent_path() / "companion.json.broken", ec);
            // Without the copy kept aside, writing would lose the pairing it may hold.
            if (ec) read_only_ = true;
            state = Json::object();
        }
    }
    if (!state.is_object()) state = Json::object();
    bool made_id = false;
    const auto id = state.find("device_id");
    if (id == state.end() || !id->is_string() || id->get<std::string>().empty()) {
        state["device_id"] = new_device_id();
        made_id = true;
    }
    if (!state.contains("logs") || !state["logs"].is_object()) state["logs"] = Json::object();
    // An older file may remember more PC log files than are kept now; the newest come last.
    for (Json& logs = state["logs"]; logs.size() > LOG_FILES_KEPT;) logs.erase(logs.begin());
    if (!state.contains("snooze") || !state["snooze"].is_object()) state["snooze"] = Json::object();
    if (state.contains("pc") && !state["pc"].is_object()) state.erase("pc");
    state_ = std::move(state);
    // A new id must be stored, or the Deck would have a different one at the next start. A state
    // taken from the older folder is stored so that this folder has its own file. In read-only
    // mode the call does nothing.
    if (made_id || (taken && from_legacy)) save_locked();
}

// Callers already hold the mutex, which is recursive, so locking again is harmless. Failures are
// logged and not thrown: the change then holds in memory but is missing from the file.
void CompanionClient::save_locked() {
    std::lock_guard lock(mutex_);
    if (read_only_) return;
    const fs::path tmp = config_dir_ / "companion.tmp";
    int fd = -1;
    try {
        fs::create_directories(config_dir_);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp.string());
        // An older temporary file keeps its mode through O_TRUNC; the key must not be readable.
        if (::fchmod(fd, 0600) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
        const std::string text = dump_json_file(state_, 2);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "write");
            }
            done += static_cast<std::size_t>(n);
        }
        // The flush comes before the rename, so the new name doesn't go to a file whose contents
        // were never flushed.
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        ::close(fd);
        // Marks the descriptor as closed, so a failing rename doesn't make the handler close it
        // again.
        fd = -1;
        fs::rename(tmp, state_path_);
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        log_line(std::string("Companion warning: could not save pairing state: ") + e.what());
    }
}

std::string CompanionClient::device_id() const {
    std::lock_guard lock(mutex_);
    return json_string(state_, "device_id");
}

std::optional<Json> CompanionClient::paired_pc() const {
    std::lock_guard lock(mutex_);
    const auto it = state_.find("pc");
    if (it == state_.end() || !it->is_object()) return std::nullopt;
    return *it;
}

// Only an explicit false switches the link off; a missing or non-boolean value counts as on. The
// caller must hold mutex_.
bool CompanionClient::enabled_locked() const {
    const auto it = state_.find("enabled");
    return !(it != state_.end() && it->is_boolean() && !it->get<bool>());
}

bool CompanionClient::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_locked();
}

// ---- small shared values ----

void CompanionClient::set_last_error(std::string text) {
    text = cut_text(text);  // it may carry the PC's text
    std::lock_guard lock(fields_mutex_);
    last_error_ = std::move(text);
}

std::optional<std::string> CompanionClient::last_error() const {
    std::lock_guard lock(fields_mutex_);
    return last_error_;
}

std::optional<Json> CompanionClient::pc_wow() const {
    std::lock_guard lock(fields_mutex_);
    return pc_wow_;
}

std::optional<double> CompanionClient::last_seen_mono() const {
    // Reads the atomic once, so the value tested is the value returned.
    const double v = last_seen_mono_.load();
    if (v < 0) return std::nullopt;
    return v;
}

void CompanionClient::set_settings_sync(std::optional<CompanionSync> sync) {
    std::lock_guard lock(fields_mutex_);
    settings_sync_ = std::move(sync);
}

// The handler is outside code, so whatever it throws is logged here and doesn't reach the calling
// thread.
void CompanionClient::message(const std::string& text) {
    if (!options_.on_message) return;
    try {
        options_.on_message(text);
    } catch (const std::exception& e) {
        log_line(std::string("Companion warning: message handler failed: ") + e.what());
    } catch (...) {
        log_line("Companion warning: message handler failed");
    }
}

void CompanionClient::pair_result(bool ok) {
    if (!options_.on_pair_result) return;
    try {
        options_.on_pair_result(ok);
    } catch (const std::exception& e) {
        log_line(std::string("Companion warning: pairing result handler failed: ") + e.what());
    } catch (...) {
        log_line("Companion warning: pairing result handler failed");
    }
}

// ---- the switch and requests ----

void CompanionClient::set_enabled(bool on, bool pair_now) {
    std::shared_ptr<SecureChannel> ch;
    {
        std::lock_guard lock(mutex_);
        // With no "enabled" in the state the link is already on, so switching it on returns here
        // and writes nothing.
        if (enabled_locked() == on) return;
        state_["enabled"] = on;
        save_locked();
        // Switching off ends the running channel but keeps the pairing in the state. The channel
        // is closed only after the lock is released.
        if (!on) ch = channel_;
    }
    if (ch) ch->close();
    wake_.set();
    log_line(std::string("Companion: PC pairing switched ") + (on ? "on" : "off"));
    if (on && pair_now && should_auto_pair()) {
        log_line("Companion: switched on with a PC app nearby, pairing now");
        request_pairing(true);
    }
}

// Only records the request and wakes the waiting thread, so the caller isn't held up by the
// pairing. While the link is off, an automatic request is dropped, but one made by hand switches
// it on.
void CompanionClient::request_pairing(bool automatic) {
    if (!enabled()) {
        if (automatic) return;
        // pair_now is false because set_enabled could otherwise file an automatic request first,
        // and this one would then be dropped below as a duplicate.
        set_enabled(true, false);
    }
    {
        std::lock_guard lock(mutex_);
        // A second request is dropped while one is waiting or a pairing is running, so pair_auto_
        // keeps the value of the first.
        if (pairing_ || pair_requested_) return;
        pair_requested_ = true;
        pair_auto_ = automatic;
    }
    wake_.set();
}

void CompanionClient::prune_announcements_locked() {
    const double now = clock_.monotonic();
    std::erase_if(table_, [&](const Json& e) {
        // An entry without "seen" counts as last seen at 0 on the monotonic clock.
        return now - e.value("seen", 0.0) > options_.times.announcement_max_age;
    });
}

// Returns the first PC in table order that announced itself recently, reports WoW and isn't
// snoozed. With the default times, an entry 25 seconds old is still in the table but is passed
// over here.
std::optional<Json> CompanionClient::auto_pair_candidate() {
    Json snooze;
    std::vector<Json> table;
    {
        std::lock_guard lock(mutex_);
        prune_announcements_locked();
        // Works on copies, so the lock isn't held during the search.
        snooze = state_["snooze"];
        table = table_;
    }
    const double now = clock_.monotonic();
    for (const auto& e : table) {
        if (now - e.value("seen", 0.0) > options_.times.announcement_fresh) continue;
        if (!truthy(e.value("wow", Json()))) continue;
        const std::string id = json_string(e, "pc_id");
        const auto s = snooze.find(id);
        // A snooze holds only while the PC's "flushes" equals the stored value. If 3 is stored,
        // the PC is skipped while it announces 3 and considered again once it announces another
        // number.
        if (s != snooze.end() && !s->is_null() && *s == e.value("flushes", Json())) continue;
        return e;
    }
    return std::nullopt;
}

bool CompanionClient::pairing_requested() const {
    std::lock_guard lock(mutex_);
    return pair_requested_;
}

// Ignores the switch and any existing pairing; should_auto_pair adds those checks.
bool CompanionClient::pc_app_nearby() { return auto_pair_candidate().has_value(); }

bool CompanionClient::should_auto_pair() {
    {
        std::lock_guard lock(mutex_);
        if (!enabled_locked() || state_.contains("pc") || pairing_ || pair_requested_) return false;
    }
    // Asked after the lock is released, because it may run the caller's own function.
    // request_pairing repeats its checks under the lock, in case a pairing began meanwhile.
    if (local_wow_running()) return false;
    return auto_pair_candidate().has_value();
}

bool CompanionClient::unpair() {
    // Copied first, because the name is needed for the message after forget_pairing has erased the
    // entry.
    const auto pc = paired_pc();
    std::shared_ptr<SecureChannel> ch;
    {
        std::lock_guard lock(mutex_);
        ch = channel_;
        // Not saved here; the save in forget_pairing below writes it.
        state_["snooze"] = Json::object();
    }
    if (ch) {
        try {
            // Must be sent before forget_pairing, which closes the channel. If sending fails, the
            // Deck still forgets the pairing.
            ch->send(Json{{"t", "unpair"}});
        } catch (const LinkError&) {
        }
    }
    forget_pairing();
    if (pc) {
        const std::string name = json_string(*pc, "pc_name");
        message("Companion unpaired from " + (name.empty() ? std::string("the PC") : repr_cut(name)));
    }
    return pc.has_value();
}

void CompanionClient::forget_pairing() {
    std::shared_ptr<SecureChannel> ch;
    {
        std::lock_guard lock(mutex_);
        // A missing "enabled" already counts as on, so this writes down the setting in force
        // without changing it.
        if (!state_.contains("enabled") && state_.contains("pc")) state_["enabled"] = true;
        state_.erase("pc");
        save_locked();
        ch = channel_;
    }
    if (ch) ch->close();
}

// Nothing is queued: without a channel, or when sending fails, the change is dropped and the
// caller isn't told.
void CompanionClient::ptt(bool held) {
    std::shared_ptr<SecureChannel> ch;
    {
        std::lock_guard lock(mutex_);
        ch = channel_;
    }
    if (!ch) return;
    try {
        ch->send(Json{{"t", "ptt"}, {"held", held}});
    } catch (const LinkError&) {
    }
}

std::string CompanionClient::request_pc_update() {
    std::shared_ptr<SecureChannel> ch;
    {
        std::lock_guard lock(mutex_);
        ch = channel_;
    }
    // A channel alone isn't enough; connected_ must be set as well.
    if (!ch || !connected_) return "not_connected";
    try {
        ch->send(Json{{"t", "update_now"}});
    } catch (const LinkError&) {
        return "not_connected";
    }
    log_line("Companion: asked the PC app to update");
    // Means only that sending didn't fail, not that the PC has updated.
    return "sent";
}

// Reuses the last answer for a short time, so frequent callers don't repeat the check. With the
// default of 5 seconds, an answer from 100.0 still serves at 104.9 and is renewed at 105.0.
bool CompanionClient::local_wow_running() {
    const double now = clock_.monotonic();
    {
        std::lock_guard lock(fields_mutex_);
        if (local_wow_ && now - local_wow_checked_ < options_.times.local_wow_check) return *local_wow_;
    }
    bool running = false;
    // Runs without fields_mutex_, which isn't recursive: a callback that read last_error(), for
    // instance, would otherwise lock it twice. Two threads may therefore check at once, and the
    // later one's answer is kept.
    if (options_.local_wow_running) {
        try {
            running = options_.local_wow_running();
        } catch (...) {
            running = false;
        }
    }
    std::lock_guard lock(fields_mutex_);
    local_wow_ = running;
    // Uses the time from before the check, so a slow check shortens how long its answer is reused.
    local_wow_checked_ = now;
    return running;
}

}  // namespace nim
