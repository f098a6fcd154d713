// Unpacking the downloaded archives without letting them write outside their folder, and
// the owners of the new plugin folder.
#include "nim_deck_updates.hpp"

#include "nim_errors.hpp"
#include "nim_files.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace nim::deck {

namespace {

// Reads two bytes with the low one first, so 50 4b gives 0x4b50. Going through unsigned char keeps
// a byte of 0x80 or more from being sign-extended into the upper bits. There is no bounds check
// here: the caller must know that at + 1 lies inside b.
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
// Joins two le16 halves: bytes 50 4b 01 02 give 0x4b50 | 0x0201 << 16 = 0x02014b50. The caller
// must know that at + 3 lies inside b.
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// One message for the structural faults read_zip_directory finds; being noreturn, it lets the code
// after a failed test rely on the test having passed.
[[noreturn]] void damaged() { throw NimError("zip is damaged"); }

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A member's name as messages show it: its first 80 characters, a byte that is not UTF-8
// written as \xNN.
std::string first80(std::string_view name) {
    std::string out;
    std::size_t chars = 0, at = 0;
    while (at < name.size() && chars < 80) {
        const auto c = static_cast<unsigned char>(name[at]);
        // The high bits of the first byte give the sequence length: 0x41 gives 1, 0xC3 gives 2,
        // 0xE2 gives 3, 0xF0 gives 4. A stray continuation byte such as 0x80 gives 0 and ends up
        // escaped.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the name fails here, before the loop and the
        // second-byte test read bytes that are not there.
        bool ok = len > 0 && at + len <= name.size();
        for (std::size_t i = 1; ok && i < len; ++i) ok = (static_cast<unsigned char>(name[at + i]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Over-long forms, surrogates and code points past U+10FFFF are not UTF-8 either.
            const auto c1 = static_cast<unsigned char>(name[at + 1]);
            ok = !(c == 0xC0 || c == 0xC1 || (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) ||
                   (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4);
        }
        if (ok) {
            out.append(name.substr(at, len));
            at += len;
        } else {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            // Steps over the one bad byte, so decoding resumes at the very next one: the bytes ff
            // 41 come out as \xffA. An escaped byte counts as one character, so the result can be
            // longer than 80 bytes.
            ++at;
        }
        ++chars;
    }
    return out;
}

// The folder parts of a member's name, each as the path from the top ("a", "a/b").
std::vector<std::string> folders_of(std::string_view name) {
    // "a/b/c.txt" gives "a" and "a/b". A name with a closing slash, "a/b/", also gives "a/b"
    // itself, so a folder member is compared with earlier files of the same path too.
    std::vector<std::string> out;
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
        if (slash > 0) out.emplace_back(name.substr(0, slash));
    return out;
}

// Brings "a/b/" and "a/b" to one spelling, so that the sets of paths seen so far can be compared
// as plain text.
std::string without_slash(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    return std::string(name);
}

// Looks at the entry itself and not at what a link points to, so a link to a regular file does not
// count. A missing path gives false instead of an exception.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// A missing file, a link, an unreadable file and text that does not parse are not told apart; the
// callers have one message for them.
std::optional<Json> json_at(const fs::path& p) {
    if (!is_file(p)) return std::nullopt;
    auto text = read_file(p);
    if (!text) return std::nullopt;
    return parse_json(*text);
}

// The identity test both unpackers make on plugin.json: an absent document, one that is not an
// object and one with another name all fail it.
bool names_plugin(const std::optional<Json>& doc) {
    return doc && doc->is_object() && json_string(*doc, "name", "") == PLUGIN_NAME;
}

void make_staging(const fs::path& staging) {
    std::error_code ec;
    // Asking for the link's own status makes even a dangling link count as existing. Unpacking
    // into a folder with older content would mix two versions, so Updater::install() removes the
    // folder before it calls an unpacker.
    if (fs::exists(fs::symlink_status(staging, ec))) throw NimError("staging folder already exists");
    fs::create_directories(staging.parent_path());
    fs::create_directory(staging);
}

void write_all(int fd, const char* data, std::size_t size) {
    // write() may take less than it was given: of 65536 bytes it may accept 40000, and the next
    // round then offers the remaining 25536 from the moved pointer.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A signal that arrives before anything was written is no failure; the same bytes are
        // offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "could not write the unpacked file");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A link target taken lexically from its member's folder must stay inside the root. The
// folders the target passes on its way (every part but the last) are added to passed, so a
// link that leads through another link can be refused; no member is written through a link
// (libarchive's secure-symlink rule).
bool link_stays_inside(std::string_view member, std::string_view target, std::vector<std::string>* passed = nullptr) {
    if (target.empty() || target.front() == '/') return false;
    // The folder reached so far, one part per element, counted from the folder that member names
    // start in. An empty list stands for that folder itself.
    std::vector<std::string> parts;
    const auto joined = [&] {
        std::string p;
        for (const auto& part : parts) p += (p.empty() ? "" : "/") + part;
        return p;
    };
    // Walks path from the current parts. For member "r/a/l" and target "../b/c", the first call
    // leaves r, a. The second records "r/a" and drops a, records "r" and adds b, records "r/b" and
    // adds c. The end point "r/b/c" is not recorded, since a target may itself be a link without
    // being passed through.
    auto push = [&](std::string_view path, bool drop_last, bool record) {
        std::vector<std::string> pieces;
        std::size_t at = 0;
        // The test is <= so that the piece after the last slash is taken as well; it is empty when
        // the path ends in a slash, and empty pieces are skipped below.
        while (at <= path.size()) {
            const std::size_t slash = std::min(path.find('/', at), path.size());
            pieces.emplace_back(path.substr(at, slash - at));
            at = slash + 1;
        }
        if (drop_last && !pieces.empty()) pieces.pop_back();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string& p = pieces[i];
            if (p.empty() || p == ".") continue;
            // A ".." or a further part goes on from the folder reached so far: when that is a
            // link, the text no longer says where the target leads.
            if (record && passed && !parts.empty()) passed->push_back(joined());
            if (p == "..") {
                // Going up from the top is refused at once, even if later parts would come back
                // in: "../../../r/x" from member "r/a/l" fails at its third "..".
                if (parts.empty()) return false;
                parts.pop_back();
            } else {
                parts.push_back(p);
            }
        }
        return true;
    };
    // The order matters: the member's folder has to be in parts before the target is walked from
    // it. Its own folders are not recorded, because only the target's route is in question.
    return push(member, true, false) && push(target, false, true);
}

}  // namespace

// Accepts the plugin folder itself and names below it. Both unpackers rely on this before they
// join a name to the staging path, where an absolute name would replace the path and a ".." part
// would climb out of it.
bool archive_name_ok(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
    std::size_t at = 0;
    bool first = true;
    while (at <= name.size()) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, slash - at);
        if (part == "..") return false;
        // The first part must be exactly the plugin folder, so "./" in front of it or a second
        // top-level folder is refused. Later parts just have to differ from "..".
        if (first && part != PLUGIN_FOLDER) return false;
        first = false;
        at = slash + 1;
    }
    return true;
}

