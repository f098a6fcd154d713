#include "nim_process.hpp"

#include <algorithm>

extern char** environ;

namespace nim {

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

void env_set(Environment& env, const std::string& name, const std::string& value) {
    for (auto& [key, val] : env)
        if (key == name) {
            val = value;
            return;
        }
    env.emplace_back(name, value);
}

void env_unset(Environment& env, const std::string& name) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
}

}  // namespace nim
