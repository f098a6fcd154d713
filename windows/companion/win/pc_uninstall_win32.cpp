// The Windows side of the model removal: reparse points (junctions as much as symbolic
// links) are removed themselves and never entered, and the Restart Manager names the
// programs that still hold what is left.
#include "pc_uninstall.hpp"

#include "win_env.hpp"
#include "win_wide.hpp"

#include <windows.h>
#include <restartmanager.h>

#include <algorithm>

namespace nim {

fs::path uninstall_home_folder() {
    if (const auto profile = env_text("USERPROFILE")) return fs::path(std::u8string(profile->begin(), profile->end()));
    std::error_code ec;
    return fs::current_path(ec);
}

bool is_link_entry(const fs::path& entry) {
    const DWORD attributes = GetFileAttributesW(entry.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool remove_one_entry(const fs::path& entry) {
    const std::wstring path = entry.wstring();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // A junction or a folder link goes as a folder: the link itself, never its target.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) != 0;
    return DeleteFileW(path.c_str()) != 0;
}

std::vector<std::string> holder_names(const std::vector<fs::path>& files) {
    std::vector<std::string> names;
    if (files.empty()) return names;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return names;
    std::vector<std::wstring> paths;
    for (const fs::path& f : files) paths.push_back(f.wstring());
    std::vector<LPCWSTR> pointers;
    for (const std::wstring& p : paths) pointers.push_back(p.c_str());
    std::vector<RM_PROCESS_INFO> records;
    bool listed = false;
    if (RmRegisterResources(session, static_cast<UINT>(pointers.size()), pointers.data(), 0, nullptr, 0, nullptr) ==
        ERROR_SUCCESS) {
        // The first call asks how many; 234 (more data) says how many to make room for.
        UINT count = 0;
        for (int call = 0; call < 3; ++call) {
            records.assign(std::max<UINT>(count, 1), RM_PROCESS_INFO{});
            UINT needed = 0, given = count;
            DWORD reasons = 0;
            const DWORD rc = RmGetList(session, &needed, &given, records.data(), &reasons);
            if (rc == ERROR_SUCCESS) {
                records.resize(std::min<std::size_t>(given, records.size()));
                listed = true;
                break;
            }
            if (rc != ERROR_MORE_DATA) break;
            count = needed;
        }
    }
    RmEndSession(session);
    if (!listed) return names;
    const DWORD self = GetCurrentProcessId();
    for (const RM_PROCESS_INFO& r : records) {
        if (r.Process.dwProcessId == self) continue;
        std::wstring app(r.strAppName, wcsnlen(r.strAppName, CCH_RM_MAX_APP_NAME + 1));
        std::string name = narrow(app);
        const auto b = name.find_first_not_of(" \t\r\n");
        name = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of(" \t\r\n") - b + 1);
        if (name.empty()) name = "program " + std::to_string(r.Process.dwProcessId);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

}  // namespace nim
