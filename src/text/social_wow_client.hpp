#pragma once
// Rules that depend on the WoW client's version folder ("_retail_", "_classic_era_", ...):
// whether the chat box closes itself after a line, whether character names are one word,
// and whether a chat-link addon is installed.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nim {

inline constexpr std::array<const char*, 9> CHAT_CLOSES_ITSELF_FOLDERS = {
    "_ptr_", "_beta_", "_xptr_", "_retail_", "_classic_", "_anniversary_", "_classic_era_", "_classic_ptr_",
    "_classic_era_ptr_"};
inline constexpr const auto& ONE_WORD_NAME_FOLDERS = CHAT_CLOSES_ITSELF_FOLDERS;
inline constexpr std::array<const char*, 2> LINK_ADDON_FOLDERS = {"!Linkerator", "Linkerator"};

// The version folder named by the first path or command line that names one, in lower
// case; "" when none does. Absent and empty arguments are skipped.
std::string wow_client_folder(const std::vector<std::optional<std::string>>& paths_or_command_lines);
bool wow_chat_closes_itself(const std::optional<std::string>& version_folder);
bool wow_one_word_names(const std::optional<std::string>& version_folder);
bool link_addon_installed(const std::optional<std::filesystem::path>& client_folder);

}  // namespace nim
