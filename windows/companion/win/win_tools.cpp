#include "win_tools.hpp"

#include "nim_process.hpp"

namespace nim {

std::optional<ToolRun> run_tool(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                double timeout_seconds) {
    // Tools are named by their full path, never looked up.
    if (!exe.is_absolute()) return std::nullopt;
    ProcessOptions options;
    options.argv.push_back(exe.string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.own_group = true;  // a tool ended at its time-out takes what it started along
    try {
        const ProcessResult r = run_process(options, "", timeout_seconds);
        return ToolRun{r.exit_code, r.out, r.err, r.timed_out};
    } catch (const ProcessError&) {
        return std::nullopt;
    }
}

}  // namespace nim
