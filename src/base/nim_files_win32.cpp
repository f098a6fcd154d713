// File reads and writes through the wide Win32 calls, so every path reaches Windows as
// the UTF-16 it is (the C runtime's narrow calls would pass it through the ANSI code page).
#include "nim_files.hpp"

#include "nim_files_body.hpp"
#include "nim_utf8.hpp"
#include "nim_write_via.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace nim {

using files_body::fault_point;

namespace {

// Paths in messages as UTF-8, whatever they hold.
std::string shown(const fs::path& path) {
    const std::wstring& w = path.native();
    return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

[[noreturn]] void throw_last_error(const std::string& what, const fs::path& path, DWORD error = GetLastError()) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what + " " + shown(path));
}

struct File {
    HANDLE h = INVALID_HANDLE_VALUE;
    File() = default;
    explicit File(HANDLE handle) : h(handle) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }
    bool open() const { return h != INVALID_HANDLE_VALUE; }
    BOOL close() {
        const BOOL ok = open() ? CloseHandle(h) : TRUE;
        h = INVALID_HANDLE_VALUE;
        return ok;
    }
};

// Readers let writers, renames and deletes go on, as a POSIX reader does.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void write_handle(HANDLE h, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(h, data.data(), chunk, &written, nullptr)) throw_last_error("could not write", path);
        // A write that takes nothing would otherwise spin for ever.
        if (written == 0) throw_last_error("could not write", path, ERROR_WRITE_FAULT);
        data.remove_prefix(written);
    }
}

// Replaces target with from in one step, write-through so the rename itself is on disk.
// Windows refuses to replace a file another handle holds open (a reader of ours, a scanner),
// where a POSIX rename goes on; such holders are brief, so it tries again for a while.
bool replace_file(const fs::path& from, const fs::path& target) {
    constexpr DWORD BUSY_WAIT_MS = 2000;
    const ULONGLONG start = GetTickCount64();
    for (DWORD pause = 1;; pause = pause < 16 ? pause * 2 : 16) {
        if (MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
        // a folder or a read-only file there stays so: no use waiting
        const DWORD attributes = GetFileAttributesW(target.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
            SetLastError(error);
            return false;
        }
        if (GetTickCount64() - start >= BUSY_WAIT_MS) {
            SetLastError(error);
            return false;
        }
        Sleep(pause);
    }
}

}  // namespace

namespace files_body {

long long current_process_id() { return GetCurrentProcessId(); }

bool process_runs(long long pid) {
    if (pid <= 0 || pid > static_cast<long long>(MAXDWORD)) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // One we may not open still runs (another account's); a pid no process has fails otherwise.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

}  // namespace files_body

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
        const int n = ::_write(fd, data.data(), chunk);
        if (n == 0) errno = EIO;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "could not write " + shown(path));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

ReadResult files_body::read_tail(const fs::path& path, std::size_t max_bytes, bool* cut) {
    ReadResult r;
    auto fail = [&](DWORD error) {
        r.error = std::error_code(static_cast<int>(error), std::system_category());
        r.status = ReadStatus::unreadable;
        r.data.clear();
        return r;
    };
    File file(CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
    if (!file.open()) {
        const DWORD error = GetLastError();
        fail(error);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) r.status = ReadStatus::missing;
        return r;
    }
    if (max_bytes) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.h, &size)) return fail(GetLastError());
        const long long wanted = max_bytes > static_cast<std::size_t>(LLONG_MAX) ? LLONG_MAX
                                                                                 : static_cast<long long>(max_bytes);
        LARGE_INTEGER from{};
        from.QuadPart = size.QuadPart > wanted ? size.QuadPart - wanted : 0;
        if (!SetFilePointerEx(file.h, from, nullptr, FILE_BEGIN)) return fail(GetLastError());
        if (cut) *cut = from.QuadPart > 0;
    }
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.h, buf, sizeof buf, &got, nullptr)) return fail(GetLastError());
        if (got == 0) break;
        r.data.append(buf, got);
        // a file still growing gives no more than was asked for
        if (max_bytes && r.data.size() >= max_bytes) {
            r.data.resize(max_bytes);
            break;
        }
    }
    r.status = ReadStatus::ok;
    return r;
}

