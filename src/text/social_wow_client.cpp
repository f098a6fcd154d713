#include "social_wow_client.hpp"

#include "nim_regex.hpp"
#include "nim_utf8.hpp"

#include <system_error>

namespace nim {

std::string wow_client_folder(const std::vector<std::optional<std::string>>& args) {
    // Each match takes its separators, so of two version folders directly one inside the
    // other only the outer one is found.
    static const Regex folder(R"((?:^|[/\\])(_[A-Za-z0-9]+(?:_[A-Za-z0-9]+)*_)(?:[/\\]|\Z))");
    for (const auto& arg : args) {
        if (!arg || arg->empty()) continue;
        const std::string text = sanitize_utf8(*arg);
        const auto found = folder.find_all(text);
        if (!found.empty()) return ascii_lower(found.back().group(1));
    }
    return "";
}

namespace {
bool in_folders(const std::optional<std::string>& folder) {
    if (!folder) return false;
    const std::string lower = ascii_lower(*folder);
    for (const char* f : CHAT_CLOSES_ITSELF_FOLDERS)
        if (lower == f) return true;
    return false;
}
}  // namespace

bool wow_chat_closes_itself(const std::optional<std::string>& folder) { return in_folders(folder); }
bool wow_one_word_names(const std::optional<std::string>& folder) { return in_folders(folder); }

bool link_addon_installed(const std::optional<std::filesystem::path>& client_folder) {
    if (!client_folder || client_folder->empty()) return false;
    for (const char* name : LINK_ADDON_FOLDERS) {
        std::error_code ec;
        if (std::filesystem::is_directory(*client_folder / "Interface" / "AddOns" / name, ec)) return true;
    }
    return false;
}

}  // namespace nim
