#include "companion_settings.hpp"

#include "nim_files.hpp"
#include "nim_link.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "nim_socket.hpp"
#include "nim_utf8.hpp"


namespace nim {
namespace {

std::string file_text(const Json& doc) {
    std::string text = dump_json_file(doc, 2);
#ifdef _WIN32
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text = std::move(crlf);
#endif
    return text;
}

}  // namespace

std::string host_pc_name() {
    std::string name = sanitize_utf8(local_host_name());
    return name.empty() ? "Windows PC" : name;
}

std::string pc_clock_now(const Clock& clock) { return local_iso_millis(clock, clock.wall()); }

Settings::Settings(fs::path folder, Hooks hooks)
    : folder_(std::move(folder)), path_(folder_ / SETTINGS_FILE), hooks_(std::move(hooks)) {
    if (!hooks_.clock) hooks_.clock = &system_clock();
    fs::create_directories(folder_);
    // A save killed midway leaves its temporary file, a full copy with the protected
    // pairing keys; the same goes for the privacy answers kept beside.
    if (remove_leftover_temps(folder_, SETTINGS_TMP) + privacy::remove_leftover_temps(folder_) > 0)
        log_line("Removed temporary files left by a save that never finished");
    load();
}

void Settings::load() {
    std::lock_guard lock(mutex_);
    const ReadResult read = read_file_status(path_);
    if (read.status == ReadStatus::unreadable) {
        // Not a parse error: the file may be fine and only out of reach now, so it is
        // never overwritten in this run.
        memory_only_ = true;
        log_line("Settings file could not be read (" + read.error.message() +
                 "); it is left as it is and changes are kept only until Nimbrel quits");
    } else if (read.status == ReadStatus::ok) {
        std::optional<Json> doc = parse_json(read.data);
        if (doc && doc->is_object()) {
            data_ = std::move(*doc);
        } else {
            // Keep the damaged file so no pairing is ever lost silently.
            std::error_code ec;
            fs::rename(path_, folder_ / SETTINGS_BROKEN, ec);
            if (ec) {
                memory_only_ = true;
                log_line("Settings file was damaged and could not be kept aside (" + ec.message() +
                         "); it is left as it is and changes are kept only until Nimbrel quits");
            } else {
                log_line("Settings file was damaged; kept it as companion.json.broken");
            }
        }
    }

    bool made = false;
    const auto empty_text = [&](const char* key) {
        auto it = data_.find(key);
        return it == data_.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
    };
    if (empty_text("pc_id")) {
        data_["pc_id"] = new_device_id();
        made = true;
    }
    if (empty_text("pc_name")) {
        data_["pc_name"] = host_pc_name();
        made = true;
    }
    if (!data_.contains("decks")) data_["decks"] = Json::object();
    if (!data_.contains("logs")) data_["logs"] = Json::object();
    if (!data_.contains("require_wow_front")) data_["require_wow_front"] = true;
    if (made) save_locked();
}

bool Settings::memory_only() const {
    std::lock_guard lock(mutex_);
    return memory_only_;
}

void Settings::save() {
    std::lock_guard lock(mutex_);
    save_locked();
}

void Settings::save_locked() {
    if (memory_only_) return;
    write_file_atomic(path_, file_text(data_), SETTINGS_TMP);
}

Json Settings::get(const std::string& key, const Json& def) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    return it == data_.end() ? def : *it;
}

bool Settings::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
}

void Settings::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
    save_locked();
}

bool Settings::get_bool(const std::string& key, bool def) const {
    const Json v = get(key);
    return v.is_boolean() ? v.get<bool>() : def;
}

Json Settings::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

Json& Settings::object_member(const char* key) {
    Json& member = data_[key];
    // A hand-edited value that is not an object counts as empty.
    if (!member.is_object()) member = Json::object();
    return member;
}

