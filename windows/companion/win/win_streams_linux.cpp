#include "win_streams.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace nim {
namespace {

bool descriptor_missing(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

}  // namespace

MissingStreams missing_streams() { return {descriptor_missing(STDOUT_FILENO), descriptor_missing(STDERR_FILENO)}; }

bool point_missing_streams(MissingStreams which, int log_fd, const std::filesystem::path&) {
    bool ok = true;
    // With a stream closed, the log may already have come as that very descriptor.
    if (which.out && log_fd != STDOUT_FILENO) ok = ::dup2(log_fd, STDOUT_FILENO) >= 0 && ok;
    if (which.err && log_fd != STDERR_FILENO) ok = ::dup2(log_fd, STDERR_FILENO) >= 0 && ok;
    if (log_fd != STDOUT_FILENO && log_fd != STDERR_FILENO) ::close(log_fd);
    if (which.out) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return ok;
}

}  // namespace nim
