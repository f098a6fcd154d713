// The Windows bodies of the shared test helpers.
#include "test_support.hpp"

#include "nim_utf8.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <stdexcept>

namespace nim::test {

namespace {

std::wstring wide(const std::string& text) {
    const std::u16string units = to_utf16(text);
    return std::wstring(units.begin(), units.end());
}

std::string narrow(const std::wstring& text) {
    return from_utf16(std::u16string(text.begin(), text.end()));
}

// The live (wide) environment's value; none when unset.
std::optional<std::wstring> env_value(const std::wstring& name) {
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < value.size()) return value.substr(0, n);
        value.resize(n);
    }
}

// Through the C runtime, which keeps its own copies (getenv's among them) and the system's
// environment alike; an empty value unsets.
void put_env(const std::string& name, const std::string* value) {
    const std::wstring wname = wide(name);
    const std::wstring wvalue = value ? wide(*value) : std::wstring();
    if (::_wputenv_s(wname.c_str(), wvalue.c_str()) != 0)
        throw std::runtime_error("could not set the environment variable " + name);
}

}  // namespace

fs::path build_dir() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) throw std::runtime_error("cannot find the test program's folder");
        if (n < path.size()) {
            path.resize(n);
            return fs::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

fs::path program_path(const std::string& name) { return build_dir() / (name + ".exe"); }

ScopedEnv::ScopedEnv(std::string name, const std::string* value) : name_(std::move(name)) {
    if (const auto old = env_value(wide(name_))) {
        had_ = true;
        old_ = narrow(*old);
    }
    put_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    try {
        put_env(name_, had_ ? &old_ : nullptr);
    } catch (...) {
    }
}

void ignore_broken_pipes() {}

bool runs_as_root() { return false; }

std::size_t thread_count() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("no thread snapshot");
    const DWORD me = GetCurrentProcessId();
    std::size_t n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == me) ++n;
    CloseHandle(snapshot);
    return n;
}

void run_killed_after(const std::function<void()>&, std::chrono::microseconds) {
    throw std::logic_error("no fork on Windows");
}

}  // namespace nim::test
