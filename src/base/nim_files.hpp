#pragma once
// File reads and whole-file writes. A state file is written to a temporary file in the
// same folder that then replaces the target, so a reader always sees the old or the new
// complete file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace nim {

namespace fs = std::filesystem;

enum class ReadStatus { ok, missing, unreadable };

struct ReadResult {
    ReadStatus status = ReadStatus::missing;
    std::string data;
    std::error_code error;
};

ReadResult read_file_status(const fs::path& path);
std::optional<std::string> read_file(const fs::path& path);  // nullopt when missing or unreadable
// The last max_bytes of a file (all of it for 0); cut says whether the file was longer.
// The read fault hook applies as to read_file_status.
ReadResult read_file_tail(const fs::path& path, std::size_t max_bytes, bool* cut = nullptr);

// Writes data through a temporary file beside target (named from tmp_name, or the
// target's name, plus this process's id and a counter so two writers never share one),
// flushed to disk, then renamed over target. Throws std::system_error; on failure the
// target is untouched and the temporary file removed.
void write_file_atomic(const fs::path& target, std::string_view data, std::string_view tmp_name = {});

// Removes the temporary files write_file_atomic made in folder under tmp_name whose
// process no longer runs (a kill in mid-write leaves them). Those of this process or of
// another running one stay; other names are never touched; failures are ignored. Answers
// how many went.
std::size_t remove_leftover_temps(const fs::path& folder, std::string_view tmp_name);

// Writes all of data to an open descriptor, again after a signal or a short write.
// Throws std::system_error "could not write <path>".
void write_all(int fd, std::string_view data, const fs::path& path);

// Appends data (creating the file). Throws std::system_error.
// (write_via_temp, nim_write_via.hpp, is the replace through a temporary the caller names.)
void append_file(const fs::path& path, std::string_view data);

// A file written from its start (created, or emptied when it exists) or appended to,
// through the system's own calls, so a path reaches Windows as the UTF-16 it is.
class OutFile {
public:
    enum class Mode { replace, append };
    OutFile() = default;
    // Throws std::system_error "could not open <path>". perms are a new file's POSIX
    // permission bits; on Windows a new file takes its folder's.
    explicit OutFile(const fs::path& path, Mode mode = Mode::replace, unsigned perms = 0644);
    OutFile(OutFile&& other) noexcept;
    OutFile& operator=(OutFile&& other) noexcept;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();  // closes, ignoring a failure

    bool is_open() const { return handle_ != -1; }
    const fs::path& path() const { return path_; }
    // All of data, again after a signal or a short write. Throws "could not write <path>".
    void write(std::string_view data);
    // To the disk. Throws "could not flush <path>".
    void sync();
    // Throws "could not close <path>"; closed after it either way.
    void close();
    // Closes, ignoring a failure.
    void discard() noexcept;

private:
    fs::path path_;
    std::intptr_t handle_ = -1;  // a descriptor here, a HANDLE on Windows
};

// What the system says of a file.
struct FileInfo {
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t id = 0;       // the inode; the file index on Windows
    long long mtime_ns = 0;     // last write, nanoseconds since 1970
};

// A file opened for reading at offsets, which another process may go on writing.
class InFile {
public:
    InFile() = default;
    // ec is set (and the file left closed) when it cannot be opened.
    InFile(const fs::path& path, std::error_code& ec);
    InFile(InFile&& other) noexcept;
    InFile& operator=(InFile&& other) noexcept;
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
    ~InFile();

    bool is_open() const { return handle_ != -1; }
    // Up to size bytes from offset into buf, fewer only at the end of the file (none past
    // it); a read the system cut short is read on. ec is set on failure.
    std::size_t read_at(std::uint64_t offset, char* buf, std::size_t size, std::error_code& ec) const;
    // Of the open file; nullopt with ec set on failure.
    std::optional<FileInfo> info(std::error_code& ec) const;

private:
    std::intptr_t handle_ = -1;
};

// Removes a file, or a folder with all it holds, as fs::remove_all does; a link (on Windows
// any reparse point, a junction as much as a symbolic link) goes itself and is never
// entered, so what it names stays. The number of entries removed, 0 when nothing was there.
// Throws std::system_error "could not remove <path>".
std::uintmax_t remove_tree(const fs::path& path);

// Of the file path names, following links; nullopt when it cannot be asked (a missing file).
std::optional<FileInfo> file_info(const fs::path& path);

// Flushes an existing file to disk (after a copy). Throws std::system_error
// "could not flush <path>".
void sync_file(const fs::path& path);

// A whole file mapped read-only; an empty file maps to no bytes.
class MappedFile {
public:
    enum class Step { open, size, map };
    // What failed, with the system's reason.
    class Error : public std::system_error {
    public:
        Error(Step step, std::error_code ec, const std::string& what) : std::system_error(ec, what), step_(step) {}
        Step step() const { return step_; }

    private:
        Step step_;
    };
    // Throws Error ("cannot open|read|map <path>").
    explicit MappedFile(const fs::path& path);
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Tells the system bytes of a mapped file will not be read again, so their pages can go
// (they are read from the file again if touched). Windows trims clean mapped pages by itself.
void release_mapped(std::span<const std::uint8_t> bytes);

// A C runtime descriptor for a log the standard streams can be pointed at: appended to (or
// emptied first when restart), with first written whole, "\n" as the system's line end.
// -1 when it cannot be opened or first cannot be written (closed again then).
int open_log_descriptor(const fs::path& path, bool restart, std::string_view first);

// Test seam: called before each step of a write ("open", "write", "sync", "rename",
// "append"); a hook that throws makes that step fail.
using WriteFaultHook = std::function<void(std::string_view step, const fs::path& path)>;
void set_write_fault_hook(WriteFaultHook hook);

// Test seam: called before each read_file_status; an error it answers makes that read
// fail with it, as an I/O error or a scanner holding the file would.
using ReadFaultHook = std::function<std::error_code(const fs::path& path)>;
void set_read_fault_hook(ReadFaultHook hook);

}  // namespace nim
