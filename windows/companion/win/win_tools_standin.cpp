#include "win_tools.hpp"

namespace nim {

// This machine has none of the Windows tools; a tool folder a test names holds stand-ins.
std::filesystem::path system_tool(const WinSeams& seams, std::string_view name) {
    return seams.tool_folder / (std::string(name) + ".exe");
}

}  // namespace nim
