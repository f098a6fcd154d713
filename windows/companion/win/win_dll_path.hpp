#pragma once
// The process's DLL search path (for the graphics card pack) and the PC's memory size.
#include <filesystem>
#include <optional>
#include <vector>

namespace nim {

// Adds folder to the DLL search directories, then puts it and ";" in front of PATH (each
// call adds again). False when Windows refuses the folder.
bool add_dll_folder(const std::filesystem::path& folder);

// The folders add_dll_folder took so far, in order (this machine's stand-in only records them).
std::vector<std::filesystem::path> added_dll_folders();

// Installed physical memory in bytes; nullopt when it can't be had.
std::optional<unsigned long long> physical_memory_bytes();

}  // namespace nim
