/*
 * Keeps the privacy answers in a JSON file and derives from them what the program may do.
 * Questions load the file, pass it through normalise and apply a rule to the resulting Answers.
 * Writers take one lock, load with load_for_write, which throws on an unreadable file, work out
 * the chat-log fields and hand the document to write_answers. The rules also come in a form that
 * takes loaded Answers, so several questions can be put to one consistent record.
 */
#include "nim_privacy.hpp"

#include "nim_clock.hpp"
#include "nim_files.hpp"
#include "nim_legal.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy_notice.hpp"
#include "nim_utf8.hpp"

#include <ctime>
#include <mutex>
#include <system_error>

namespace nim::privacy {
namespace {

// Every read-modify-write of the file runs under this one lock, so two writers in this
// process never lose each other's change.
std::mutex g_write_lock;

bool known_age(const std::optional<std::string>& age) {
    return age && (*age == AGE_UNDER_16 || *age == AGE_16_OR_OLDER);
}

// Damaged JSON, or JSON that isn't an object, becomes an empty object, so callers can look up keys
// without checking.
Json parse_stored(const std::string& data) {
    auto doc = parse_json(data);
    if (!doc || !doc->is_object()) return Json::object();
    return std::move(*doc);
}

// An unreadable file looks like a missing one here, which suits questions but not writers: those
// go through load_for_write.
Json load_raw(const fs::path& path) {
    auto data = read_file(path);
    return data ? parse_stored(*data) : Json::object();
}

// The stored object for a read-modify-write. A file that is there but could not be read
// now is never replaced by one built from nothing: that would lose every other answer.
Json load_for_write(const fs::path& path) {
    const ReadResult r = read_file_status(path);
    if (r.status == ReadStatus::missing) return Json::object();
    if (r.status == ReadStatus::unreadable) {
        log_line("Privacy answers could not be read (" + r.error.message() + "); nothing was changed");
        throw std::system_error(r.error, "could not read " + path.string());
    }
    return parse_stored(r.data);
}

// Keeps the UTC day and drops the time: 86400 gives "1970-01-02".
std::string utc_date(double epoch) {
    const auto t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Shared by the write and the clean-up, which must agree on it for leftovers to be found.
constexpr const char* TEMP_NAME = ".privacy.tmp";

// The caller must hold g_write_lock. Taking it here would deadlock, as the mutex is not recursive.
void write_answers(const fs::path& given, const Json& doc) {
    // Read from an older install's folder while only it has the file, the answers are
    // written into the settings folder: from then on that copy is the one read.
    fs::path path = given;
    if (const ConfigFolders f = config_folders(); f.legacy != f.dir && given == f.legacy / PRIVACY_FILE_NAME)
        path = f.dir / PRIVACY_FILE_NAME;
    // A bare file name has no parent path, and creating a folder with an empty name would fail, so
    // the current folder stands in.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::create_directories(folder);
    write_file_atomic(folder / path.filename(), dump_json(doc, JsonStyle{.indent = 2, .ensure_ascii = true}),
                      TEMP_NAME);
}

// ".privacy-" + 12 hexadecimal digits + ".tmp": what earlier builds named their temporary files.
bool earlier_temp_name(const std::string& name) {
    constexpr std::string_view head = ".privacy-", tail = ".tmp";
    if (name.size() != head.size() + 12 + tail.size() || name.rfind(head, 0) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    // A dot is no hexadecimal digit, so the first character outside the set sits where the tail
    // starts exactly when all 12 before it are lower-case digits: position 21 of 25.
    return name.find_first_not_of("0123456789abcdef", head.size()) == name.size() - tail.size();
}

struct ChatLogFields {
    std::optional<bool> chat_log;
    double changed_at = 0.0;
    bool announced = false;
};

// Works out the three chat-log fields for a new choice, or keeps them when there is none. Setting
// the stored choice again without changed_at keeps its time. Otherwise the time is changed_at,
// then now, then the clock. The announced mark lasts only while the choice stays on: on and
// announced, then off at 200, then on at 300 gives on, 300 and not announced, so a new toast is
// due.
ChatLogFields chat_log_rule(const Answers& stored, std::optional<bool> choice, std::optional<double> now,
                            std::optional<double> changed_at) {
    if (!choice) return {stored.chat_log, stored.chat_log_changed_at, stored.chat_log_announced};
    if (stored.chat_log == choice && !changed_at)
        return {choice, stored.chat_log_changed_at, *choice && stored.chat_log_announced};
    const double when = changed_at ? *changed_at : now ? *now : system_clock().wall();
    const bool announced = stored.chat_log_announced && stored.chat_log == true && *choice;
    return {choice, when, announced};
}

void put_chat_log_fields(Json& doc, const ChatLogFields& f) {
    doc["chat_log"] = f.chat_log ? Json(*f.chat_log) : Json(nullptr);
    doc["chat_log_changed_at"] = f.changed_at;
    doc["chat_log_announced"] = f.announced;
}

}  // namespace

fs::path privacy_file() { return config_path(PRIVACY_FILE_NAME); }

// The nim:: call must stay qualified, or the name would find this function itself. A folder that
// can't be listed ends the second search quietly, and a file that can't be removed is not counted.
std::size_t remove_leftover_temps(const fs::path& folder) {
    std::lock_guard lock(g_write_lock);  // no write of this process is half done meanwhile
    std::size_t removed = nim::remove_leftover_temps(folder, TEMP_NAME);
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!earlier_temp_name(it->path().filename().string()) || !it->is_regular_file(type_ec)) continue;
        std::error_code rm;
        if (fs::remove(it->path(), rm)) ++removed;
    }
    return removed;
}

// Each key is checked alone, so one bad value doesn't cost the others. A chat_log of "true" as
// text counts as no answer, and so does an age outside the two known values.
Answers normalise(const Json& stored) {
    Answers a;
    if (!stored.is_object()) return a;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = stored.find(key);
        if (it == stored.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    a.notice_version = text("notice_version");
    a.read = json_bool(stored, "read", false);
    a.age = text("age");
    if (!known_age(a.age)) a.age.reset();
    if (auto it = stored.find("answered_at"); it != stored.end()) a.answered_at = *it;
    a.licence_version = text("licence_version");
    if (auto it = stored.find("chat_log"); it != stored.end() && it->is_boolean()) a.chat_log = it->get<bool>();
    if (auto it = stored.find("chat_log_changed_at"); it != stored.end() && it->is_number())
        a.chat_log_changed_at = it->get<double>();
    a.chat_log_announced = json_bool(stored, "chat_log_announced", false);
    return a;
}

Answers load_answers(const fs::path& path) { return normalise(load_raw(path)); }

// An older notice version is enough to talk; needs_screen is the rule that asks for the current
// one.
bool blocks_talk(const Answers& a) {
    return !a.notice_version || a.notice_version->empty() || !known_age(a.age);
}

// A record without a licence version counts as changed too.
bool licence_changed(const Answers& a) { return a.licence_version != legal::LICENCE_VERSION; }

bool needs_screen(const Answers& a) {
    return a.notice_version != notice::VERSION || !known_age(a.age) || licence_changed(a);
}

// True for a player who answered before and now faces a new notice or a new licence; on a first
// run it is false.
bool notice_changed(const Answers& a) { return needs_screen(a) && !blocks_talk(a); }

std::optional<bool> chat_log_choice(const Answers& a) { return a.chat_log; }

// The switch alone is not enough: it can be on in a file that has no age or notice version yet.
bool chat_log_allowed(const Answers& a) { return a.chat_log == true && !blocks_talk(a); }

// Gives the reason why there is no free choice, or nothing when there is one. Age is tested first,
// so a player under 16 gets that reason even when the notice is out of date.
std::optional<std::string> data_choice_base(const Answers& a) {
    if (a.age == AGE_UNDER_16) return UNDER_16;
    if (!a.read || a.age != AGE_16_OR_OLDER || a.notice_version != notice::VERSION) return NOTICE_NOT_READ;
    return std::nullopt;
}

bool eligible(const Answers& a) { return !data_choice_base(a); }

// Each of these calls reads the file again; for several answers that must agree, load once and use
// the forms above, as status does.
bool blocks_talk(const fs::path& path) { return blocks_talk(load_answers(path)); }
bool needs_screen(const fs::path& path) { return needs_screen(load_answers(path)); }
bool notice_changed(const fs::path& path) { return notice_changed(load_answers(path)); }
std::optional<bool> chat_log_choice(const fs::path& path) { return chat_log_choice(load_answers(path)); }
bool chat_log_allowed(const fs::path& path) { return chat_log_allowed(load_answers(path)); }
std::optional<std::string> data_choice_base(const fs::path& path) { return data_choice_base(load_answers(path)); }
bool eligible(const fs::path& path) { return eligible(load_answers(path)); }

std::string data_choice(const std::optional<std::string>& base, bool yes) {
    if (base) return *base;
    return yes ? ACCEPTED : DECLINED;
}

// The record is built from nothing, and just the chat-log fields come over from the stored file.
// The age is checked before the lock and the file are touched.
Json save_answers(bool read, const std::string& age, const fs::path& path, std::optional<double> now,
                  std::optional<bool> chat_log) {
    if (age != AGE_UNDER_16 && age != AGE_16_OR_OLDER)
        throw std::invalid_argument("age must be one of " + AGE_UNDER_16 + ", " + AGE_16_OR_OLDER);
    const double at = now ? *now : system_clock().wall();
    std::lock_guard lock(g_write_lock);
    const Answers stored = normalise(load_for_write(path));
    Json doc = Json::object();
    doc["notice_version"] = notice::VERSION;
    doc["read"] = read;
    doc["age"] = age;
    doc["answered_at"] = utc_date(at);
    doc["licence_version"] = legal::LICENCE_VERSION;
    put_chat_log_fields(doc, chat_log_rule(stored, chat_log, at, std::nullopt));
    // Must come after the fields above, since the rule reads them back from doc. normalise ignores
    // this key, so later questions work it out anew.
    doc["eligible"] = eligible(normalise(doc));
    write_answers(path, doc);
    return doc;
}

// Changes the parsed file in place, which is how other keys survive. Going from no answer to off
// counts as a change.
std::pair<Answers, bool> set_chat_log(bool on, const fs::path& path, std::optional<double> now,
                                      std::optional<double> changed_at) {
    std::lock_guard lock(g_write_lock);
    Json raw = load_for_write(path);
    const Answers stored = normalise(raw);
    const bool changed = stored.chat_log != on;
    put_chat_log_fields(raw, chat_log_rule(stored, on, now, changed_at));
    write_answers(path, raw);
    return {load_answers(path), changed};
}

// The test and the write share one lock, so of two callers in this process just one gets true. A
// failed write throws before true is returned.
bool mark_chat_log_announced(const fs::path& path) {
    std::lock_guard lock(g_write_lock);
    Json raw = load_for_write(path);
    const Answers stored = normalise(raw);
    if (stored.chat_log != true || stored.chat_log_announced) return false;
    raw["chat_log_announced"] = true;
    write_answers(path, raw);
    return true;
}

// All fields come from a single load, so they can't contradict each other. read and age are given
// only for the current notice version, while chat_log is given whatever the version.
Json status(const fs::path& path) {
    const Answers a = load_answers(path);
    const bool current = a.notice_version == notice::VERSION;
    const auto base = data_choice_base(a);
    Json doc = Json::object();
    doc["needs_screen"] = needs_screen(a);
    doc["first_run"] = blocks_talk(a);
    doc["licence_changed_only"] = licence_changed(a) && current;
    doc["read"] = a.read && current;
    doc["age"] = (current && a.age) ? Json(*a.age) : Json(nullptr);
    doc["eligible"] = !base;
    doc["data_choice_base"] = base ? Json(*base) : Json(nullptr);
    doc["chat_log"] = a.chat_log ? Json(*a.chat_log) : Json(nullptr);
    doc["notice"] = notice::as_dict();
    return doc;
}

}  // namespace nim::privacy
