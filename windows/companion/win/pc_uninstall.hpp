#pragma once
// Removing the speech models and GPU packs for the uninstaller: only those folders of the
// local data folder, never through a link, and the programs still holding what is left
// named for the uninstaller's answer file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

// "Nimbrel" in LOCALAPPDATA, or in the home folder when that is unset or empty. The
// models home's own override is not consulted: models kept elsewhere stay.
fs::path data_root();

// The file system's removals and listings go through this, so a test can make one path
// refuse (as a file another program holds would) even when it runs as root.
struct UninstallFiles {
    std::function<bool(const fs::path&)> refuses;     // removal refused; empty: none
    std::function<bool(const fs::path&)> unlistable;  // listing refused; empty: none
    // Who holds the left files; empty: holder_names.
    std::function<std::vector<std::string>(const std::vector<fs::path>&)> holders;
};

// "models" in any case, "gpu", "gpu.*" and "gpu-*" (folders only), sorted by name;
// nullopt when the root exists but can't be listed (a missing root gives none).
std::optional<std::vector<fs::path>> speech_folders(const fs::path& root, const UninstallFiles& files = {});
// Removes each folder with everything in it, entering no link (a link or a reparse point
// is removed itself); answers the files left below them (or a folder that is itself left).
std::vector<fs::path> remove_folders(const std::vector<fs::path>& folders, const UninstallFiles& files = {});
// The programs holding any of these files open, this process left out; empty when none can
// be told.
std::vector<std::string> holder_names(const std::vector<fs::path>& files);

// 0 when everything is gone, 1 when something is left (or the root could not be listed).
// The answer file, when named, is always written: the holders' names apart by CRLF.
int remove_speech_models(const std::optional<fs::path>& answer_file, const std::optional<fs::path>& root = std::nullopt,
                         const UninstallFiles& files = {});

// Per platform: the home folder, whether an entry is a link or other reparse point (never
// entered), and removing one entry (a file, a link or an empty folder).
fs::path uninstall_home_folder();
bool is_link_entry(const fs::path& entry);
bool remove_one_entry(const fs::path& entry);

}  // namespace nim
