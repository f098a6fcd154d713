/*
 * Replaces a file by filling a temporary one, flushing and closing it, and only then renaming it,
 * so each failing step throws through one cleanup path before the target is touched.
 */
#include "nim_write_via.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace nim {
namespace {

// Reads errno, so call it straight after the failed system call.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

void write_via_temp(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view data) {
    int fd = -1;
    try {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) fail("could not create", temp);
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("could not write", temp);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0) fail("could not flush", temp);
        const int rc = ::close(fd);
        // Cleared before rc is checked, so the handler can't close the descriptor a second time.
        fd = -1;
        if (rc != 0) fail("could not close", temp);
        if (::rename(temp.c_str(), target.c_str()) != 0) fail("could not replace", target);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        // The error code overload keeps a failed removal from replacing the original exception.
        std::filesystem::remove(temp, ec);
        throw;
    }
}

}  // namespace nim
