/*
 * Makes a folder's DLLs findable through both AddDllDirectory and PATH, keeps a mutex-guarded list
 * of the folders taken, and reads the memory size.
 */
#include "win_dll_path.hpp"

#include <windows.h>

#include <mutex>
#include <string>

namespace nim {

namespace {
std::mutex folders_mutex;
std::vector<std::filesystem::path> folders;  // under folders_mutex
}  // namespace

bool add_dll_folder(const std::filesystem::path& folder) {
    const std::wstring path = folder.wstring();
    // AddDllDirectory wants an absolute path; a refused folder changes neither PATH nor the list.
    if (!AddDllDirectory(path.c_str())) return false;
    std::wstring old;
    // Without a buffer the call returns the size including the final NUL, with a large enough one
    // the length without it: C:\a gives n = 5, then got = 4.
    const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n > 0) {
        old.resize(n);
        const DWORD got = GetEnvironmentVariableW(L"PATH", old.data(), n);
        old.resize(got < n ? got : 0);
    }
    const std::wstring value = path + L";" + old;
    SetEnvironmentVariableW(L"PATH", value.c_str());
    std::lock_guard lock(folders_mutex);
    folders.push_back(folder);
    return true;
}

std::vector<std::filesystem::path> added_dll_folders() {
    std::lock_guard lock(folders_mutex);
    return folders;
}

std::optional<unsigned long long> physical_memory_bytes() {
    MEMORYSTATUSEX status{};
    // Must be filled in before the call, or Windows rejects the structure.
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return static_cast<unsigned long long>(status.ullTotalPhys);
}

}  // namespace nim
