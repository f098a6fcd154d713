#pragma once
// What the system's body of nim_files shares with its common part (nim_files.cpp only and
// the bodies nim_files_linux.cpp, nim_files_win32.cpp).
#include "nim_files.hpp"

namespace nim::files_body {

// Runs the write fault hook for a step; it throws to make the step fail.
void fault_point(std::string_view step, const fs::path& path);
// The temporary file beside target that write_file_atomic writes first.
fs::path temp_beside(const fs::path& target, std::string_view tmp_name);

// From the body.
// read_file_tail past the read fault hook; cut is set only when the file was longer.
ReadResult read_tail(const fs::path& path, std::size_t max_bytes, bool* cut);
long long current_process_id();
bool process_runs(long long pid);

}  // namespace nim::files_body
