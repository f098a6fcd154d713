// File reads and writes through POSIX calls.
#include "nim_files.hpp"

#include "nim_files_body.hpp"
#include "nim_write_via.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace nim {

using files_body::fault_point;

namespace {

// Callers must get here with errno still holding the failed call's reason, with no other system
// call between.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

namespace files_body {

long long current_process_id() { return ::getpid(); }

bool process_runs(long long pid) {
    // kill gives 0 and negative ids a meaning of their own (process groups), and an id above
    // INT_MAX could turn into a different one in the cast.
    if (pid <= 0 || pid > INT_MAX) return false;
    // Signal 0 delivers nothing and just checks that the process exists. EPERM means it does, but
    // belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace files_body

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing would otherwise spin for ever.
        if (n == 0) errno = EIO;
        if (n <= 0) throw_errno("could not write", path);
        // If 4 of 10 bytes were taken, the next round writes the remaining 6 from the fifth on.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

ReadResult files_body::read_tail(const fs::path& path, std::size_t max_bytes, bool* cut) {
    ReadResult r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = std::error_code(errno, std::generic_category());
        // ENOTDIR means a parent in the path is not a folder, so the file can't exist either.
        r.status = (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::missing : ReadStatus::unreadable;
        return r;
    }
    if (max_bytes) {
        const off_t size = ::lseek(fd, 0, SEEK_END);
        // For a file of 1000 bytes and max_bytes 300, reading starts at 700 and cut becomes true;
        // a file of 200 bytes is read from 0. A failed lseek gives size -1, which the next test
        // catches before errno can change.
        const off_t from = size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
        if (size < 0 || ::lseek(fd, from, SEEK_SET) < 0) {
            r.error = std::error_code(errno, std::generic_category());
            r.status = ReadStatus::unreadable;
            ::close(fd);
            return r;
        }
        if (cut) *cut = from > 0;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = std::error_code(errno, std::generic_category());
            r.status = ReadStatus::unreadable;
            // An unreadable result carries no partial data.
            r.data.clear();
            ::close(fd);
            return r;
        }
        if (n == 0) break;
        r.data.append(buf, static_cast<std::size_t>(n));
        // a file still growing gives no more than was asked for
        if (max_bytes && r.data.size() >= max_bytes) {
            // The last chunk may overshoot, since reads ask for a full buffer whatever max_bytes
            // is.
            r.data.resize(max_bytes);
            break;
        }
    }
    ::close(fd);
    r.status = ReadStatus::ok;
    return r;
}

// The order matters: the data is written and flushed, the mode set and the descriptor closed
// before the rename shows the new file under the target's name. A failure at any of these steps
// reaches the handler, which removes the temporary file.
void write_file_atomic(const fs::path& target, std::string_view data, std::string_view tmp_name) {
    const fs::path tmp = files_body::temp_beside(target, tmp_name);
    int fd = -1;
    try {
        fault_point("open", tmp);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw_errno("could not create", tmp);
        fault_point("write", tmp);
        write_all(fd, data, tmp);
        fault_point("sync", tmp);
        if (::fsync(fd) != 0) throw_errno("could not flush", tmp);
        // New state files are private to the user; an existing file keeps its bits.
        struct stat st {};
        // Done before the rename, so the target doesn't appear with the wrong bits. With no target
        // stat fails and the 0600 from open stays.
        if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
        // The descriptor is given up even when close fails. Closing the number again in the
        // handler could hit a file another thread has just opened.
        if (::close(fd) != 0) { fd = -1; throw_errno("could not close", tmp); }
        fd = -1;
        fault_point("rename", target);
        if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("could not replace", target);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        // The error_code form doesn't throw, so a failed cleanup can't replace the exception being
        // passed on.
        fs::remove(tmp, ec);
        throw;
    }
}

void append_file(const fs::path& path, std::string_view data) {
    fault_point("append", path);
    // O_APPEND puts each write at the file's current end, even when another process has added to
    // it since the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("could not open", path);
    try {
        write_all(fd, data, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}  // namespace nim

// ---- written, read at offsets, mapped ----

namespace nim {

OutFile::OutFile(const fs::path& path, Mode mode, unsigned perms) : path_(path) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::append ? O_APPEND : O_TRUNC);
    // perms matter only when the file is created, and the process's umask is taken off them.
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perms));
    if (fd < 0) throw_errno("could not open", path);
    handle_ = fd;
}

OutFile::OutFile(OutFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
    if (this != &other) {
        // Closes the file held so far, which would otherwise leak. The self-assignment test keeps
        // an object from closing the file it is meant to keep.
        discard();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OutFile::~OutFile() { discard(); }

void OutFile::write(std::string_view data) { write_all(static_cast<int>(handle_), data, path_); }

void OutFile::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) throw_errno("could not flush", path_);
}

void OutFile::close() {
    // The handle is cleared before the close, so a second call does nothing and a failed one still
    // leaves the object closed.
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    if (fd >= 0 && ::close(fd) != 0) throw_errno("could not close", path_);
}

void OutFile::discard() noexcept {
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    if (fd >= 0) ::close(fd);
}

namespace {

FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.regular = S_ISREG(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.id = static_cast<std::uint64_t>(st.st_ino);
    // 2 seconds and 5 nanoseconds give 2000000005.
    info.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return info;
}

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

}  // namespace

InFile::InFile(const fs::path& path, std::error_code& ec) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec = last_errno();
        return;
    }
    ec.clear();
    handle_ = fd;
}

