#include "nim_files.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>

namespace nim {
namespace {

std::mutex g_hook_mutex;
WriteFaultHook g_hook;

void fault_point(std::string_view step, const fs::path& path) {
    WriteFaultHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(step, path);
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("could not write", path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void set_write_fault_hook(WriteFaultHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

ReadResult read_file_status(const fs::path& path) {
    ReadResult r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = std::error_code(errno, std::generic_category());
        r.status = (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::missing : ReadStatus::unreadable;
        return r;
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
    }
    ::close(fd);
    r.status = ReadStatus::ok;
    return r;
}

std::optional<std::string> read_file(const fs::path& path) {
    ReadResult r = read_file_status(path);
    if (r.status != ReadStatus::ok) return std::nullopt;
    return std::move(r.data);
}

void write_file_atomic(const fs::path& target, std::string_view data, std::string_view tmp_name) {
    static std::atomic<unsigned> counter{0};
    const std::string base = tmp_name.empty() ? target.filename().string() + ".tmp" : std::string(tmp_name);
    const fs::path tmp = target.parent_path() /
        (base + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)));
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
