/*
 * Keeps a fixed set of settings the same on two paired devices, the later change winning. A local
 * change is stamped, saved and sent; a new connection sends every setting that can be read;
 * receive compares times and applies what is newer through the bound setters. Values and some
 * change times live behind the bindings, while the other times are kept in times_ and in a small
 * JSON file. mutex_ guards times_, send_ and saving, and is released before getters, setters or
 * the send function are called.
 */
#include "nim_settings_sync.hpp"

#include "nim_files.hpp"
#include "nim_json_bounded.hpp"
#include "nim_log.hpp"
#include "nim_write_via.hpp"

#include <algorithm>

namespace nim {
namespace settings_sync {
namespace {

bool is_key(const std::string& key) { return std::find(KEYS.begin(), KEYS.end(), key) != KEYS.end(); }

// A number in the sense of the other device's JSON: true and false are not numbers.
bool is_number(const Json& v) { return v.is_number(); }

// An empty list passes, since all_of holds for no elements; the same goes for an empty object in
// name_flags.
bool texts(const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); });
}

bool name_flags(const Json& v) {
    return v.is_object() && std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_boolean(); });
}

}  // namespace

// Applied in both directions: message leaves out values that fail, and receive ignores them. A key
// not named here is refused, so a new setting needs a rule here as well as its entry in KEYS.
bool valid(const std::string& key, const Json& value) {
    if (key == "chat_log" || key == "emote_words_on" || key == "message_names_on" ||
        key == "message_names_first_only")
        return value.is_boolean();
    if (key == "remember_minutes") {
        // Unsigned values are tested first and on their own, because a huge one would not fit the
        // signed type used below. 0 and 1440 pass; 1441, -1 and 30.0 do not.
        if (value.is_number_unsigned()) return value.get<unsigned long long>() <= 1440;
        if (value.is_number_integer()) {
            const long long v = value.get<long long>();
            return v >= 0 && v <= 1440;
        }
        return false;
    }
    if (key == "remember_channels" || key == "emote_words") return texts(value);
    if (key == "message_names_players" || key == "message_names_first") return name_flags(value);
    return false;
}

// Answers two texts. For on = false and from_pc = true they are "Learn names from WoW's chat log
// is now off" and "You switched it off in the PC app."
std::pair<std::string, std::string> chat_log_toast(bool on, bool from_pc) {
    const std::string state = on ? "on" : "off";
    return {"Learn names from WoW's chat log is now " + state,
            "You switched it " + state + " " + (from_pc ? "in the PC app" : "on your Steam Deck") + "."};
}

}  // namespace settings_sync

using settings_sync::KEYS;

// An entry with an empty function counts as no source, so its time is kept in times_ like the
// others.
bool SettingsSync::has_time_source(const std::string& key) const {
    auto it = bindings_.time_of.find(key);
    return it != bindings_.time_of.end() && it->second;
}

namespace {

// The stored change times; nullopt when the file is there but cannot be read now. A
// missing or damaged file counts as no changes here: the other device's changed values
// then win at the next exchange.
std::optional<std::map<std::string, double>> read_times(const fs::path& path, std::error_code* error = nullptr) {
    std::map<std::string, double> out;
    const ReadResult r = read_file_status(path);
    if (r.status == ReadStatus::unreadable) {
        if (error) *error = r.error;
        return std::nullopt;
    }
    if (r.status == ReadStatus::missing) return out;
    auto doc = parse_json_bounded(r.data);
    if (!doc || !doc->is_object()) return out;
    auto times = doc->find("times");
    if (times == doc->end() || !times->is_object()) return out;
    // Entries are judged one by one: an unknown key or a time that is not a number is dropped and
    // the rest are kept.
    for (auto it = times->begin(); it != times->end(); ++it)
        if (settings_sync::is_key(it.key()) && settings_sync::is_number(*it)) out[it.key()] = it->get<double>();
    return out;
}

}  // namespace

