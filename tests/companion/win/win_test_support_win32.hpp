#pragma once
// Helpers for the Windows layer's tests under Wine or Windows: the programs built beside
// the tests, a temporary folder, and the target window that records what it receives.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nim::test {

namespace fs = std::filesystem;

// The folder of the running test executable, where the build puts the programs it starts.
fs::path programs_dir();
// The fake schtasks, whoami and netsh.
fs::path fake_tools_dir();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Whether these tests run under Wine rather than a real Windows.
bool under_wine();
// A call Wine stubs: the test is skipped there and runs on a real Windows.
#define NIM_SKIP_UNDER_WINE(call) \
    if (::nim::test::under_wine()) GTEST_SKIP() << "Wine does not serve " << (call)

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets an environment variable for this test process (and the processes it starts) and
// puts the old value back at the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::wstring name, const std::wstring& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// nim_test_target, started and waited for until its edit control holds the focus.
class TargetWindow {
public:
    // exe: a copy of nim_test_target elsewhere; empty: the one beside the tests.
    explicit TargetWindow(const fs::path& folder, const fs::path& exe = {});
    ~TargetWindow();
    TargetWindow(const TargetWindow&) = delete;
    TargetWindow& operator=(const TargetWindow&) = delete;

    HWND window() const { return window_; }
    HANDLE process() const { return process_; }
    DWORD pid() const { return pid_; }
    // Brings it to the front; false when it did not get there.
    bool focus();
    // Every line recorded so far ("down <vk>", "char <utf16 unit>").
    std::vector<std::string> events() const;
    // The WM_CHAR units received so far, as UTF-8.
    std::string typed() const;

private:
    fs::path record_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HWND window_ = nullptr;
};

}  // namespace nim::test
