#pragma once
// The settings folder: every file kept for the player lives in it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nim {

namespace fs = std::filesystem;

struct ConfigFolders {
    fs::path dir;     // CONFIG_DIR
    fs::path legacy;  // LEGACY_CONFIG_DIR: older installs' folder, read while only it has a file
};

// The PC: "Nimbrel" in %APPDATA%, or in the home folder when APPDATA is unset or empty.
// There is no older place, so legacy is the folder itself.
ConfigFolders pc_config_folders();
// The Deck: ~/.config/nimbrel, with the older ~/.config/quorvel.
ConfigFolders deck_config_folders(const fs::path& home = "/home/deck");

// The folders in force. Until a host sets them, the PC's rule, worked out afresh each call.
ConfigFolders config_folders();
void set_config_folders(std::optional<ConfigFolders> folders);

fs::path config_dir();
// HOME (else the account's entry) here; USERPROFILE (else the profile's known folder) on Windows.
fs::path user_home();
// The home folder of the account with this name; nullopt when there is none. On Windows only
// the signed-in user's own is known (another account's profile is not this process's to read).
std::optional<fs::path> account_home(const std::string& name);
// The folder an environment variable names; nullopt when it is unset or empty. On Windows
// it is read wide, so a name outside the ANSI code page arrives whole.
std::optional<fs::path> env_folder(const char* name);

// The running program's own file (its folder is where the program's shipped files lie); empty
// when the system cannot say.
fs::path program_file();

// name in the settings folder; but the older folder's file when only that one exists.
fs::path config_path(std::string_view name);
fs::path config_path(const ConfigFolders& folders, std::string_view name);

// A path as UTF-8 text and back, alike on every system. On Windows the standard library's
// narrow path() takes the C locale's code page while string() gives UTF-8, so a name outside
// ASCII would not survive string() then path(); these keep text and path apart.
std::string path_utf8(const fs::path& path);
fs::path utf8_path(std::string_view text);

}  // namespace nim
