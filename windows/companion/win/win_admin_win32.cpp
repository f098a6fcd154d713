#include "win_admin.hpp"

#include "nim_process.hpp"
#include "win_env.hpp"
#include "win_wide.hpp"

#include <windows.h>
#include <shellapi.h>

#include <fstream>

namespace nim {
namespace {

// A token that can't even be opened for querying belongs to a process with more rights
// than ours: access denied reads as elevated.
std::optional<bool> token_elevated(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        if (GetLastError() == ERROR_ACCESS_DENIED) return true;
        return std::nullopt;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    if (!ok) return std::nullopt;
    return elevation.TokenIsElevated != 0;
}

}  // namespace

bool this_process_elevated(const WinSeams& seams) {
    if (seams.elevated) return seams.elevated();
    return token_elevated(GetCurrentProcess()).value_or(false);
}

std::optional<bool> process_elevated(long long pid) {
    if (pid <= 0 || pid > 0xFFFFFFFFll) return std::nullopt;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return std::nullopt;
    const auto answer = token_elevated(process);
    CloseHandle(process);
    return answer;
}

bool restart_elevated(const fs::path& exe, const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.emplace_back(ELEVATE_ARG);
    const std::string line = windows_command_line(all);
#ifndef NIM_PACKAGED
    // No one answers the elevation prompt in a test: a development build's test names a file
    // the request goes to instead (the program's quoted path, then its parameters), and the
    // prompt counts as answered yes.
    if (const auto record = env_text(TEST_ELEVATE_RECORD_VAR)) {
        std::ofstream out(fs::path(wide(*record)), std::ios::app | std::ios::binary);
        out << '"' << narrow(exe.wstring()) << "\" " << line << "\n";
        out.close();
        return static_cast<bool>(out);
    }
#endif
    const std::wstring parameters = wide(line);
    const std::wstring folder = exe.parent_path().wstring();
    const HINSTANCE result = ShellExecuteW(nullptr, L"runas", exe.wstring().c_str(), parameters.c_str(),
                                           folder.empty() ? nullptr : folder.c_str(), SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace nim
