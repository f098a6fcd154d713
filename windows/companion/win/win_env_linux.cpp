// The process environment, read through getenv.
#include "win_env.hpp"

#include <cstdlib>

namespace nim {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

}  // namespace nim
