// The user's folders from the wide environment and the known folders.
#include "nim_paths.hpp"

#include "nim_utf8.hpp"

#include <windows.h>

#include <shlobj.h>

#include <string>

namespace nim {

std::optional<fs::path> env_folder(const char* name) {
    const std::wstring wname(name, name + std::char_traits<char>::length(name));  // our names are ASCII
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        // 0 for unset and for empty alike
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return std::nullopt;
        if (n < value.size()) {
            value.resize(n);
            return fs::path(value);
        }
        value.resize(n);  // the size it needs, its end included
    }
}

fs::path user_home() {
    if (auto profile = env_folder("USERPROFILE")) return *profile;
    PWSTR known = nullptr;
    fs::path home;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known) home = fs::path(known);
    CoTaskMemFree(known);
    if (!home.empty()) return home;
    std::error_code ec;
    return fs::current_path(ec);
}

std::optional<fs::path> account_home(const std::string& name) {
    wchar_t user[257] = {};  // UNLEN + 1
    DWORD size = sizeof user / sizeof user[0];
    if (!GetUserNameW(user, &size)) return std::nullopt;
    const std::u16string wanted = to_utf16(name);
    // Account names compare without regard to case.
    if (wanted.empty() || CompareStringOrdinal(user, -1, reinterpret_cast<const wchar_t*>(wanted.c_str()),
                                               static_cast<int>(wanted.size()), TRUE) != CSTR_EQUAL)
        return std::nullopt;
    return user_home();
}

fs::path program_file() {
    // Long paths need more than MAX_PATH; a path that did not fit comes back cut to the
    // buffer's size, so the buffer grows until it does (a path never exceeds 32,767 units).
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= 65536) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return fs::path(buffer.substr(0, n));
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

}  // namespace nim
