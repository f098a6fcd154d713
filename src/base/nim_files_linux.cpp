// File reads and writes through POSIX calls.
#include "nim_files.hpp"

#include "nim_files_body.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nim {

using files_body::fault_point;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

namespace files_body {

long long current_process_id() { return ::getpid(); }

bool process_runs(long long pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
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
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

ReadResult files_body::read_tail(const fs::path& path, std::size_t max_bytes, bool* cut) {
    ReadResult r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = std::error_code(errno, std::generic_category());
        r.status = (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::missing : ReadStatus::unreadable;
        return r;
    }
    if (max_bytes) {
        const off_t size = ::lseek(fd, 0, SEEK_END);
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
            r.data.clear();
            ::close(fd);
            return r;
        }
        if (n == 0) break;
        r.data.append(buf, static_cast<std::size_t>(n));
        // a file still growing gives no more than was asked for
        if (max_bytes && r.data.size() >= max_bytes) {
            r.data.resize(max_bytes);
            break;
        }
    }
    ::close(fd);
    r.status = ReadStatus::ok;
    return r;
}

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
        if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
        if (::close(fd) != 0) { fd = -1; throw_errno("could not close", tmp); }
        fd = -1;
        fault_point("rename", target);
        if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("could not replace", target);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
}

void append_file(const fs::path& path, std::string_view data) {
    fault_point("append", path);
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
