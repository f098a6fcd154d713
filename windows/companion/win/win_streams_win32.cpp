// A windowed program has no standard handles when started from the desktop, and the C
// runtime's streams then write nowhere. Each missing one is pointed at the log (appended to,
// in text mode: each line end written as CR LF), and the system's standard handle follows
// it, so what writes through the handle lands there too.
#include "win_streams.hpp"

#include <windows.h>

#include <cstdio>
#include <io.h>

namespace nim {
namespace {

bool stream_missing(DWORD which, int fd) {
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
    // A handle value given by a parent that did not let this process inherit it.
    SetLastError(NO_ERROR);
    if (GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return true;
    // The runtime's own descriptor: -2 when it found no stream at start.
    const intptr_t os = _get_osfhandle(fd);
    return os == -1 || os == -2;
}

bool point_stream(FILE* stream, int fd, DWORD which, int log_fd, const std::filesystem::path& log) {
    if (log_fd != fd && _dup2(log_fd, fd) != 0) return false;
    if (_fileno(stream) != fd) {
        // A stream the runtime found without a handle at start is marked -2, and msvcrt
        // reopens no such stream (freopen refuses it): it is given the descriptor itself.
#ifdef _UCRT
        if (!_wfreopen(log.c_str(), L"a", stream)) return false;
#else
        (void)log;
        stream->_file = fd;
#endif
    }
    std::clearerr(stream);
    const intptr_t os = _get_osfhandle(_fileno(stream));
    if (os == -1 || os == -2) return false;
    const HANDLE h = reinterpret_cast<HANDLE>(os);
    // The programs this one starts get handles of their own, never the log's.
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    SetStdHandle(which, h);
    // Unbuffered: each line is in the file once written, also before a crash.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return true;
}

}  // namespace

MissingStreams missing_streams() {
    return {stream_missing(STD_OUTPUT_HANDLE, 1), stream_missing(STD_ERROR_HANDLE, 2)};
}

bool point_missing_streams(MissingStreams which, int log_fd, const std::filesystem::path& log) {
    bool ok = true;
    if (which.out) ok = point_stream(stdout, 1, STD_OUTPUT_HANDLE, log_fd, log) && ok;
    if (which.err) ok = point_stream(stderr, 2, STD_ERROR_HANDLE, log_fd, log) && ok;
    // Each stream holds a descriptor of its own now (unless the log came as one of theirs).
    if (log_fd != 1 && log_fd != 2) _close(log_fd);
    return ok;
}

}  // namespace nim
