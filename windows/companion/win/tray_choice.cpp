/*
 * Carries the tray icon choice from one copy of the program to the next by comparing the entries
 * Windows holds with the saved setting. start_tray_choice ties the thread's stop event into the
 * parts and runs keep, which waits for an entry of the running copy, promotes its entries through
 * to_show, and then loops saving whatever current_choice reports. Entries belong to a copy when
 * their normalised paths are equal. Registry and settings are reached only through the functions
 * in TrayChoiceParts.
 */
#include "tray_choice.hpp"

#include "nim_log.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace nim {

namespace {

std::string ascii_lower_copy(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A missing value and any number other than 1 both count as not shown.
bool promoted(const TrayEntry& e) { return e.promoted && *e.promoted == 1; }

// A stored value as true or false, the way the settings file may hold it.
std::optional<bool> truth(const Json& value) {
    // Null means nothing was stored, which lets to_show fall back on another copy's entry. The
    // other types all give a definite answer.
    if (value.is_null()) return std::nullopt;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    // Only emptiness counts, so the text "false" reads as true.
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.empty();
}

}  // namespace

std::string normal_tray_path(std::string_view path) {
    std::string out(path);
    // Slashes are turned first so that the loop below also strips a trailing "/": "C:/Apps/Nim/"
    // ends up as "c:\apps\nim".
    std::replace(out.begin(), out.end(), '/', '\\');
    while (!out.empty() && out.back() == '\\') out.pop_back();
    // Windows folds case; only ASCII letters are folded here, which covers every path that
    // names the same file in another case on an ordinary install
    return ascii_lower_copy(std::move(out));
}

bool is_nimbrel(const TrayEntry& entry) {
    const std::string path = normal_tray_path(entry.path);
    // The backslash in front of the name keeps a longer file name with the same ending from
    // matching; a bare name without a folder is accepted by the first test.
    return path == TRAY_EXE_NAME || ends_with(path, std::string("\\") + TRAY_EXE_NAME);
}

std::vector<TrayEntry> mine(const std::vector<TrayEntry>& entries, std::string_view exe) {
    const std::string wanted = normal_tray_path(exe);
    std::vector<TrayEntry> out;
    for (const TrayEntry& e : entries) {
        if (normal_tray_path(e.path) == wanted) out.push_back(e);
    }
    return out;
}

std::optional<bool> current_choice(const std::vector<TrayEntry>& entries, std::string_view exe) {
    const auto own = mine(entries, exe);
    // all_of is true for an empty range, so without this test a missing entry would read as shown.
    if (own.empty()) return std::nullopt;
    return std::all_of(own.begin(), own.end(), promoted);
}

std::vector<std::string> to_show(const std::vector<TrayEntry>& entries, std::string_view exe,
                                 std::optional<bool> saved) {
    const auto own = mine(entries, exe);
    if (own.empty() || std::all_of(own.begin(), own.end(), promoted)) return {};
    bool wanted = false;
    // A saved choice settles it either way: a saved false returns no keys even if another copy's
    // icon is shown.
    if (saved) {
        wanted = *saved;
    } else {
        const std::string self = normal_tray_path(exe);
        const TrayEntry* latest = nullptr;
        for (const TrayEntry& e : entries) {
            if (!is_nimbrel(e) || normal_tray_path(e.path) == self) continue;
            // With other copies written at 100 (promoted) and 300 (not promoted), the second
            // decides and nothing is returned.
            if (!latest || e.written.value_or(0) > latest->written.value_or(0)) latest = &e;
        }
        if (!latest) return {};
        wanted = promoted(*latest);
    }
    if (!wanted) return {};
    std::vector<std::string> keys;
    for (const TrayEntry& e : own) {
        if (!promoted(e)) keys.push_back(e.key);
    }
    return keys;
}

std::string expand(std::string_view path, const KnownFolder& known) {
    if (path.empty() || path.front() != '{') return std::string(path);
    const auto close = path.find('}');
    if (close == std::string_view::npos || !known) return std::string(path);
    const std::string id(path.substr(0, close + 1));
    std::optional<std::string> folder;
    // A lookup that throws is treated like an unknown id, and the path keeps its braces.
    try {
        folder = known(id);
    } catch (...) {
        folder.reset();
    }
    if (!folder) return std::string(path);
    // The rest of the path brings its own backslash, so the folder's is dropped: "C:\Tools\" and
    // "{id}\a.exe" give "C:\Tools\a.exe".
    std::string out = *folder;
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out + std::string(path.substr(close + 1));
}

void keep(const TrayChoiceParts& parts) {
    const auto now = [&] {
        if (parts.now) return parts.now();
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    const auto sleep = [&](double seconds) {
        if (parts.sleep) {
            parts.sleep(seconds);
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
    };
    const auto stopped = [&] { return parts.stopped && parts.stopped(); };
    const auto read = [&]() -> std::vector<TrayEntry> {
        try {
            return parts.read ? parts.read() : std::vector<TrayEntry>{};
        } catch (...) {
            // A failed read looks like no entries: the wait goes on, and the saving loop has no
            // choice to store.
            return {};
        }
    };
    // Errors from the stored setting are not caught here; both callers below sit inside a try
    // block.
    const auto saved = [&]() -> std::optional<bool> { return parts.saved ? truth(parts.saved()) : std::nullopt; };

    const double deadline = now() + FIND_ENTRY_SECONDS;
    std::vector<TrayEntry> entries = read();
    while (mine(entries, parts.exe).empty() && now() < deadline && !stopped()) {
        sleep(FIND_ENTRY_POLL_SECONDS);
        entries = read();
    }

    try {
        // After a timeout without an entry, to_show gives no keys and the code goes straight on to
        // the saving loop.
        const auto keys = to_show(entries, parts.exe, saved());
        if (!keys.empty()) {
            parts.write(keys);
            log_line("Tray icon shown, as for the previous version");
            if (parts.refresh) parts.refresh();
        }
    } catch (const std::exception& e) {
        log_line(std::string("Tray icon choice not kept: ") + e.what());
    } catch (...) {
        log_line("Tray icon choice not kept: unknown error");
    }

    while (!stopped()) {
        try {
            const auto choice = current_choice(read(), parts.exe);
            // An absent setting differs from either choice, so the first round stores even a
            // false; after that the setter runs only when the choice changes.
            if (choice && choice != saved() && parts.save) parts.save(*choice);
        } catch (...) {
            // tried again at the next round
        }
        // Checked again so that a stop during the save is not followed by another wait.
        if (stopped()) break;
        sleep(SAVE_EVERY_SECONDS);
    }
}

NamedThread start_tray_choice(TrayChoiceParts parts, bool packaged) {
    if (!tray_entries_exist_here() || !packaged) return {};
    return NamedThread(TRAY_CHOICE_THREAD_NAME, [parts = std::move(parts)](const StopEvent& stop) mutable {
        // The caller's function is copied before parts.stopped is replaced, since the new one has
        // to call the old one and not itself.
        const auto quitting = parts.stopped;
        parts.stopped = [quitting, &stop] { return stop.is_set() || (quitting && quitting()); };
        if (!parts.sleep) parts.sleep = [&stop](double seconds) { stop.wait(seconds); };
        keep(parts);
    });
}

}  // namespace nim
