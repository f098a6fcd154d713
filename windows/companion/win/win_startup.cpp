#include "win_startup.hpp"

#include <mutex>

namespace nim {
namespace {

std::mutex run_key_mutex;
std::optional<std::string> moved_run_key;

}  // namespace

#ifndef NIM_INSTALLER_APP_ID
#define NIM_INSTALLER_APP_ID "{5B0E6C1A-3D2F-4E8B-9A71-0C4D2E6F8A13}"
#endif

std::string launch_command(const fs::path& exe, bool hidden) {
    const std::u8string path = exe.u8string();
    return "\"" + std::string(path.begin(), path.end()) + "\"" + (hidden ? std::string(" ") + MINIMIZED_ARG : "");
}

std::string run_key() {
    std::lock_guard lock(run_key_mutex);
    return moved_run_key.value_or(RUN_KEY);
}

void set_run_key(std::optional<std::string> key) {
    std::lock_guard lock(run_key_mutex);
    moved_run_key = std::move(key);
}

std::string uninstall_key() { return std::string(UNINSTALL_KEY_BASE) + NIM_INSTALLER_APP_ID + "_is1"; }

}  // namespace nim
