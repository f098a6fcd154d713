#include "win_test_support_win32.hpp"

#include "nim_utf8.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace nim::test {

fs::path programs_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n < buffer.size()) return fs::path(buffer.substr(0, n)).parent_path();
        buffer.resize(buffer.size() * 2);
    }
}

fs::path fake_tools_dir() { return programs_dir() / "fake-tools"; }

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("nimtest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

std::optional<std::wstring> get_env(const std::wstring& name) {
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return buffer.substr(0, n);
}

}  // namespace

ScopedEnv::ScopedEnv(std::wstring name, const std::wstring& value) : name_(std::move(name)), old_(get_env(name_)) {
    SetEnvironmentVariableW(name_.c_str(), value.c_str());
}

ScopedEnv::~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TargetWindow::TargetWindow(const fs::path& folder, const fs::path& given)
    : record_(folder / ("target-record-" + std::to_string(GetTickCount64()) + "-" +
                        std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".txt")) {
    const fs::path exe = given.empty() ? programs_dir() / "nim_test_target.exe" : given;
    std::wstring command = L"\"" + exe.wstring() + L"\" \"" + record_.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        throw std::runtime_error("nim_test_target did not start");
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    wait_until([&] {
        const auto lines = events();
        if (lines.empty() || lines[0].rfind("ready ", 0) != 0) return false;
        window_ = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(lines[0].substr(6))));
        return true;
    });
    if (!window_) {
        TerminateProcess(process_, 1);
        CloseHandle(process_);
        throw std::runtime_error("nim_test_target did not get ready");
    }
}

TargetWindow::~TargetWindow() {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
    CloseHandle(process_);
}

bool TargetWindow::focus() {
    SetForegroundWindow(window_);
    return wait_until([&] { return GetForegroundWindow() == window_; }, std::chrono::seconds(5));
}

std::vector<std::string> TargetWindow::events() const {
    std::ifstream in(record_, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    // A line still being written has no newline yet: it is read on the next call.
    while (std::getline(in, line)) {
        if (in.eof()) break;
        lines.push_back(line);
    }
    return lines;
}

std::string TargetWindow::typed() const {
    std::u16string units;
    for (const std::string& line : events()) {
        if (line.rfind("char ", 0) == 0) units.push_back(static_cast<char16_t>(std::stoul(line.substr(5))));
    }
    return from_utf16(units);
}

}  // namespace nim::test
