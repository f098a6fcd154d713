#pragma once
// Running the system's console tools (schtasks, whoami, netsh) and reading what they print.
#include "win_seams.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

struct ToolRun {
    int exit_code = -1;
    std::string output;  // standard output, as UTF-8
    std::string error;   // standard error, as UTF-8
    bool timed_out = false;
};

inline constexpr double TOOL_TIMEOUT_SECONDS = 30.0;

// name.exe in the seams' tool folder, or in the system folder when that is empty.
std::filesystem::path system_tool(const WinSeams& seams, std::string_view name);

// Runs exe with args (each passed as one argument, whatever it holds) through the shared
// runner: no window, none of our handles, empty standard input; a tool still running at
// the time-out is ended with what it started. nullopt when it could not be started.
std::optional<ToolRun> run_tool(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                double timeout_seconds = TOOL_TIMEOUT_SECONDS);

}  // namespace nim
