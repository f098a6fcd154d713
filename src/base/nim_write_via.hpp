#pragma once
// Whole-file writes through a temporary file whose name the file's own format fixes
// (write_file_atomic picks its own temporary names).
#include <filesystem>
#include <string_view>

namespace nim {

// Writes data to temp (beside target), flushes it to disk and renames it over target.
// Throws std::system_error; on failure temp is removed (ignoring a failure to remove it)
// and target is left as it was.
void write_via_temp(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view data);

}  // namespace nim
