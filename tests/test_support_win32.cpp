// The Windows bodies of the shared test helpers.
#include "test_support.hpp"

#include "nim_utf8.hpp"

// Winsock 2 before anything that brings in windows.h
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include "junction_win32.hpp"

#include <io.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace nim::test {

namespace {

// wchar_t is 16 bits wide on Windows, so copying unit by unit keeps surrogate pairs whole.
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
        // A result of 0 means either an empty value or a missing variable. Clearing the last error
        // first keeps an older one from being taken for this call's answer.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < value.size()) return value.substr(0, n);
        // When the buffer is too small, n is the needed size with the closing null: a value of 300
        // characters gives 301, and the next call returns 300, which fits. The loop also covers a
        // value that grows between the calls.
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
        // A path that does not fit is cut and n equals the buffer size, so just a smaller n proves
        // the path is whole. Otherwise the buffer doubles and the call is repeated.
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
    // put_env can throw, and an exception leaving a destructor would end the test program.
    try {
        put_env(name_, had_ ? &old_ : nullptr);
    } catch (...) {
    }
}

std::optional<std::string> make_folder_link(const fs::path& link, const fs::path& target) {
    const DWORD error = make_junction(link, target);
    if (error == ERROR_SUCCESS) return std::nullopt;
    std::error_code ec;
    // Clears what the failed attempt may have left at the link's path. The separate error code
    // keeps a failure here from replacing the junction's own error in the message.
    fs::remove(link, ec);
    return "could not make a junction (" + std::system_category().message(static_cast<int>(error)) + ")";
}

bool process_gone(long long pid) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return true;
    // An ended process can still be opened while somebody holds a handle to it, so opening it
    // proves nothing. The wait with no timeout returns at once and succeeds just for an ended
    // process; it needs the SYNCHRONIZE right asked for above.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

void close_descriptor(int fd) { ::_close(fd); }

int closed_waiting_on(int port) {
    ULONG size = 0;
    std::vector<char> buffer;
    // Starting with this status makes the loop run at least once. The call writes the size it
    // needs into size, and the loop repeats because the table may have grown by the next call.
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    while (status == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size ? size : sizeof(MIB_TCPTABLE));
        size = static_cast<ULONG>(buffer.size());
        status = GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
    }
    if (status != NO_ERROR) throw std::system_error(static_cast<int>(status), std::system_category(), "GetTcpTable");
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    int n = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& row = table->table[i];
        // The port is in network byte order in the low 16 bits, and the upper bits may hold
        // anything, so the cast comes before ntohs. Port 8080, 0x1F90, is stored as 0x901F.
        if (row.dwState == MIB_TCP_STATE_TIME_WAIT && ntohs(static_cast<u_short>(row.dwLocalPort)) == port) ++n;
    }
    return n;
}

void ignore_broken_pipes() {}

bool runs_as_root() { return false; }

std::string account_name() {
    wchar_t user[257] = {};  // UNLEN + 1
    // The call wants the size in characters, not in bytes.
    DWORD size = sizeof user / sizeof user[0];
    if (!GetUserNameW(user, &size)) return {};
    return narrow(user);
}

// Drops a carriage return just when a line feed follows directly: "a\r\nb\rc" becomes "a\nb\rc",
// and a carriage return at the very end stays.
std::string text_lines(std::string out) {
    std::string lines;
    lines.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) lines += out[i];
    return lines;
}

std::size_t thread_count() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("no thread snapshot");
    // The snapshot holds the threads of the whole system, whatever process id it is given, so they
    // are filtered by owner.
    const DWORD me = GetCurrentProcessId();
    std::size_t n = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == me) ++n;
    CloseHandle(snapshot);
    return n;
}

// The same -1 that the Linux body gives when no thread's name fits, so callers must treat it as
// "not measured".
double thread_cpu_seconds(std::string_view) { return -1; }

void run_killed_after(const std::function<void()>&, std::chrono::microseconds) {
    throw std::logic_error("no fork on Windows");
}

int loopback_udp_port(long long) { throw std::logic_error("no /proc on Windows"); }

std::vector<long long> web_engines_of(long long) { throw std::logic_error("no /proc on Windows"); }

}  // namespace nim::test
