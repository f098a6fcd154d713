// Stands in for schtasks, whoami or netsh (built once under each name), which Wine only
// stubs. Each run appends {"tool": name, "args": [...]} as one line to NIM_FAKE_TOOL_LOG,
// prints NIM_FAKE_TOOL_OUTPUT, waits NIM_FAKE_TOOL_SLEEP_MS and exits with NIM_FAKE_TOOL_EXIT.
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
    if (const auto output = env(L"NIM_FAKE_TOOL_OUTPUT")) {
        const std::string bytes = nim::narrow(*output);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    if (const auto sleep = env(L"NIM_FAKE_TOOL_SLEEP_MS")) Sleep(static_cast<DWORD>(std::wcstoul(sleep->c_str(), nullptr, 10)));
    const auto code = env(L"NIM_FAKE_TOOL_EXIT");
    return code ? static_cast<int>(std::wcstol(code->c_str(), nullptr, 10)) : 0;
}
