#include "win_startup.hpp"

#include "nim_utf8.hpp"
#include "win_system.hpp"
#include "win_wide.hpp"

#include <windows.h>

#include <optional>
#include <system_error>

namespace nim {
namespace {

struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

[[noreturn]] void raise(LSTATUS code, const char* what) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

std::optional<std::wstring> read_string(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return value;
}

void delete_value(HKEY key, const wchar_t* name) {
    const LSTATUS rc = RegDeleteValueW(key, name);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) raise(rc, "RegDeleteValueW failed");
}

// Absolute, one kind of separator, no trailing one, case folded: how Windows compares folders.
std::wstring folder_key(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::absolute(folder, ec);
    if (ec) p = folder;
    std::wstring s = p.lexically_normal().make_preferred().wstring();
    while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
    if (!s.empty()) CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

}  // namespace

bool start_with_windows_enabled() {
    const std::wstring run = wide(run_key());
    for (const char* name : {RUN_VALUE_NAME, OLD_RUN_VALUE_NAME}) {
        Key key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, run.c_str(), 0, KEY_QUERY_VALUE, &key.h) != ERROR_SUCCESS) continue;
        if (RegQueryValueExW(key.h, wide(name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) return true;
    }
    return false;
}

void set_start_with_windows(const fs::path& exe, bool enabled, bool hidden) {
    Key key;
    const LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, wide(run_key()).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                       &key.h, nullptr);
    if (rc != ERROR_SUCCESS) raise(rc, "RegCreateKeyExW failed");
    if (enabled) {
        const std::wstring command = wide(launch_command(exe, hidden));
        const LSTATUS set = RegSetValueExW(key.h, wide(RUN_VALUE_NAME).c_str(), 0, REG_SZ,
                                           reinterpret_cast<const BYTE*>(command.c_str()),
                                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        if (set != ERROR_SUCCESS) raise(set, "RegSetValueExW failed");
    } else {
        delete_value(key.h, wide(RUN_VALUE_NAME).c_str());
    }
    delete_value(key.h, wide(OLD_RUN_VALUE_NAME).c_str());
}

void keep_installed_version(const fs::path& exe, const std::string& version) {
    Key key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(uninstall_key()).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key.h) !=
        ERROR_SUCCESS)
        return;
    const auto location = read_string(key.h, L"InstallLocation");
    if (!location || location->empty()) return;
    if (folder_key(*location) != folder_key(exe.parent_path())) return;
    const std::wstring value = wide(version);
    RegSetValueExW(key.h, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

fs::path autostart_folder() { return {}; }
std::string desktop_exec(const fs::path& exe, bool hidden) { return launch_command(exe, hidden); }

}  // namespace nim
