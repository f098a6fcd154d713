#include "win_processes.hpp"

#include "win_wide.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <memory>
#include <set>

namespace nim {

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

bool valid(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }

constexpr DWORD PATH_BUFFER_UNITS = 1024;

std::optional<std::filesystem::path> image_of(HANDLE process) {
    std::wstring buffer(PATH_BUFFER_UNITS, L'\0');
    DWORD size = PATH_BUFFER_UNITS;
    if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return std::nullopt;
    buffer.resize(size);
    return std::filesystem::path(buffer);
}

struct FileId {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& path) {
    Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!valid(file.get())) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The token's user SID, as bytes.
std::optional<std::vector<unsigned char>> user_sid(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(sid)) return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

std::filesystem::path this_exe() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> out;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!valid(snapshot.get())) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        out.push_back({static_cast<long long>(entry.th32ProcessID), static_cast<long long>(entry.th32ParentProcessID),
                       narrow(entry.szExeFile)});
    }
    return out;
}

std::pair<std::optional<std::filesystem::path>, std::optional<unsigned long long>> process_details(long long pid) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return {std::nullopt, std::nullopt};
    std::optional<unsigned long long> created;
    FILETIME creation{}, exit_time{}, kernel{}, user{};
    if (GetProcessTimes(process.get(), &creation, &exit_time, &kernel, &user))
        created = (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    return {image_of(process.get()), created};
}

bool same_file_name(const std::string& a, const std::string& b) {
    const std::wstring wa = wide(a), wb = wide(b);
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::wstring& wa = a.native();
    const std::wstring& wb = b.native();
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

std::vector<int> copies_of_file(const std::filesystem::path& exe, bool leave_out_family) {
    std::vector<int> out;
    const auto target = file_id(exe);
    const auto me = user_sid(GetCurrentProcess());
    if (!target || !me) return out;
    const long long self = GetCurrentProcessId();
    const std::vector<ProcessEntry> first = list_processes();
    std::set<long long> family{self};
    long long parent = -1;
    for (const ProcessEntry& p : first) {
        if (p.pid == self) parent = p.parent;
        if (p.parent == self && leave_out_family) family.insert(p.pid);
    }
    for (const ProcessEntry& p : first)
        if (p.pid == parent && leave_out_family) family.insert(parent);
    const std::string name = narrow(exe.filename().wstring());
    for (const ProcessEntry& p : list_processes()) {
        if (family.count(p.pid) || !same_file_name(p.exe, name)) continue;
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.pid)));
        if (!process) continue;  // gone, or not ours to look at
        const auto image = image_of(process.get());
        if (!image || file_id(*image) != target || user_sid(process.get()) != me) continue;
        out.push_back(static_cast<int>(p.pid));
    }
    return out;
}

std::vector<int> other_copies_of_this_exe() { return copies_of_file(this_exe()); }

bool end_process(int pid) {
    Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (!process) return false;
    return TerminateProcess(process.get(), 0) != 0;
}

}  // namespace nim