std::vector<ZipDirEntry> read_zip_directory(std::string_view b) {
    // The end record is in the last 22 + 65535 bytes (its comment is at most 65535 long).
    if (b.size() < 22) damaged();
    std::size_t end = std::string_view::npos;
    const std::size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
    // Scans backwards from the last place an end record fits. The test compares before it
    // decrements, so index lowest is still looked at and the unsigned counter does not wrap inside
    // the body: with 22 bytes, at starts as 1 and the body sees 0.
    for (std::size_t at = b.size() - 22 + 1; at-- > lowest;) {
        // The marker alone could also turn up inside the comment, so the record's stated comment
        // length must reach exactly to the end of the data.
        if (le32(b, at) == 0x06054b50 && at + 22 + le16(b, at + 20) == b.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string_view::npos) damaged();
    const std::uint32_t count = le16(b, end + 10);
    const std::uint32_t dir_size = le32(b, end + 12);
    const std::uint32_t dir_at = le32(b, end + 16);
    // ZIP64 and split archives are not what the packaging step writes.
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_at == 0xFFFFFFFF || le16(b, end + 4) != 0 ||
        le16(b, end + 6) != 0 || le16(b, end + 8) != count)
        damaged();
    // Adding in 64 bits keeps two large 32-bit values from wrapping to a small sum. The directory
    // has to finish before the end record starts.
    if (static_cast<std::uint64_t>(dir_at) + dir_size > end) damaged();
    std::vector<ZipDirEntry> out;
    std::size_t at = dir_at;
    const std::size_t stop = static_cast<std::size_t>(dir_at) + dir_size;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The fixed part of an entry is 46 bytes, and it must fit before the fields inside it are
        // read.
        if (at + 46 > stop || le32(b, at) != 0x02014b50) damaged();
        const std::size_t name_len = le16(b, at + 28), extra_len = le16(b, at + 30), comment_len = le16(b, at + 32);
        // Name, extra field and comment follow the fixed part; checking their sum here also keeps
        // the name's substr and the next entry's start within the directory.
        if (at + 46 + name_len + extra_len + comment_len > stop) damaged();
        ZipDirEntry e;
        e.uncompressed_size = le32(b, at + 24);
        if (e.uncompressed_size == 0xFFFFFFFF || le32(b, at + 20) == 0xFFFFFFFF || le32(b, at + 42) == 0xFFFFFFFF)
            damaged();
        e.external_attributes = le32(b, at + 38);
        e.name = std::string(b.substr(at + 46, name_len));
        out.push_back(std::move(e));
        at += 46 + name_len + extra_len + comment_len;
    }
    // The entries must fill the stated size exactly, so the count and the size in the end record
    // have to agree. An empty directory passes with both at 0.
    if (at != stop) damaged();
    return out;
}

