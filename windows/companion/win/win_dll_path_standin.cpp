/*
 * Records DLL folders in a process-wide list without touching a search path, and works out the
 * memory size from sysconf.
 */
#include "win_dll_path.hpp"

#include <mutex>
#include <unistd.h>

namespace nim {

namespace {
std::mutex folders_mutex;
std::vector<std::filesystem::path> folders;  // under folders_mutex
}  // namespace

bool add_dll_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(folders_mutex);
    folders.push_back(folder);
    return true;
}

std::vector<std::filesystem::path> added_dll_folders() {
    std::lock_guard lock(folders_mutex);
    return folders;
}

std::optional<unsigned long long> physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which the casts below would turn into a huge number.
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    // For example, 4194304 pages of 4096 bytes give 17179869184 bytes, or 16 GiB.
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
}

}  // namespace nim
