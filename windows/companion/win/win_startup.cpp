#include "win_startup.hpp"

namespace nim {

#ifndef NIM_INSTALLER_APP_ID
#define NIM_INSTALLER_APP_ID "{5B0E6C1A-3D2F-4E8B-9A71-0C4D2E6F8A13}"
#endif

std::string launch_command(const fs::path& exe, bool hidden) {
    const std::u8string path = exe.u8string();
    return "\"" + std::string(path.begin(), path.end()) + "\"" + (hidden ? std::string(" ") + MINIMIZED_ARG : "");
}

std::string uninstall_key() { return std::string(UNINSTALL_KEY_BASE) + NIM_INSTALLER_APP_ID + "_is1"; }

}  // namespace nim
