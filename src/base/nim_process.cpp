#include "nim_process.hpp"

#include <algorithm>

namespace nim {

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

std::string windows_command_line(const std::vector<std::string>& args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i > 0) line += ' ';
        const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quoted) line += '"';
        std::size_t backslashes = 0;
        for (const char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes count only before a quote: there each one is doubled and the
            // quote itself escaped.
            if (c == '"') {
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            line += c;
            backslashes = 0;
        }
        // Those at the end of a quoted argument stand before the closing quote.
        line.append(quoted ? backslashes * 2 : backslashes, '\\');
        if (quoted) line += '"';
    }
    return line;
}

}  // namespace nim
