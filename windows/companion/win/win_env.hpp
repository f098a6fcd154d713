#pragma once
// Environment variables as UTF-8 text, read from the process's live environment (on
// Windows the wide one, not the C runtime's copy in the ANSI code page).
#include <optional>
#include <string>

namespace nim {

// nullopt when unset or empty.
std::optional<std::string> env_text(const char* name);

}  // namespace nim
