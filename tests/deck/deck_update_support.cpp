/*
 * Builds zip and tar.xz archives from plain lists of entries, and plugin folders on disk, as input
 * for updater tests. Each archive writer picks a format and hands the libarchive object to one
 * shared routine, which writes the entries in list order and frees it. The zip writer then reopens
 * the finished file if an entry asks for a false size. The package list is the plugin list under a
 * deeper prefix with further entries around it.
 */
#include "deck_update_support.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace nim::test {

namespace {

// The caller sets format and filters beforehand, since they must be chosen before the file is
// opened. The archive is closed and freed here, so the caller must not use it after the return.
void write_with(archive* a, const fs::path& file, const std::vector<ArchiveEntry>& entries) {
    if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_mode(entry, e.mode);
        // Tested before the mode, because a hard link entry usually keeps the default regular-file
        // mode and would otherwise be given a body size.
        if (e.hard) {
            archive_entry_set_hardlink(entry, e.link.c_str());
            archive_entry_set_size(entry, 0);
        } else if ((e.mode & S_IFMT) == S_IFLNK) {
            archive_entry_set_symlink(entry, e.link.c_str());
            archive_entry_set_size(entry, 0);
        } else if ((e.mode & S_IFMT) == S_IFREG) {
            // The size has to be known before the header is written, as libarchive accepts no more
            // data than the header declares.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
        } else {
            archive_entry_set_size(entry, 0);
        }
        // A fixed time keeps the entries' timestamps independent of when the test runs.
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if ((e.mode & S_IFMT) == S_IFREG && !e.hard && !e.body.empty())
            archive_write_data(a, e.body.data(), e.body.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive, including a zip's central directory, which write_zip
    // then searches for.
    archive_write_close(a);
    archive_write_free(a);
}

// Overwrites four bytes in place, lowest first: 1000 is 0x3E8 and becomes E8 03 00 00. The string
// must reach at least to at + 3.
void patch_le32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void write_zip(const fs::path& file, const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=store");
    write_with(a, file, entries);
    // Declared sizes that differ from the bodies: rewrite the central directory's field.
    bool patch = false;
    // Zero is a size that can be declared; only a negative value means the real one is kept.
    for (const auto& e : entries) patch = patch || e.declared >= 0;
    if (!patch) return;
    std::ifstream in(file, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    for (const auto& e : entries) {
        if (e.declared < 0) continue;
        // Scans every offset for a directory record and goes on after a match, so entries sharing
        // a name are all patched. The bound keeps the 46-byte fixed part of the record inside the
        // string.
        for (std::size_t at = 0; at + 46 < b.size(); ++at) {
            if (b.compare(at, 4, "PK\x01\x02") != 0) continue;
            // The name length is a little-endian field at offset 28: bytes 0D 00 mean 13. The name
            // follows the fixed part, and the uncompressed size patched below is at offset 24.
            const std::size_t len = static_cast<unsigned char>(b[at + 28]) | static_cast<unsigned char>(b[at + 29]) << 8;
            if (b.compare(at + 46, len, e.name) == 0 && len == e.name.size())
                patch_le32(b, at + 24, static_cast<std::uint32_t>(e.declared));
        }
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << b;
}

// The declared size of an entry is not read here, so tar archives carry the real sizes.
void write_tar_xz(const fs::path& file, const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
    write_with(a, file, entries);
}

// The prefix is joined to the names as it is, so it must end with a slash. Two files get modes
// other than the default 0644, which lets a test see what becomes of permissions.
std::vector<ArchiveEntry> plugin_entries(long long build, const std::string& prefix, const std::string& version) {
    const std::string info = dump_json(Json{{"version", version}, {"build", build}});
    return {
        {prefix, "", 040755},
        {prefix + "plugin.json", R"({"name": "Nimbrel"})"},
        {prefix + "main.py", "print('hi')\n", 0100700},
        {prefix + "dist/", "", 040755},
        {prefix + "dist/index.js", "export {};\n", 0100600},
        {prefix + "bin/", "", 040755},
        {prefix + "bin/nim_build.json", info},
    };
}

// The two build numbers go to different files, nim_build.json and version.json, so a test can make
// them disagree. The top folder is inserted at the front to come before its contents.
std::vector<ArchiveEntry> package_entries(long long build, long long version_json_build) {
    auto out = plugin_entries(build, "nimbrel/plugin/");
    out.insert(out.begin(), ArchiveEntry{"nimbrel/", "", 040755});
    const std::vector<ArchiveEntry> more = {
        {"nimbrel/version.json", dump_json(Json{{"build", version_json_build}})},
        {"nimbrel/standalone/", "", 040755},
        {"nimbrel/standalone/host.py", "host\n", 0100755},
        {"nimbrel/runtime/", "", 040755},
        {"nimbrel/runtime/bin/", "", 040755},
        {"nimbrel/runtime/bin/python3", "#!/bin/sh\n", 0100755},
    };
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// The dev key is written only when true and is otherwise absent. Calling this again on the same
// folder replaces both files.
void make_plugin_folder(const fs::path& folder, long long build, const std::string& version, bool dev) {
    fs::create_directories(folder / "bin");
    Json info{{"version", version}, {"build", build}};
    if (dev) info["dev"] = true;
    std::ofstream(folder / "bin" / "nim_build.json") << dump_json(info);
    std::ofstream(folder / "plugin.json") << R"({"name": "Nimbrel"})";
}

}  // namespace nim::test
