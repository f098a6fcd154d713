// This machine's stand-in for the token calls and the elevation prompt: root is elevated,
// another process by its effective user id, and the prompt is never shown. Tests can
// pretend other answers.
#include "win_admin.hpp"

#include "nim_process.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace nim {
namespace {

struct Pretend {
    std::mutex mutex;
    PretendRights rights;
    std::vector<std::string> prompts;
};

Pretend& pretend() {
    static Pretend p;
    return p;
}

}  // namespace

void pretend_rights(PretendRights rights) {
    std::lock_guard lock(pretend().mutex);
    pretend().rights = std::move(rights);
}

std::vector<std::string> take_prompt_requests() {
    std::lock_guard lock(pretend().mutex);
    return std::exchange(pretend().prompts, {});
}

bool this_process_elevated(const WinSeams& seams) {
    {
        std::lock_guard lock(pretend().mutex);
        if (pretend().rights.this_process) return *pretend().rights.this_process;
    }
    if (seams.elevated) return seams.elevated();
    return ::geteuid() == 0;
}

std::optional<bool> process_elevated(long long pid) {
    std::function<std::optional<bool>(long long)> pretended;
    {
        std::lock_guard lock(pretend().mutex);
        pretended = pretend().rights.process;
    }
    if (pretended) return pretended(pid);
    if (pid <= 0) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // "Uid:" real, effective, saved, file system
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        long long real = -1, effective = -1;
        if (!(ids >> real >> effective)) return std::nullopt;
        return effective == 0;
    }
    return std::nullopt;
}

bool restart_elevated(const fs::path& exe, const std::vector<std::string>& args) {
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    all.emplace_back(ELEVATE_ARG);
    std::lock_guard lock(pretend().mutex);
    pretend().prompts.push_back(windows_command_line(all));
    return pretend().rights.prompt_answer.value_or(false);
}

}  // namespace nim
