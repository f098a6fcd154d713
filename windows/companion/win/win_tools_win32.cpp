#include "win_tools.hpp"

#include "win_wide.hpp"

#include <windows.h>

namespace nim {

// The system folder by its full path: never a copy found through PATH or the app's folder.
std::filesystem::path system_tool(const WinSeams& seams, std::string_view name) {
    std::filesystem::path folder = seams.tool_folder;
    if (folder.empty()) {
        wchar_t buffer[MAX_PATH];
        const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
        if (n > 0 && n < MAX_PATH) folder = std::wstring(buffer, n);
    }
    return folder / (wide(name) + L".exe");
}

}  // namespace nim
