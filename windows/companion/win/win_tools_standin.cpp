#include "win_tools.hpp"

namespace nim {

// This machine has none of the Windows tools: the callers take their "absent" paths.
std::filesystem::path system_tool(const WinSeams& seams, std::string_view name) {
    return seams.tool_folder / (std::string(name) + ".exe");
}

std::optional<ToolRun> run_tool(const std::filesystem::path&, const std::vector<std::string>&, double) {
    return std::nullopt;
}

}  // namespace nim