InFile::InFile(InFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

InFile& InFile::operator=(InFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

InFile::~InFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::size_t InFile::read_at(std::uint64_t offset, char* buf, std::size_t size, std::error_code& ec) const {
    ec.clear();
    // An offset that off_t can't hold counts as past the end: no bytes and no error.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    std::size_t got = 0;
    while (got < size) {
        // pread leaves the descriptor's file position alone, so reads at different offsets don't
        // disturb one another.
        const ssize_t n = ::pread(static_cast<int>(handle_), buf + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = last_errno();
            // Bytes read before the failure are in buf and counted, so callers must check ec and
            // not just the count.
            return got;
        }
        if (n == 0) break;  // the end, or the file shrank
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::optional<FileInfo> InFile::info(std::error_code& ec) const {
    struct stat st {};
    // Asks the open descriptor, so the answer is about this file even if its path has since been
    // renamed or replaced.
    if (::fstat(static_cast<int>(handle_), &st) != 0) {
        ec = last_errno();
        return std::nullopt;
    }
    ec.clear();
    return info_of(st);
}

std::optional<FileInfo> file_info(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return info_of(st);
}

void sync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        // Saved first, because the close may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw std::system_error(err, std::generic_category(), "could not flush " + path.string());
    }
    ::close(fd);
}

// Unlike write_file_atomic, this uses the temp name as given and runs no fault hooks. Two writers
// must therefore not pass the same temp at once.
void write_via_temp(const fs::path& target, const fs::path& temp, std::string_view data) {
    OutFile file;
    try {
        try {
            file = OutFile(temp, OutFile::Mode::replace, 0600);
        } catch (const std::system_error& e) {
            // Keeps the error code and changes only the wording, from "could not open" to "could
            // not create".
            throw std::system_error(e.code(), "could not create " + temp.string());
        }
        file.write(data);
        file.sync();
        // Closing before the rename lets a late write error surface while the target is still the
        // old file.
        file.close();
        if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno("could not replace", target);
    } catch (...) {
        file.discard();
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

MappedFile::MappedFile(const fs::path& path) {
    // Takes errno before closing, then throws on every path, so the code after a call can count on
    // success. It closes fd itself because the destructor doesn't run when a constructor throws.
    const auto fail = [&](Step step, const char* what, int fd) {
        const std::error_code ec = last_errno();
        if (fd >= 0) ::close(fd);
        throw Error(step, ec, std::string(what) + " " + path.string());
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(Step::open, "cannot open", -1);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(Step::size, "cannot read", fd);
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file keeps data_ null and the destructor unmaps
    // nothing.
    if (size_ > 0) {
        // The mapping outlives the descriptor, which is why fd can be closed at the end of the
        // constructor.
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) fail(Step::map, "cannot map", fd);
        data_ = static_cast<const std::uint8_t*>(p);
        // Read ahead: a reader of a mapped file goes through it whole.
        ::madvise(p, size_, MADV_WILLNEED);
    }
    ::close(fd);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void release_mapped(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Rounds the start up and the end down to page borders. With pages of 4096, a start of 5000
    // and 10000 bytes, first is 8192 and last is 12288, so one page is released. A range holding
    // no whole page leaves last at or below first and nothing is done.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + bytes.size()) / page * page;
    // Only whole pages inside the range: a neighbour's bytes stay.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

int open_log_descriptor(const fs::path& path, bool restart, std::string_view first) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (restart ? O_TRUNC : O_APPEND), 0644);
    if (fd < 0) return -1;
    // A short write counts as a failure here, not something to continue. An empty first writes 0
    // bytes and passes.
    if (::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size())) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor from here and must close it.
    return fd;
}

// This system's remove_all removes a symbolic link itself.
std::uintmax_t remove_tree(const fs::path& path) {
    std::error_code ec;
    // A path that doesn't exist gives 0 without setting ec, so removing it twice is no error.
    const std::uintmax_t n = fs::remove_all(path, ec);
    if (ec) throw std::system_error(ec, "could not remove " + path.string());
    return n;
}

}  // namespace nim
