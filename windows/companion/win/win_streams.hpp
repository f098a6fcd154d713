#pragma once
// Standard output and standard error of a program that may have neither: a windowed program
// started from the desktop has no console, so what it prints would go nowhere.
#include <filesystem>

namespace nim {

struct MissingStreams {
    bool out = false;  // standard output
    bool err = false;  // standard error
    bool any() const { return out || err; }
};

// Which of the two have nowhere to go: closed, never given, or a handle that is not ours.
MissingStreams missing_streams();

// Points each missing stream at the log file log, already open as the descriptor log_fd
// (from open_log_descriptor, its first line written), for the life of the process; each line
// reaches the file when it is written. The descriptor is taken over. False when a stream
// could not be pointed there.
bool point_missing_streams(MissingStreams which, int log_fd, const std::filesystem::path& log);

}  // namespace nim
