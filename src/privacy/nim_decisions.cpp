#include "nim_decisions.hpp"

#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_random.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "social_adaptive.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace nim::decisions {

namespace {

struct Session {
    std::string id;
    double start = 0.0;
};

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

// Under log_mutex().
std::optional<Session>& open_session() {
    static std::optional<Session> s;
    return s;
}

std::mutex& path_mutex() {
    static std::mutex m;
    return m;
}
std::optional<fs::path>& path_override() {
    static std::optional<fs::path> p;
    return p;
}
std::atomic<const Clock*> g_clock{nullptr};

const Clock& clock() {
    const Clock* c = g_clock.load();
    return c ? *c : system_clock();
}

Json rounded(const Json& value) {
    if (value.is_number_float()) return round_decimals(value.get<double>(), 3);
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(rounded(item));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = rounded(it.value());
        return out;
    }
    return value;
}

std::string line_of(const Json& entry) { return dump_json(entry, JsonStyle{.ensure_ascii = false}) + "\n"; }

std::string random_id() { return to_hex(random_bytes(4)); }

std::string id_from_uuid(const std::string& uuid) {
    std::string out;
    for (char c : uuid)
        if (c != '-') out += c;
    return out.substr(0, 8);
}

Json parse_lines(const std::string& data) {
    Json entries = Json::array();
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        const std::string_view line(data.data() + pos, end - pos);
        pos = end + 1;
        if (py_strip(line).empty()) continue;
        auto value = parse_json(line);
        if (value && value->is_object()) entries.push_back(std::move(*value));
    }
    return entries;
}

Json newest(const Json& entries) {
    // sessions in order of first appearance; entries without one form one more session
    std::vector<std::optional<std::string>> order;
    auto key_of = [](const Json& e) -> std::optional<std::string> {
        auto it = e.find("session");
        if (it == e.end() || it->is_null()) return std::nullopt;
        return it->is_string() ? it->get<std::string>() : dump_json(*it);
    };
    for (const auto& e : entries) {
        auto k = key_of(e);
        bool seen = false;
        for (const auto& o : order) seen = seen || o == k;
        if (!seen) order.push_back(k);
    }
    std::vector<std::optional<std::string>> keep(
        order.size() > MAX_SESSIONS ? order.end() - MAX_SESSIONS : order.begin(), order.end());
    Json kept = Json::array();
    for (const auto& e : entries) {
        auto k = key_of(e);
        for (const auto& o : keep)
            if (o == k) {
                kept.push_back(e);
                break;
            }
    }
    if (kept.size() > MAX_ENTRIES) {
        Json last = Json::array();
        for (std::size_t i = kept.size() - MAX_ENTRIES; i < kept.size(); ++i) last.push_back(kept[i]);
        return last;
    }
    return kept;
}

void trim(const fs::path& file) {
    auto data = read_file_status(file);
    if (data.status != ReadStatus::ok) throw std::runtime_error("could not read the log for trimming");
    const Json all = parse_lines(sanitize_utf8(data.data));
    const Json kept = newest(all);
    if (kept.size() == all.size()) return;
    std::string out;
    for (const auto& e : kept) out += line_of(e);
    write_file_atomic(file, out, DECISIONS_TMP_NAME);
}

// Under log_mutex().
void append(const Json& entry) {
    const fs::path file = path();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    append_file(file, line_of(entry));
    const double t = entry.value("t", 0.0);
    std::error_code size_ec;
    const auto size = fs::file_size(file, size_ec);
    if ((!size_ec && size > TRIM_BYTES) || t < 1.0) trim(file);
}

double one_decimal(double x) { return round_decimals(x, 1); }

}  // namespace

double round_decimals(double value, int digits) {
    const std::string text = format_float(value);
    if (text.find_first_of("eEn") != std::string::npos || digits < 0) return py_round(value, digits < 0 ? 0 : digits);
    const bool negative = !text.empty() && text[0] == '-';
    const std::string body = negative ? text.substr(1) : text;
    const std::size_t dot = body.find('.');
    if (dot == std::string::npos) return value;
    std::string whole = body.substr(0, dot);
    std::string frac = body.substr(dot + 1);
    if (frac.size() <= static_cast<std::size_t>(digits)) return value;
    const bool up = frac[static_cast<std::size_t>(digits)] >= '5';
    std::string digits_text = whole + frac.substr(0, static_cast<std::size_t>(digits));
    if (up) {
        std::size_t i = digits_text.size();
        while (i > 0) {
            --i;
            if (digits_text[i] == '9') {
                digits_text[i] = '0';
                if (i == 0) digits_text.insert(digits_text.begin(), '1');
            } else {
                ++digits_text[i];
                break;
            }
        }
    }
    const std::size_t whole_len = digits_text.size() - static_cast<std::size_t>(digits);
    std::string result = digits_text.substr(0, whole_len);
    if (digits > 0) result += "." + digits_text.substr(whole_len);
    const double out = std::strtod(result.c_str(), nullptr);
    return negative ? -out : out;
}

