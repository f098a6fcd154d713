#pragma once
// Start with Windows (the Run value of the current user; on this machine an XDG autostart
// entry) and the installer's uninstall entry, whose version each start of the installed
// copy keeps current.
#include <filesystem>
#include <optional>
#include <string>

namespace nim {

namespace fs = std::filesystem;

inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* UNINSTALL_KEY_BASE = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
inline constexpr const char* MINIMIZED_ARG = "--minimized";
// The autostart entries of this machine's stand-in: the current one and the older one,
// which counts as switched on and goes at every change.
inline constexpr const char* AUTOSTART_FILE = "nimbrel.desktop";
inline constexpr const char* OLD_AUTOSTART_FILE = "nimbrel-companion.desktop";

// The quoted executable, with " --minimized" when the app is to start in the tray.
std::string launch_command(const fs::path& exe, bool hidden);
// The installer's entry: the base, its application id (set with the installer) and "_is1".
std::string uninstall_key();

// The key under HKCU that holds the Run value: RUN_KEY unless a test moved it (Windows only;
// this machine's stand-in follows XDG_CONFIG_HOME). nullopt puts RUN_KEY back.
std::string run_key();
void set_run_key(std::optional<std::string> key);

// Either value (or entry) present; any error counts as absent.
bool start_with_windows_enabled();
// Throws std::system_error when it can't be written or removed.
void set_start_with_windows(const fs::path& exe, bool enabled, bool hidden);
// Writes the version into the uninstall entry when its install folder is the executable's;
// silent on any error.
void keep_installed_version(const fs::path& exe, const std::string& version);

// This machine's stand-in: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
fs::path autostart_folder();
// The entry's Exec value: the path quoted and escaped by the Desktop Entry rules.
std::string desktop_exec(const fs::path& exe, bool hidden);

}  // namespace nim