SettingsSync::SettingsSync(const fs::path& folder, SyncBindings bindings, const Clock& clock)
    : path_(folder / settings_sync::SYNC_FILE), bindings_(std::move(bindings)), clock_(clock) {
    // A leftover of a write that never finished holds nothing the file does not.
    std::error_code ec;
    fs::remove(temp_path(), ec);
    std::error_code read_error;
    if (auto times = read_times(path_, &read_error)) {
        times_ = std::move(*times);
        return;
    }
    // Makes save_locked merge the file's times before it first writes, so that this run does not
    // wipe out times it never saw.
    unread_ = true;
    log_line("Settings sync: could not read the change times (" + read_error.message() +
             "); the file is kept until it can be read");
}

fs::path SettingsSync::temp_path() const { return path_.string() + ".tmp"; }

// Answers 0.0 for a setting with no known change, and also when its own time source throws. Any
// dated change from the other device then beats it. It takes mutex_ itself for stored times, so it
// is called with the lock free.
double SettingsSync::changed_at(const std::string& key) const {
    if (has_time_source(key)) {
        try {
            return bindings_.time_of.at(key)().value_or(0.0);
        } catch (...) {
            return 0.0;
        }
    }
    std::lock_guard lock(mutex_);
    auto it = times_.find(key);
    return it == times_.end() ? 0.0 : it->second;
}

void SettingsSync::changed(const std::vector<std::string>& keys) {
    const double now = clock_.wall();
    std::vector<std::string> kept;
    // Unknown keys and repeats are dropped; if nothing is left, nothing is saved or sent.
    for (const auto& key : keys)
        if (settings_sync::is_key(key) && std::find(kept.begin(), kept.end(), key) == kept.end()) kept.push_back(key);
    if (kept.empty()) return;
    SyncSend send;
    {
        std::lock_guard lock(mutex_);
        // Keys with their own time source are not stamped here, yet they stay in kept and are sent
        // with the rest.
        for (const auto& key : kept)
            if (!has_time_source(key)) times_[key] = now;
        save_locked();
        // Copied under the lock and called after it, so a slow send does not hold up other users
        // of the times.
        send = send_;
    }
    if (send) send_items(kept, send);
}

void SettingsSync::connected(SyncSend send) {
    {
        std::lock_guard lock(mutex_);
        send_ = send;
    }
    // Everything goes out on each new connection, which makes up for changes made while apart. The
    // receiver drops what is not newer.
    if (send) send_items(KEYS, send);
}

void SettingsSync::disconnected() {
    std::lock_guard lock(mutex_);
    send_ = nullptr;
}

// Each item holds the value "v" and its change time "at", and "now" gives this device's clock so
// that the other side can convert the times. A setting whose getter is absent, throws, or gives no
// valid value is left out without stopping the others.
Json SettingsSync::message(const std::vector<std::string>& keys) const {
    Json items = Json::object();
    for (const auto& key : keys) {
        auto getter = bindings_.getters.find(key);
        if (getter == bindings_.getters.end() || !getter->second) continue;
        std::optional<Json> value;
        try {
            value = getter->second();
        } catch (const std::exception& e) {
            log_line("Settings sync: could not read " + key + ": " + e.what());
            continue;
        } catch (...) {
            log_line("Settings sync: could not read " + key + ": unknown error");
            continue;
        }
        if (!value || !settings_sync::valid(key, *value)) continue;
        items[key] = Json{{"v", *value}, {"at", changed_at(key)}};
    }
    return Json{{"t", settings_sync::MESSAGE_KIND}, {"now", clock_.wall()}, {"items", items}};
}

void SettingsSync::send_items(const std::vector<std::string>& keys, const SyncSend& send) const {
    const Json msg = message(keys);
    if (msg["items"].empty()) return;
    try {
        send(msg);  // false: the link is gone; the next connection sends everything again
    } catch (const std::exception& e) {
        log_line(std::string("Settings sync: could not send: ") + e.what());
    } catch (...) {
        log_line("Settings sync: could not send: unknown error");
    }
}