fs::path DECISIONS_FILE() { return config_dir() / "reports" / DECISIONS_NAME; }

fs::path path() {
    std::lock_guard lock(path_mutex());
    return path_override() ? *path_override() : DECISIONS_FILE();
}

void set_path(std::optional<fs::path> file) {
    std::lock_guard lock(path_mutex());
    path_override() = std::move(file);
}

void set_clock(const Clock* c) { g_clock.store(c); }

void reset_session() {
    std::lock_guard lock(log_mutex());
    open_session().reset();
}

std::optional<std::string> open_session_id() {
    std::lock_guard lock(log_mutex());
    if (!open_session()) return std::nullopt;
    return open_session()->id;
}

void start_session(std::optional<double> start, std::optional<std::string> session_uuid) {
    const double now = clock().wall();
    const double begun = start && *start != 0.0 ? *start : now;
    std::lock_guard lock(log_mutex());
    try {
        const std::string id = session_uuid ? id_from_uuid(*session_uuid) : random_id();
        if (open_session() && open_session()->id == id) return;
        open_session() = Session{id, begun};
        Json entry = Json::object();
        entry["session"] = id;
        entry["t"] = one_decimal(now - begun < 0 ? 0.0 : now - begun);
        entry["kind"] = "session_start";
        entry["at"] = one_decimal(begun);
        append(entry);
    } catch (const std::exception& e) {
        log_line(std::string("Decision log: could not record session_start: ") + e.what());
    }
}

void end_session() {
    const double now = clock().wall();
    std::lock_guard lock(log_mutex());
    if (!open_session()) return;
    const Session s = *open_session();
    open_session().reset();
    try {
        Json entry = Json::object();
        entry["session"] = s.id;
        entry["t"] = one_decimal(now - s.start);
        entry["kind"] = "session_end";
        entry["at"] = one_decimal(now);
        append(entry);
    } catch (const std::exception& e) {
        log_line(std::string("Decision log: could not record session_end: ") + e.what());
    }
}

void record(std::string_view kind, const Json& fields) noexcept {
    try {
        const double now = clock().wall();
        std::lock_guard lock(log_mutex());
        try {
            if (!open_session()) {
                open_session() = Session{random_id(), now};
                Json start = Json::object();
                start["session"] = open_session()->id;
                start["t"] = 0.0;
                start["kind"] = "session_start";
                start["at"] = one_decimal(now);
                append(start);
            }
            Json entry = Json::object();
            entry["session"] = open_session()->id;
            entry["t"] = one_decimal(now - open_session()->start);
            entry["kind"] = std::string(kind);
            bool has_sound = false;
            std::optional<std::string> heard;
            if (fields.is_object()) {
                for (auto it = fields.begin(); it != fields.end(); ++it) {
                    if (it.value().is_null()) continue;
                    entry[it.key()] = rounded(it.value());
                    if (it.key() == "sound") has_sound = true;
                    if (it.key() == "heard" && it.value().is_string()) heard = it.value().get<std::string>();
                }
            }
            if (!has_sound && heard && !heard->empty()) entry["sound"] = sound_key(*heard);
            append(entry);
        } catch (const std::exception& e) {
            log_line("Decision log: could not record " + std::string(kind) + ": " + e.what());
        }
    } catch (...) {
        // the log must never fail its caller
    }
}

Json read(std::optional<fs::path> file) {
    const fs::path p = file ? *file : path();
    auto data = read_file_status(p);
    if (data.status != ReadStatus::ok) return Json::array();
    return newest(parse_lines(sanitize_utf8(data.data)));
}

Json mapping_fields(std::string_view kind, std::string_view source, std::string_view target) {
    Json out = Json::object();
    out["type"] = std::string(kind);
    if (kind == "name") {
        out["heard"] = std::string(source);
        out["target"] = std::string(target);
    } else {
        out["word"] = std::string(source);
        out["to"] = std::string(target);
    }
    return out;
}

}  // namespace nim::decisions
