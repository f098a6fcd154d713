#include "other_process.hpp"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace nim::test {

OtherProcess::OtherProcess() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) throw std::runtime_error("GetModuleFileNameW failed");
    // Never resumed: it runs none of its code, and a suspended process still runs.
    std::wstring command = L"\"" + std::wstring(self, n) + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info))
        throw std::runtime_error("CreateProcessW failed");
    CloseHandle(info.hThread);
    handle_ = info.hProcess;
    pid_ = info.dwProcessId;
}

OtherProcess::~OtherProcess() {
    TerminateProcess(handle_, 1);
    WaitForSingleObject(handle_, 5000);
    CloseHandle(handle_);
}

}  // namespace nim::test
