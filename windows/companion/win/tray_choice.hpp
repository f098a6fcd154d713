#pragma once
// Carries the player's choice of showing the tray icon in the taskbar corner over to a new
// version of the app. Windows keeps one entry per icon it has seen under HKCU
// "Control Panel\NotifyIconSettings", and a new version gets entries of its own: once the
// running copy's entry exists, it is marked shown when the player had the icon shown
// before, and from then on the running copy's choice is saved every minute. It only ever
// marks an entry shown; it never hides an icon.
#include "nim_json.hpp"
#include "nim_thread.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

inline constexpr const char* NOTIFY_ICON_KEY = "Control Panel\\NotifyIconSettings";
inline constexpr const char* TRAY_EXE_NAME = "nimbrelcompanion.exe";
inline constexpr const char* TRAY_SHOWN_SETTING = "tray_shown";
inline constexpr const char* TRAY_CHOICE_THREAD_NAME = "tray-choice";
inline constexpr double FIND_ENTRY_SECONDS = 60.0;
inline constexpr double FIND_ENTRY_POLL_SECONDS = 2.0;
inline constexpr double SAVE_EVERY_SECONDS = 60.0;

struct TrayEntry {
    std::string key;                     // the subkey's name
    std::string path;                    // "ExecutablePath", a leading known-folder id expanded
    std::optional<long long> promoted;   // "IsPromoted"; none when missing
    std::optional<std::uint64_t> written;  // last-write time, 100 ns since 1601; none reads as 0
    bool operator==(const TrayEntry&) const = default;
};

// "/" as "\", no trailing "\", lower case.
std::string normal_tray_path(std::string_view path);
bool is_nimbrel(const TrayEntry& entry);
std::vector<TrayEntry> mine(const std::vector<TrayEntry>& entries, std::string_view exe);
// None without an entry of the running copy; else whether every one of them is promoted.
std::optional<bool> current_choice(const std::vector<TrayEntry>& entries, std::string_view exe);
// The running copy's subkeys to mark shown: by the saved choice, else by the most recently
// written other copy's entry (the first read on a tie).
std::vector<std::string> to_show(const std::vector<TrayEntry>& entries, std::string_view exe,
                                 std::optional<bool> saved);

// A known-folder id ("{...}", braces included) to its folder; none when unknown.
using KnownFolder = std::function<std::optional<std::string>(const std::string&)>;
std::string expand(std::string_view path, const KnownFolder& known);

// Windows access. read_entries: no entries when the key can't be opened; a subkey that
// can't be read is skipped. mark_shown: "IsPromoted" to 1 on each subkey; throws
// std::system_error. known_folder: SHGetKnownFolderPath of an id.
std::vector<TrayEntry> read_entries();
void mark_shown(const std::vector<std::string>& keys);
std::optional<std::string> known_folder(const std::string& id);
// Whether this system keeps tray entries at all (Windows).
bool tray_entries_exist_here();

struct TrayChoiceParts {
    // The stored tray_shown (null when absent) and its setter, which writes the settings file.
    std::function<Json()> saved;
    std::function<void(bool)> save;
    std::function<void()> refresh;   // the tray icon's refresh
    std::function<bool()> stopped;   // true once the app is quitting
    std::string exe;                 // the running program's path
    std::function<std::vector<TrayEntry>()> read = read_entries;
    std::function<void(const std::vector<std::string>&)> write = mark_shown;
    std::function<void(double)> sleep;   // seconds
    std::function<double()> now;         // monotonic seconds
};

// The thread's body: wait for the running copy's entry, promote it once, then save the choice.
void keep(const TrayChoiceParts& parts);

// Runs keep on the thread "tray-choice" on Windows in the packaged executable; elsewhere
// gives a thread that never ran. The thread's stop event ends its waits at once.
NamedThread start_tray_choice(TrayChoiceParts parts, bool packaged);

}  // namespace nim
