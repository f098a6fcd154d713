#pragma once
// File reads and whole-file writes. A state file is written to a temporary file in the
// same folder that then replaces the target, so a reader always sees the old or the new
// complete file.
#include <filesystem>
#include <functional>
#include <optional>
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
void append_file(const fs::path& path, std::string_view data);

// Test seam: called before each step of a write ("open", "write", "sync", "rename",
// "append"); a hook that throws makes that step fail.
using WriteFaultHook = std::function<void(std::string_view step, const fs::path& path)>;
void set_write_fault_hook(WriteFaultHook hook);

// Test seam: called before each read_file_status; an error it answers makes that read
// fail with it, as an I/O error or a scanner holding the file would.
using ReadFaultHook = std::function<std::error_code(const fs::path& path)>;
void set_read_fault_hook(ReadFaultHook hook);

}  // namespace nim