fs::path unpack_plugin_zip(const fs::path& zip, const fs::path& staging, std::uint64_t max_bytes) {
    const auto bytes = read_file(zip);
    if (!bytes) throw NimError("zip is damaged");
    // The directory is parsed here as well as by libarchive, because the checks need the names and
    // attributes as they stand in the file's bytes. This runs before make_staging, so a refused
    // name leaves no folder behind.
    const std::vector<ZipDirEntry> dir = read_zip_directory(*bytes);
    for (const auto& e : dir) {
        if (!archive_name_ok(e.name)) throw NimError("unexpected path in zip: " + first80(e.name));
        // The upper 16 bits of the attributes hold the Unix mode: 0xA1FF0000 gives 0xA1FF, whose
        // type bits 0xA000 mean a symbolic link. A zip without Unix modes has 0 there and passes.
        if (((e.external_attributes >> 16) & S_IFMT) == S_IFLNK) throw NimError("links are not allowed in the zip");
    }
    make_staging(staging);
    Reader r(archive_read_new(), archive_read_free);
    archive_read_support_format_zip_seekable(r.get());
    if (archive_read_open_filename(r.get(), zip.c_str(), CHUNK_BYTES) != ARCHIVE_OK) throw NimError("zip is damaged");
    std::uint64_t declared = 0, written = 0;
    std::vector<char> block(CHUNK_BYTES);
    std::size_t index = 0;
    std::set<std::string> files;  // the files written so far
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(r.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still delivers a usable header, so it is let through; the comparison with the
        // raw entry below decides.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw NimError("zip is damaged");
        // The entries must be the ones whose raw names were checked, in the same order.
        if (index >= dir.size()) throw NimError("zip is damaged");
        const ZipDirEntry& raw = dir[index++];
        const char* path_c = archive_entry_pathname(entry);
        const std::string name = path_c ? path_c : "";
        // Byte-for-byte equality ties libarchive's entry to the checked one. A name that
        // libarchive converted to something else is refused as well.
        if (name != raw.name) throw NimError("unexpected path in zip: " + first80(name));
        const mode_t mode = (raw.external_attributes >> 16) & 0xFFFF;
        const bool dir_entry = (!name.empty() && name.back() == '/') || (mode & S_IFMT) == S_IFDIR;
        if (archive_entry_filetype(entry) == AE_IFLNK || (mode & S_IFMT) == S_IFLNK)
            throw NimError("links are not allowed in the zip");
        const fs::path target = staging / name;
        for (const std::string& folder : folders_of(name))
            if (files.count(folder)) throw NimError("a file stands where a folder should be: " + first80(name));
        std::error_code made;
        // Parents are made for files too, since a zip need not list its folders or may list them
        // after their content.
        fs::create_directories(dir_entry ? target : target.parent_path(), made);
        if (made) throw NimError("could not make the folder of " + first80(name) + ": " + made.message());
        if (dir_entry) continue;
        files.insert(without_slash(name));
        if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG) throw NimError("unexpected path in zip: " + first80(name));
        // The stated sizes are summed first, so a zip that admits to being too big is stopped
        // before this file is opened.
        declared += raw.uncompressed_size;
        if (declared > max_bytes) throw NimError("zip unpacks too big");
        // O_EXCL makes a second entry with the same name fail instead of overwriting the first.
        // The file stays private to its owner while it is filled and gets its final mode after
        // closing: 0755 if any execute bit was set, otherwise 0644.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw NimError("could not write " + first80(name) + ": " + std::strerror(errno));
        // The descriptor is a plain int without an owner, so each way out of the block has to
        // close it.
        try {
            for (;;) {
                const la_ssize_t n = archive_read_data(r.get(), block.data(), block.size());
                if (n < 0) throw NimError("zip is damaged");
                if (n == 0) break;
                written += static_cast<std::uint64_t>(n);
                // Counts the bytes that really came out, because the sizes summed in declared are
                // only what the zip states about itself.
                if (written > max_bytes) throw NimError("zip unpacks too big");
                write_all(fd, block.data(), static_cast<std::size_t>(n));
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        ::chmod(target.c_str(), (mode & 0111) ? 0755 : 0644);
    }
    // Fewer entries from libarchive than in the directory means that something listed was not
    // unpacked.
    if (index != dir.size()) throw NimError("zip is damaged");
    const fs::path root = staging / PLUGIN_FOLDER;
    const auto plugin = json_at(root / "plugin.json");
    if (!plugin) throw NimError("zip has no plugin.json");
    // Existing as regular files is what counts here; a link or a folder under one of these names
    // fails.
    if (!names_plugin(plugin) || !is_file(root / PLUGIN_BACKEND_ENTRY) || !is_file(root / "dist" / "index.js"))
        throw NimError("zip is not a Nimbrel plugin");
    ::chmod(root.c_str(), 0755);
    // The modes that create_directories gives depend on the process's umask, so folders are set to
    // 0755 explicitly.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0755);
    }
    return root;
}

