/*
 * Works out where settings files lie and turns paths into UTF-8 text and back. A host may set the
 * folders once for the process; the lookups without a folders argument read that setting under a
 * mutex and fall back to the PC's rule.
 */
#include "nim_paths.hpp"

#include <mutex>

namespace nim {
namespace {

std::mutex g_mutex;
std::optional<ConfigFolders> g_folders;

}  // namespace

ConfigFolders pc_config_folders() {
    const auto appdata = env_folder("APPDATA");
    const fs::path dir = (appdata ? *appdata : user_home()) / "Nimbrel";
    return {dir, dir};
}

ConfigFolders deck_config_folders(const fs::path& home) {
    return {home / ".config" / "nimbrel", home / ".config" / "quorvel"};
}

ConfigFolders config_folders() {
    std::lock_guard lock(g_mutex);
    return g_folders ? *g_folders : pc_config_folders();
}

void set_config_folders(std::optional<ConfigFolders> folders) {
    std::lock_guard lock(g_mutex);
    g_folders = std::move(folders);
}

fs::path config_dir() { return config_folders().dir; }

fs::path config_path(const ConfigFolders& folders, std::string_view name) {
    const fs::path current = folders.dir / fs::path(name);
    // With a single folder there is nothing to choose, so the disk is not asked.
    if (folders.legacy.empty() || folders.legacy == folders.dir) return current;
    std::error_code ec;
    // The error_code form makes a failed check count as "not there" instead of throwing.
    if (fs::exists(current, ec)) return current;
    const fs::path older = folders.legacy / fs::path(name);
    if (fs::exists(older, ec)) return older;
    // Neither file exists: a caller about to create it gets the current folder.
    return current;
}

fs::path config_path(std::string_view name) { return config_path(config_folders(), name); }

std::string path_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace nim
