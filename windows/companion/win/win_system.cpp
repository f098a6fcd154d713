#include "win_system.hpp"

#include "pc_uninstall.hpp"
#include "win_env.hpp"
#include "win_processes.hpp"
#include "win_startup.hpp"

namespace nim {
namespace {

fs::path comparable_path(const fs::path& p) {
    std::error_code ec;
    fs::path full = fs::absolute(p, ec);
    if (ec) full = p;
    fs::path normal = full.lexically_normal();
    normal.make_preferred();
    // "C:\Games\" and "C:\Games" are one folder; a root keeps its separator.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

bool CommonWinSystem::packaged() const {
#ifdef NIM_PACKAGED
    return true;
#else
    // A development build behaves as the installed one (swaps in updates, restarts itself
    // elevated) only for a test that runs an installed copy and says so.
    return env_text(TEST_PACKAGED_VAR) == "1";
#endif
}

std::vector<int> CommonWinSystem::other_copies_of_this_exe() {
    if (!packaged()) return {};
    return nim::other_copies_of_this_exe();
}

bool CommonWinSystem::end_process(int pid) { return nim::end_process(pid); }

void CommonWinSystem::keep_installed_version(const fs::path& exe, const std::string& version) {
    nim::keep_installed_version(exe, version);
}

bool CommonWinSystem::start_with_windows_enabled() { return nim::start_with_windows_enabled(); }

void CommonWinSystem::set_start_with_windows(bool enabled, bool hidden) {
    nim::set_start_with_windows(executable_path(), enabled, hidden);
}

int CommonWinSystem::remove_speech_models(const std::optional<fs::path>& result_file) {
    return nim::remove_speech_models(result_file);
}

bool same_path(const fs::path& a, const fs::path& b) {
    if (a.empty() || b.empty()) return false;
    return same_path_text(comparable_path(a), comparable_path(b));
}

}  // namespace nim