namespace {

// What the members seen so far made: the links, the files and the folders a link target
// passed through.
struct Seen {
    // Paths without a closing slash, as text from the top. Each pass over the package needs a
    // fresh Seen, or its own members from the pass before would be taken for conflicts.
    std::set<std::string> links, files, passed;
};

// Our own rules for one member, before libarchive's safe-extraction rules.
void check_member(archive_entry* entry, std::uint64_t& total, std::uint64_t max_bytes, Seen& seen) {
    // The plain name is null when it cannot be converted to the current locale; the UTF-8 form is
    // tried before giving up.
    const char* path_c = archive_entry_pathname(entry);
    if (!path_c) path_c = archive_entry_pathname_utf8(entry);
    if (!path_c) throw NimError("unexpected path in package: a name that cannot be read");
    const std::string name = path_c;
    if (!archive_name_ok(name)) throw NimError("unexpected path in package: " + first80(name));
    const auto type = archive_entry_filetype(entry);
    // Only regular files, folders and symbolic links go through. Hard links, devices and pipes are
    // refused whatever their name is.
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
        throw NimError("unexpected entry in package: " + first80(name));
    for (const std::string& folder : folders_of(name))
        if (seen.files.count(folder))
            throw NimError("unsafe entry in package: a file stands where a folder should be: " + first80(name));
    const std::string path = without_slash(name);
    if (type == AE_IFLNK) {
        const char* t = archive_entry_symlink(entry);
        const std::string target = t ? t : "";
        if (!target.empty() && target.front() == '/')
            throw NimError("unsafe entry in package: absolute link target in " + first80(name));
        // Both orders matter. A link "r/a" to "b/c" passes "r" and "r/b". If "r/b" is already a
        // link, the loop below refuses "r/a"; if "r/b" comes later as a link, the test on
        // seen.passed refuses that one. A link that passes through its own path is caught by
        // folder == path.
        std::vector<std::string> passed;
        if (!link_stays_inside(name, target, &passed))
            throw NimError("unsafe entry in package: link leads outside the folder in " + first80(name));
        // Through a link already unpacked, or made into one by this link: refused, since the
        // text of the target no longer says where it leads.
        for (const std::string& folder : passed)
            if (seen.links.count(folder) || folder == path)
                throw NimError("unsafe entry in package: link leads through another link in " + first80(name));
        if (seen.passed.count(path))
            throw NimError("unsafe entry in package: link leads through another link in " + first80(name));
        // Recorded after the tests, so that a link is judged against earlier members and not
        // against its own route.
        seen.passed.insert(passed.begin(), passed.end());
        seen.links.insert(path);
    } else if (type == AE_IFREG) {
        seen.files.insert(path);
    }
    // Sizes are summed from the headers, before the data is read, so a package over the limit is
    // refused at the member that crosses it.
    if (archive_entry_size(entry) > 0) total += static_cast<std::uint64_t>(archive_entry_size(entry));
    if (total > max_bytes) throw NimError("package unpacks too big");
}

// Opens the archive from its beginning. The reader only moves forward, so each of the two passes
// in unpack_standalone_tarball needs its own.
Reader open_package(const fs::path& archive) {
    Reader r(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(r.get());
    archive_read_support_format_tar(r.get());
    archive_read_support_format_gnutar(r.get());
    if (archive_read_open_filename(r.get(), archive.c_str(), CHUNK_BYTES) != ARCHIVE_OK)
        throw NimError("package is damaged");
    return r;
}

}  // namespace

fs::path unpack_standalone_tarball(const fs::path& archive, const fs::path& staging, std::uint64_t max_bytes) {
    // Every member is checked before anything is created.
    {
        Reader r = open_package(archive);
        std::uint64_t total = 0;
        Seen seen;
        archive_entry* entry = nullptr;
        int rc;
        while ((rc = archive_read_next_header(r.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
            check_member(entry, total, max_bytes, seen);
            // The data is still read through, so damage in a member's content shows up in this
            // pass, while the disk is untouched.
            if (archive_read_data_skip(r.get()) != ARCHIVE_OK) throw NimError("package is damaged");
        }
        // The loop also ends on errors; only a proper end of archive means that all members were
        // looked at.
        if (rc != ARCHIVE_EOF) throw NimError("package is damaged");
    }
    make_staging(staging);
    Reader r = open_package(archive);
    Writer w(archive_write_disk_new(), archive_write_free);
    // Members are written under the staging folder's absolute path (the process's working
    // folder is not ours to change), so libarchive's no-absolute-paths rule cannot be used;
    // check_member has refused absolute names and link targets already.
    archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    // The file is opened a second time, so the check starts again from zero and covers the very
    // headers that are written from.
    std::uint64_t total = 0;
    Seen seen;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        check_member(entry, total, max_bytes, seen);
        // Copied before the entry's path is replaced below, since messages and the link test need
        // the name as it is in the package.
        const std::string name = archive_entry_pathname(entry);
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFREG) {
            // Set-uid and similar bits go with & 0777, and group and others lose write access:
            // 0775 becomes 0755. The owner can always read and write; without owner execute,
            // nobody keeps it: 0455 becomes 0655 and then 0644.
            mode_t perm = archive_entry_perm(entry) & 0777;
            perm &= ~static_cast<mode_t>(0022);
            perm |= 0600;
            if (!(perm & 0100)) perm &= ~static_cast<mode_t>(0111);
            archive_entry_set_perm(entry, perm);
        } else {
            archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0777);
        }
        // The owner stated in the package is replaced by the user and group this process runs as.
        archive_entry_set_uid(entry, ::geteuid());
        archive_entry_set_gid(entry, ::getegid());
        archive_entry_set_pathname(entry, (staging / name).c_str());
        // Anything but ARCHIVE_OK stops the unpacking, even a warning. What was written so far
        // stays in staging, and install() removes it.
        if (archive_write_header(w.get(), entry) != ARCHIVE_OK) {
            // libarchive's reason names the absolute path; the common ones get their plain form.
            for (const std::string& folder : folders_of(name))
                if (seen.links.count(folder))
                    throw NimError("unsafe entry in package: written through a link: " + first80(name));
            const char* why = archive_error_string(w.get());
            throw NimError("unsafe entry in package: " + std::string(why ? why : "refused"));
        }
        if (type == AE_IFREG) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int drc;
            while ((drc = archive_read_data_block(r.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
                // Blocks come with their offset in the file, so a sparse file's holes are kept
                // instead of being closed up.
                if (archive_write_data_block(w.get(), buf, size, offset) != ARCHIVE_OK)
                    throw NimError("could not write " + first80(name));
            }
            if (drc != ARCHIVE_EOF) throw NimError("package is damaged");
        }
        if (archive_write_finish_entry(w.get()) != ARCHIVE_OK)
            throw NimError("unsafe entry in package: " + std::string(archive_error_string(w.get()) ? archive_error_string(w.get()) : "refused"));
    }
    if (rc != ARCHIVE_EOF) throw NimError("package is damaged");
    // libarchive puts off the final modes of folders until the writer is closed, so this comes
    // before the result is handed on.
    archive_write_close(w.get());
    const fs::path root = staging / PLUGIN_FOLDER;
    const auto plugin = json_at(root / "plugin" / "plugin.json");
    const auto version = json_at(root / "version.json");
    if (!plugin || !version) throw NimError("package has no plugin.json or version.json");
    // The layout has one level more than the zip: the plugin lies in "plugin", beside the host,
    // the interpreter and version.json.
    if (!names_plugin(plugin) || !is_file(root / "plugin" / PLUGIN_BACKEND_ENTRY) ||
        !is_file(root / "plugin" / "dist" / "index.js") || !is_file(root / "standalone" / STANDALONE_HOST_ENTRY) ||
        !is_file(root / RUNTIME_INTERPRETER))
        throw NimError("package is not the Decky-free Nimbrel");
    return root;
}

namespace {

// Changes a link's own owner instead of that of the file it points to, which may lie outside the
// tree.
bool chown_nofollow(const fs::path& p, uid_t uid, gid_t gid) {
    return ::fchownat(AT_FDCWD, p.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// Works by top-level entry: if the installed "bin" belongs to 0:0 and its folder to 1000:1000,
// everything in the new "bin" gets 0:0, while a new entry without a counterpart gets 1000:1000.
// This is best effort: without an installed folder nothing changes, and failures are not reported.
void copy_owners(const fs::path& installed, const fs::path& new_dir) {
    struct stat top {};
    if (::fstatat(AT_FDCWD, installed.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) return;
    chown_nofollow(new_dir, top.st_uid, top.st_gid);
    std::error_code ec;
    for (fs::directory_iterator it(new_dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat src = top;
        struct stat same {};
        if (::fstatat(AT_FDCWD, (installed / it->path().filename()).c_str(), &same, AT_SYMLINK_NOFOLLOW) == 0)
            src = same;
        // If the entry itself cannot be changed, its content is left alone too and the next entry
        // follows.
        if (!chown_nofollow(it->path(), src.st_uid, src.st_gid)) continue;
        std::error_code lec;
        if (!fs::is_directory(fs::symlink_status(it->path(), lec))) continue;
        std::error_code wec;
        // The iterator does not descend into linked folders by default. A failure ends the walk of
        // this one entry, not of the others.
        for (fs::recursive_directory_iterator w(it->path(), wec), wend; !wec && w != wend; w.increment(wec)) {
            if (!chown_nofollow(w->path(), src.st_uid, src.st_gid)) break;
        }
    }
}

}  // namespace nim::deck
