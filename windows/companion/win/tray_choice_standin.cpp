// No registry here: no tray entries, so nothing is ever marked or saved.
#include "tray_choice.hpp"

#include <system_error>

namespace nim {

std::vector<TrayEntry> read_entries() { return {}; }

void mark_shown(const std::vector<std::string>& keys) {
    if (!keys.empty()) throw std::system_error(std::make_error_code(std::errc::not_supported), "no registry");
}

std::optional<std::string> known_folder(const std::string&) { return std::nullopt; }

bool tray_entries_exist_here() { return false; }

}  // namespace nim
