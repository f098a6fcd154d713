#pragma once
// Processes: copies of a file run by this user and ending one (on this machine through
// /proc); on Windows also the snapshot walk and a process's image and creation time.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nim {

struct ProcessEntry {
    long long pid = 0;
    long long parent = 0;
    std::string exe;  // the file name as the snapshot gives it
};

// Snapshot order; empty when the snapshot fails.
std::vector<ProcessEntry> list_processes();
// (full image path, creation FILETIME); either missing when it can't be read.
std::pair<std::optional<std::filesystem::path>, std::optional<unsigned long long>> process_details(long long pid);
// Whether Windows compares the two file names as equal (ordinal, ignoring case).
bool same_file_name(const std::string& a, const std::string& b);
// Whether the file system takes the two paths, as written, for one: on Windows ordinal and
// ignoring case, over the wide text (as NTFS compares names); here byte for byte.
bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b);
// Processes of this user (the token's SID) whose image is the file exe (volume serial and
// file index; here device and inode), less this process and, unless told otherwise, its
// parent and its children.
std::vector<int> copies_of_file(const std::filesystem::path& exe, bool leave_out_family = true);
// copies_of_file of this executable.
std::vector<int> other_copies_of_this_exe();
bool end_process(int pid);

}  // namespace nim
