#include "nim_files.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>

namespace nim {
namespace {

std::mutex g_hook_mutex;
WriteFaultHook g_hook;
ReadFaultHook g_read_hook;  // under g_hook_mutex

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

}  // namespace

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

void set_write_fault_hook(WriteFaultHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

void set_read_fault_hook(ReadFaultHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_read_hook = std::move(hook);
}

ReadResult read_file_status(const fs::path& path) { return read_file_tail(path, 0); }

ReadResult read_file_tail(const fs::path& path, std::size_t max_bytes, bool* cut) {
    ReadResult r;
    if (cut) *cut = false;
    ReadFaultHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_read_hook;
    }
    if (hook) {
        if (const std::error_code ec = hook(path)) {
            r.error = ec;
            r.status = ReadStatus::unreadable;
            return r;
        }
    }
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

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool process_runs(long long pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::size_t remove_leftover_temps(const fs::path& folder, std::string_view tmp_name) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // tmp_name "." pid "." counter, as write_file_atomic names them
        if (name.size() <= tmp_name.size() + 1 || name.compare(0, tmp_name.size(), tmp_name) != 0 ||
            name[tmp_name.size()] != '.')
            continue;
        const std::string_view rest = std::string_view(name).substr(tmp_name.size() + 1);
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) || !all_digits(rest.substr(dot + 1)))
            continue;
        const long long pid = std::stoll(std::string(rest.substr(0, dot)));
        if (pid == ::getpid() || process_runs(pid)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::error_code rm;
        if (fs::remove(it->path(), rm)) ++removed;
    }
    return removed;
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
