#pragma once
// Rules that depend on the WoW client's version folder ("_retail_", "_classic_era_", ...):
// whether the chat box closes itself after a line, whether character names are one word,
// and whether a chat-link addon is installed.
#include "nim_session.hpp"

#include <array>
#include <filesystem>
#include <map>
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

// ---- finding WoW on the Steam Deck ----
// The /proc folder and the file-system root are parameters so tests can lay out a fake
// tree. Nothing here throws: a failure skips the entry at hand or answers none.

using ProcessEnv = std::map<std::string, std::string>;

// The home folder of the user "deck", else the current user's.
std::filesystem::path DECK_HOME();
// DECK_HOME/Documents/BattleNet/World of Warcraft
std::filesystem::path DEFAULT_LOG_GLOB(const std::filesystem::path& home = DECK_HOME());

// The WoW client running on this machine, the best candidate of the process list.
std::optional<wow_session_record> find_local_wow_process(const std::filesystem::path& proc = "/proc",
                                                         const std::filesystem::path& root = "/");
// The chat log of the client folder the process runs from (the file need not exist).
std::optional<std::string> client_log_for_process(long long pid, const std::string& cmdline,
                                                  const std::optional<ProcessEnv>& env = std::nullopt,
                                                  const std::filesystem::path& proc = "/proc",
                                                  const std::filesystem::path& root = "/");
// The newest chat log in the Deck's usual folders.
std::optional<std::string> autodetect_log(const std::filesystem::path& home = DECK_HOME(),
                                          const std::filesystem::path& root = "/");

std::optional<ProcessEnv> _read_process_env(long long pid, const std::filesystem::path& proc = "/proc");
std::optional<long long> _read_process_start_ticks(long long pid, const std::filesystem::path& proc = "/proc");
std::optional<std::filesystem::path> _wine_prefix(const ProcessEnv& env);
std::optional<std::filesystem::path> _windows_path_on_deck(const std::string& drive, const std::string& rest,
                                                           const ProcessEnv& env,
                                                           const std::filesystem::path& root = "/");
bool _looks_like_wow_client(const std::filesystem::path& folder);
std::vector<std::filesystem::path> _steam_wow_roots(const std::vector<std::filesystem::path>& libraries);

}  // namespace nim