std::optional<std::string> Settings::deck_key(const std::string& deck_id) const {
    std::string hex;
    {
        std::lock_guard lock(mutex_);
        auto decks = data_.find("decks");
        if (decks == data_.end() || !decks->is_object()) return std::nullopt;
        auto rec = decks->find(deck_id);
        if (rec == decks->end() || !rec->is_object()) return std::nullopt;
        hex = json_string(*rec, "key");
    }
    std::optional<std::string> blob = from_hex(hex);
    if (!blob || blob->empty()) return std::nullopt;
    try {
        return hooks_.unprotect ? hooks_.unprotect(*blob) : *blob;
    } catch (...) {
        return std::nullopt;
    }
}

void Settings::add_deck(const std::string& deck_id, const std::string& name, std::string_view pairing_key) {
    // Protect first: an error here reaches the caller and nothing is stored.
    const std::string blob = hooks_.protect ? hooks_.protect(pairing_key) : std::string(pairing_key);
    const std::string paired_at = format_local(*hooks_.clock, hooks_.clock->wall(), "%Y-%m-%d %H:%M");
    std::lock_guard lock(mutex_);
    Json record = Json::object();
    record["name"] = name;
    record["key"] = to_hex(blob);
    record["paired_at"] = paired_at;
    Json& decks = object_member("decks");
    decks.erase(deck_id);  // a new pairing takes the place of the old record
    decks[deck_id] = std::move(record);
    save_locked();
}

void Settings::forget_decks() {
    std::lock_guard lock(mutex_);
    data_["decks"] = Json::object();
    save_locked();
}

void Settings::remove_deck(const std::string& deck_id) {
    std::lock_guard lock(mutex_);
    auto decks = data_.find("decks");
    if (decks == data_.end() || !decks->is_object() || !decks->contains(deck_id)) return;
    decks->erase(deck_id);
    save_locked();
}

void Settings::set_deck_version(const std::string& deck_id, std::string_view version) {
    const std::string cut(utf8_prefix_chars(version, DECK_VERSION_MAX_CHARS));
    if (cut.empty()) return;
    std::lock_guard lock(mutex_);
    auto decks = data_.find("decks");
    if (decks == data_.end() || !decks->is_object()) return;
    auto rec = decks->find(deck_id);
    if (rec == decks->end() || !rec->is_object()) return;
    if (json_string(*rec, "version", "\x01") == cut) return;
    (*rec)["version"] = cut;
    save_locked();
}

std::optional<DeckInfo> Settings::deck_info() const {
    Json decks;
    {
        std::lock_guard lock(mutex_);
        auto it = data_.find("decks");
        if (it == data_.end() || !it->is_object()) return std::nullopt;
        decks = *it;
    }
    std::optional<DeckInfo> best;
    std::string best_at;
    for (auto it = decks.begin(); it != decks.end(); ++it) {
        if (!it->is_object()) continue;
        const std::string at = json_string(*it, "paired_at");
        if (best && at <= best_at) continue;  // equal times: the first stored wins
        std::string name = json_string(*it, "name");
        best = DeckInfo{it.key(), name.empty() ? "Steam Deck" : name, json_string(*it, "version")};
        best_at = at;
    }
    return best;
}

std::vector<std::string> Settings::deck_names() const {
    Json decks;
    {
        std::lock_guard lock(mutex_);
        auto it = data_.find("decks");
        if (it == data_.end() || !it->is_object()) return {};
        decks = *it;
    }
    std::vector<std::string> names;
    for (auto it = decks.begin(); it != decks.end(); ++it) {
        const std::string name = it->is_object() ? json_string(*it, "name") : "";
        names.push_back(name.empty() ? it.key() : name);
    }
    return names;
}

std::optional<Json> Settings::log_state(const std::string& file_key) const {
    std::lock_guard lock(mutex_);
    auto logs = data_.find("logs");
    if (logs == data_.end() || !logs->is_object()) return std::nullopt;
    auto rec = logs->find(file_key);
    if (rec == logs->end() || !rec->is_object() || rec->empty()) return std::nullopt;
    return *rec;
}

void Settings::set_log_state(const std::string& file_key, const Json& record) {
    std::lock_guard lock(mutex_);
    object_member("logs")[file_key] = record;
    save_locked();
}

}  // namespace nim