void write_file_atomic(const fs::path& target, std::string_view data, std::string_view tmp_name) {
    const fs::path tmp = files_body::temp_beside(target, tmp_name);
    File file;
    try {
        fault_point("open", tmp);
        // Not shared until it is complete; the folder's permissions (the user's own under
        // the profile) are the new file's.
        file.h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!file.open()) throw_last_error("could not create", tmp);
        fault_point("write", tmp);
        write_handle(file.h, data, tmp);
        fault_point("sync", tmp);
        if (!FlushFileBuffers(file.h)) throw_last_error("could not flush", tmp);
        if (!file.close()) throw_last_error("could not close", tmp);
        fault_point("rename", target);
        if (!replace_file(tmp, target)) throw_last_error("could not replace", target);
    } catch (...) {
        file.close();
        DeleteFileW(tmp.c_str());
        throw;
    }
}

void append_file(const fs::path& path, std::string_view data) {
    fault_point("append", path);
    File file(CreateFileW(path.c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
    if (!file.open()) throw_last_error("could not open", path);
    write_handle(file.h, data, path);
}

}  // namespace nim

// ---- written, read at offsets, mapped ----

namespace nim {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t from_handle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

std::error_code last_error_code() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

// 100 ns steps since 1601 to nanoseconds since 1970.
long long unix_ns(const FILETIME& t) {
    const long long ticks = (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;
}

std::optional<FileInfo> info_of_handle(HANDLE h, std::error_code& ec) {
    BY_HANDLE_FILE_INFORMATION st{};
    if (!GetFileInformationByHandle(h, &st)) {
        ec = last_error_code();
        return std::nullopt;
    }
    ec.clear();
    FileInfo info;
    info.regular = (st.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    info.size = (static_cast<std::uint64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow;
    info.id = (static_cast<std::uint64_t>(st.nFileIndexHigh) << 32) | st.nFileIndexLow;
    info.mtime_ns = unix_ns(st.ftLastWriteTime);
    return info;
}

}  // namespace

OutFile::OutFile(const fs::path& path, Mode mode, unsigned /*perms*/) : path_(path) {
    // Appends go to the end whoever else writes; others may read and replace the file meanwhile.
    const DWORD access = mode == Mode::append ? FILE_APPEND_DATA : GENERIC_WRITE;
    const HANDLE h = CreateFileW(path.c_str(), access, SHARE_ALL, nullptr,
                                 mode == Mode::append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("could not open", path);
    handle_ = from_handle(h);
}

OutFile::OutFile(OutFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OutFile::~OutFile() { discard(); }

void OutFile::write(std::string_view data) { write_handle(as_handle(handle_), data, path_); }

void OutFile::sync() {
    if (!FlushFileBuffers(as_handle(handle_))) throw_last_error("could not flush", path_);
}

void OutFile::close() {
    const std::intptr_t h = std::exchange(handle_, -1);
    if (h != -1 && !CloseHandle(as_handle(h))) throw_last_error("could not close", path_);
}

void OutFile::discard() noexcept {
    const std::intptr_t h = std::exchange(handle_, -1);
    if (h != -1) CloseHandle(as_handle(h));
}

InFile::InFile(const fs::path& path, std::error_code& ec) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error_code();
        return;
    }
    ec.clear();
    handle_ = from_handle(h);
}

InFile::InFile(InFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

InFile& InFile::operator=(InFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(as_handle(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

InFile::~InFile() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
}

std::size_t InFile::read_at(std::uint64_t offset, char* buf, std::size_t size, std::error_code& ec) const {
    ec.clear();
    std::size_t got = 0;
    while (got < size) {
        const std::uint64_t at = offset + got;
        const DWORD chunk = size - got > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size - got);
        // Offsets are signed there, and ReadFile refuses one whose read would pass the
        // largest; no file has bytes that far, so it is past the end as with pread.
        if (offset > static_cast<std::uint64_t>(LLONG_MAX) || at > static_cast<std::uint64_t>(LLONG_MAX) - chunk) break;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!ReadFile(as_handle(handle_), buf + got, chunk, &n, &where)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) break;  // past the end: nothing, as pread
            ec = std::error_code(static_cast<int>(error), std::system_category());
            return got;
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

std::optional<FileInfo> InFile::info(std::error_code& ec) const { return info_of_handle(as_handle(handle_), ec); }

std::optional<FileInfo> file_info(const fs::path& path) {
    // Attributes only, and folders too (backup semantics), following links as stat does.
    File file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.open()) return std::nullopt;
    std::error_code ec;
    return info_of_handle(file.h, ec);
}

void sync_file(const fs::path& path) {
    // Flushing needs write access; the file is neither changed nor shared away meanwhile.
    File file(CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
    if (!file.open()) throw_last_error("could not flush", path);
    if (!FlushFileBuffers(file.h)) throw_last_error("could not flush", path);
}

void write_via_temp(const fs::path& target, const fs::path& temp, std::string_view data) {
    File file;
    try {
        file.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!file.open()) throw_last_error("could not create", temp);
        write_handle(file.h, data, temp);
        if (!FlushFileBuffers(file.h)) throw_last_error("could not flush", temp);
        if (!file.close()) throw_last_error("could not close", temp);
        if (!replace_file(temp, target)) throw_last_error("could not replace", target);
    } catch (...) {
        file.close();
        DeleteFileW(temp.c_str());
        throw;
    }
}

MappedFile::MappedFile(const fs::path& path) {
    const auto fail = [&](Step step, const char* what) {
        throw Error(step, last_error_code(), std::string(what) + " " + shown(path));
    };
    // Others may read it meanwhile; nobody may change the bytes under the view.
    File file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.open()) fail(Step::open, "cannot open");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.h, &size)) fail(Step::size, "cannot read");
    size_ = static_cast<std::size_t>(size.QuadPart);
    if (size_ > 0) {
        const HANDLE mapping = CreateFileMappingW(file.h, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!mapping) fail(Step::map, "cannot map");
        void* p = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        const DWORD error = GetLastError();
        CloseHandle(mapping);  // the view keeps the mapping
        if (!p) {
            SetLastError(error);
            fail(Step::map, "cannot map");
        }
        data_ = static_cast<const std::uint8_t*>(p);
    }
}

MappedFile::~MappedFile() {
    if (data_) UnmapViewOfFile(data_);
}

void release_mapped(std::span<const std::uint8_t>) {}

int open_log_descriptor(const fs::path& path, bool restart, std::string_view first) {
    // text mode: the system's line ends, each "\n" written as CR LF; not handed to the
    // programs this one starts
    const int flags = _O_WRONLY | _O_CREAT | _O_TEXT | _O_NOINHERIT | (restart ? _O_TRUNC : _O_APPEND);
    const int fd = ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) return -1;
    if (first.size() > INT_MAX ||
        ::_write(fd, first.data(), static_cast<unsigned>(first.size())) != static_cast<int>(first.size())) {
        ::_close(fd);
        return -1;
    }
    return fd;
}

// The C++ library's remove_all takes a junction for the folder it names and empties that
// first, so the walk is ours: a reparse point is removed as an entry of its own.
std::uintmax_t remove_tree(const fs::path& path) {
    const std::wstring& wide = path.native();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
        throw_last_error("could not remove", path, error);
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::uintmax_t removed = 0;
    if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found{};
        const HANDLE find = FindFirstFileW((fs::path(path) / L"*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND) throw_last_error("could not remove", path, error);
        } else {
            try {
                do {
                    const std::wstring name = found.cFileName;
                    if (name != L"." && name != L"..") removed += remove_tree(path / name);
                } while (FindNextFileW(find, &found));
            } catch (...) {
                FindClose(find);
                throw;
            }
            FindClose(find);
        }
    }
    // RemoveDirectoryW takes a folder junction or link away without touching what it names.
    if (!(folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str())))
        throw_last_error("could not remove", path);
    return removed + 1;
}

}  // namespace nim
