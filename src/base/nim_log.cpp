/*
 * Sends log lines either to standard output or, while a LogCapture lives, into a vector its
 * methods read. The capture object holds no data of its own: its constructor and destructor set
 * and clear one file-wide pointer, and log_line picks the target by it. A single mutex covers the
 * pointer, the vector and the output, so one line's text and newline stay together across threads.
 */
#include "nim_log.hpp"

#include <cstdio>
#include <mutex>

namespace nim {
namespace {

std::mutex log_mutex;
std::vector<std::string>* g_capture = nullptr;

}  // namespace

void log_line(std::string_view line) {
    std::lock_guard lock(log_mutex);
    if (g_capture) {
        g_capture->emplace_back(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

LogCapture::LogCapture() {
    std::lock_guard lock(log_mutex);
    g_capture = new std::vector<std::string>();
}

LogCapture::~LogCapture() {
    std::lock_guard lock(log_mutex);
    delete g_capture;
    g_capture = nullptr;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(log_mutex);
    // Hands out a copy, so contains and has_line search without holding the lock.
    return g_capture ? *g_capture : std::vector<std::string>{};
}

bool LogCapture::contains(std::string_view fragment) const {
    for (const auto& l : lines()) if (l.find(fragment) != std::string::npos) return true;
    return false;
}

bool LogCapture::has_line(std::string_view line) const {
    for (const auto& l : lines()) if (l == line) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(log_mutex);
    if (g_capture) g_capture->clear();
}

}  // namespace nim
