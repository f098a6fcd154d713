#pragma once
// The log sink: one plain line per event on standard output, flushed at once, with no
// time stamp or level.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

void log_line(std::string_view line);

// Tests: while a capture lives, lines go to it instead of standard output.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;  // any line holding the fragment
    bool has_line(std::string_view line) const;      // an exact line
    void clear();
};

}  // namespace nim
