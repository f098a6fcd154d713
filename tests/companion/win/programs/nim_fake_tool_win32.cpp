// Stands in for schtasks, whoami or netsh (built once under each name), which Wine only
// stubs. Each run appends {"tool": name, "args": [...]} as one line to NIM_FAKE_TOOL_LOG,
// prints NIM_FAKE_TOOL_OUTPUT, waits NIM_FAKE_TOOL_SLEEP_MS and exits with NIM_FAKE_TOOL_EXIT.
// Also: NIM_FAKE_TOOL_ERROR goes to standard error; NIM_FAKE_TOOL_ANSI=1 prints the
// output in the system's code page instead of UTF-8; NIM_FAKE_TOOL_CHILD_PID names a
// file for the pid of a copy it starts first (which inherits its handles and sleeps as
// long); NIM_FAKE_TOOL_HOLD names a file it keeps open while it sleeps.
#include "nim_json.hpp"
#include "win_wide.hpp"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

std::optional<std::wstring> env(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    if (n == 0 || n >= 32768) return std::nullopt;
    return std::wstring(buffer, n);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    nlohmann::json line{{"tool", nim::narrow(std::filesystem::path(std::wstring(self, n)).stem().wstring())},
                        {"args", nlohmann::json::array()}};
    for (int i = 1; i < argc; ++i) line["args"].push_back(nim::narrow(argv[i]));
    if (const auto log = env(L"NIM_FAKE_TOOL_LOG")) {
        std::ofstream(std::filesystem::path(*log), std::ios::app) << line.dump() << "\n";
    }
    if (const auto pid_file = env(L"NIM_FAKE_TOOL_CHILD_PID")) {
        SetEnvironmentVariableW(L"NIM_FAKE_TOOL_CHILD_PID", nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        std::wstring command = L"child";
        if (CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
            std::ofstream(std::filesystem::path(*pid_file)) << info.dwProcessId;
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
        }
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    if (const auto hold = env(L"NIM_FAKE_TOOL_HOLD"))
        held = CreateFileW(hold->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    const auto print = [](DWORD stream, const std::wstring& text, bool ansi) {
        std::string bytes = nim::narrow(text);
        if (ansi) {
            const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
            bytes.assign(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
            WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
        }
        DWORD written = 0;
        WriteFile(GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    };
    const bool ansi = env(L"NIM_FAKE_TOOL_ANSI").has_value();
    if (const auto output = env(L"NIM_FAKE_TOOL_OUTPUT")) print(STD_OUTPUT_HANDLE, *output, ansi);
    if (const auto error = env(L"NIM_FAKE_TOOL_ERROR")) print(STD_ERROR_HANDLE, *error, ansi);
    if (const auto sleep = env(L"NIM_FAKE_TOOL_SLEEP_MS")) Sleep(static_cast<DWORD>(std::wcstoul(sleep->c_str(), nullptr, 10)));
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    const auto code = env(L"NIM_FAKE_TOOL_EXIT");
    return code ? static_cast<int>(std::wcstol(code->c_str(), nullptr, 10)) : 0;
}
