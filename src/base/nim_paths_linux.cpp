#include "nim_paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace nim {

fs::path user_home() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::current_path();
}

std::optional<fs::path> env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

}  // namespace nim
