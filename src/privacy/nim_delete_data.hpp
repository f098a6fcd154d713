#pragma once
// Delete my data: what the app learned about the player and the people they play with,
// removed on this device in up to four parts. The three database parts act on the
// learning database (through the running learning service when it holds the file open,
// else on the file itself); "reports" removes the report history.
#include "nim_sqlite.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim::privacy {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 4> PARTS = {"names", "players", "words", "reports"};
inline constexpr std::array<std::string_view, 3> DB_PARTS = {"names", "players", "words"};
inline constexpr std::array<std::string_view, 1> NAME_KINDS = {"name"};
inline constexpr double DELETE_FILE_BUSY_SECONDS = 10.0;
inline constexpr double DELETE_SERVICE_WAIT_SECONDS = 20.0;
inline constexpr const char* BACKUPS_FOLDER = "backups";
inline constexpr std::string_view BACKUP_PREFIX = "social-before-review-";
inline constexpr std::string_view BACKUP_INFIX = ".sqlite3";

// Rows removed per database part, in the order names, players, words.
using DeletedCounts = std::vector<std::pair<std::string, long long>>;

// What Delete my data needs of a running learning service; the service hands itself in.
class LearningDataService {
public:
    virtual ~LearningDataService() = default;
    // Its database is open (its worker holds the file).
    virtual bool database_open() const = 0;
    // Deletes the database parts on its own worker; none when it did not answer in time
    // or the deletion failed.
    virtual std::optional<DeletedCounts> delete_data(const std::vector<std::string>& parts, double timeout_seconds) = 0;
};

struct delete_result {
    bool ok = true;
    std::vector<std::string> deleted;  // the cleaned parts when ok, else empty
    bool operator==(const delete_result&) const = default;
};

// The known part names among parts, each once, in the order of PARTS.
std::vector<std::string> clean_parts(const std::vector<std::string>& parts);
bool is_db_part(std::string_view part);

// Deletes the database parts' rows on a connection the caller owns, in one commit, then
// empties the write-ahead log and compacts the file (failures of that are logged). A
// table the database lacks counts 0; database errors reach the caller with nothing kept.
DeletedCounts delete_from_db(sql::Connection& db, const std::vector<std::string>& parts);
// The same on the file while no learning service holds it; empty when no database part is
// asked or the file does not exist.
DeletedCounts delete_db_file_parts(const fs::path& db_file, const std::vector<std::string>& parts,
                                   double busy_timeout_s = DELETE_FILE_BUSY_SECONDS);
// Removes settings_folder/backups/social-before-review-*.sqlite3* in name order; a file
// that cannot be removed is passed over. Answers how many were removed.
std::size_t delete_backups(const fs::path& settings_folder);
// Removes the regular files directly in the outbox (subfolders stay), report_ids.json
// beside the outbox and the decision log file. Answers how many were removed.
std::size_t delete_reports(const fs::path& outbox, const fs::path& decision_log);

struct DeleteMyDataPaths {
    std::optional<fs::path> db_file;       // none: the learning database in the settings folder
    std::optional<fs::path> outbox;        // none: the report outbox
    std::optional<fs::path> decision_log;  // none: the decision log's current file
    double busy_timeout_s = DELETE_FILE_BUSY_SECONDS;
    double service_wait_s = DELETE_SERVICE_WAIT_SECONDS;
};

delete_result delete_my_data(const std::vector<std::string>& parts, LearningDataService* service,
                             const DeleteMyDataPaths& paths = {});

}  // namespace nim::privacy