std::vector<std::string> SettingsSync::receive(const Json& msg) {
    std::vector<std::string> applied;
    if (!msg.is_object()) return applied;
    const double here = clock_.wall();
    double offset = 0.0;
    // The offset turns the sender's times into ours. If its clock says 1000 when ours says 1060,
    // the offset is 60, and a change it dates 990 counts as 1050 here. Without "now" the clocks
    // are taken as equal.
    if (auto now = msg.find("now"); now != msg.end() && settings_sync::is_number(*now))
        offset = here - now->get<double>();
    auto items = msg.find("items");
    if (items == msg.end() || !items->is_object()) return applied;

    for (auto it = items->begin(); it != items->end(); ++it) {
        const std::string& key = it.key();
        const Json& item = *it;
        if (!settings_sync::is_key(key) || !item.is_object()) continue;
        double remote = 0.0;
        // A missing "at" leaves remote at 0, and the check below then skips the item: a value
        // without a known change never replaces ours.
        if (auto at = item.find("at"); at != item.end()) {
            if (!settings_sync::is_number(*at)) continue;
            remote = at->get<double>();
        }
        auto value = item.find("v");
        if (remote <= 0.0 || value == item.end() || !settings_sync::valid(key, *value)) continue;
        // A change cannot have happened after the message was built; a time from the future
        // would otherwise outrank every later change made here.
        const double moved = std::min(remote + offset, here);
        // Strictly later: on equal times the local value stays, so a change already taken is not
        // applied again when it comes back with the same time.
        if (!(moved > changed_at(key))) continue;
        auto setter = bindings_.setters.find(key);
        if (setter == bindings_.setters.end() || !setter->second) continue;
        try {
            // A setter that answers false or throws leaves the stored time alone, so the same
            // change can be taken when it is next received.
            if (!setter->second(*value, moved)) continue;
        } catch (const std::exception& e) {
            log_line("Settings sync: could not apply " + key + ": " + e.what());
            continue;
        } catch (...) {
            log_line("Settings sync: could not apply " + key + ": unknown error");
            continue;
        }
        // Records the time of the change itself, moved to our clock, not the time of its arrival;
        // otherwise it would look newer here than where it was made.
        if (!has_time_source(key)) {
            std::lock_guard lock(mutex_);
            times_[key] = moved;
        }
        applied.push_back(key);
    }
    if (!applied.empty()) {
        {
            std::lock_guard lock(mutex_);
            save_locked();
        }
        std::string joined;
        for (const auto& key : applied) joined += (joined.empty() ? "" : ", ") + key;
        log_line("Settings sync: took " + joined + " from the paired device");
    }
    return applied;
}

// The caller must hold mutex_. A failure is only logged, and the times stay in memory for the next
// save.
void SettingsSync::save_locked() {
    try {
        if (unread_) {
            // The times of this run must not replace those the file holds for other keys.
            auto stored = read_times(path_);
            if (!stored) {
                log_line("Settings sync: change times not saved: the file still cannot be read");
                return;
            }
            for (const auto& [key, at] : *stored) {
                // For a key known to both sides the later time wins: 500 in the file and 700 from
                // this run leaves 700. Keys found only in the file are added.
                auto [it, fresh] = times_.emplace(key, at);
                if (!fresh) it->second = std::max(it->second, at);
            }
            // Cleared only after a successful merge, so until then every save tries to read the
            // file again first.
            unread_ = false;
        }
        Json times = Json::object();
        for (const auto& [key, at] : times_) times[key] = at;  // the map keeps the keys sorted
        fs::create_directories(path_.parent_path());
        write_via_temp(path_, temp_path(), dump_json(Json{{"times", times}}, JsonStyle{.indent = 1}));
    } catch (const std::exception& e) {
        log_line(std::string("Settings sync: could not save change times: ") + e.what());
    }
}

}  // namespace nim
