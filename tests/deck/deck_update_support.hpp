#pragma once
// Archives written with libarchive and plugin folders for the Deck updater tests.
#include "nim_json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nim::test {

namespace fs = std::filesystem;

struct ArchiveEntry {
    std::string name;
    std::string body;            // file content
    unsigned mode = 0100644;     // type and permission bits
    std::string link;            // symbolic link target (mode S_IFLNK) or hard link (hard = true)
    bool hard = false;
    std::int64_t declared = -1;  // a size to declare instead of the body's (zip only)
};

void write_zip(const fs::path& file, const std::vector<ArchiveEntry>& entries);
void write_tar_xz(const fs::path& file, const std::vector<ArchiveEntry>& entries);

// The entries of a good plugin folder with this build, under prefix ("nimbrel/" for the zip).
std::vector<ArchiveEntry> plugin_entries(long long build, const std::string& prefix = "nimbrel/",
                                         const std::string& version = "2.0.0");
// The entries of a good loader-free package.
std::vector<ArchiveEntry> package_entries(long long build, long long version_json_build);

// An installed plugin folder with bin/nim_build.json.
void make_plugin_folder(const fs::path& folder, long long build, const std::string& version = "1.0.0",
                        bool dev = false);

}  // namespace nim::test
