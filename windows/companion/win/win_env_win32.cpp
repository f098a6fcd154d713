/*
 * Reads a variable through the wide Windows call, growing the buffer until the value fits, then
 * converts it to UTF-8.
 */
#include "win_env.hpp"

#include "win_wide.hpp"

#include <windows.h>

namespace nim {

std::optional<std::string> env_text(const char* name) {
    const std::wstring wname = wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return std::nullopt;
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        // Here n is the size needed including the NUL; the loop checks again because the value may
        // have grown meanwhile.
        value.resize(n);
    }
}

}  // namespace nim
