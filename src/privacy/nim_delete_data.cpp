#include "nim_delete_data.hpp"

#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_reports.hpp"

#include <algorithm>
#include <set>

namespace nim::privacy {

namespace {

// One deletion: a fixed table and, for the shared tables, whether it takes the name kinds
// or every other kind.
enum class Rows { all, name_kinds, other_kinds };
struct TableStep {
    const char* table;
    Rows rows;
};
struct PartSteps {
    std::string_view part;
    std::vector<TableStep> steps;
};

const std::vector<PartSteps>& part_steps() {
    static const std::vector<PartSteps> steps = {
        {"names", {{"learned_aliases", Rows::all}, {"mapping_flags", Rows::name_kinds}, {"correction_uses", Rows::name_kinds}}},
        {"players",
         {{"player_relationships", Rows::all}, {"player_sessions", Rows::all}, {"players", Rows::all}, {"sessions", Rows::all}}},
        {"words",
         {{"adaptive_evidence", Rows::all},
          {"adaptive_mappings", Rows::all},
          {"mapping_flags", Rows::other_kinds},
          {"correction_uses", Rows::other_kinds},
          {"target_uses", Rows::all}}},
    };
    return steps;
}

std::set<std::string> table_names(sql::Connection& db) {
    std::set<std::string> names;
    auto st = db.query("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (st.step()) names.insert(st.get_text("name"));
    return names;
}

long long delete_rows(sql::Connection& db, const TableStep& step) {
    // The table names are this file's own constants; the kinds are bound.
    const std::string table = step.table;
    long long total = 0;
    switch (step.rows) {
    case Rows::all:
        total = db.run("DELETE FROM " + table);
        break;
    case Rows::name_kinds:
        for (std::string_view kind : NAME_KINDS)
            total += db.run("DELETE FROM " + table + " WHERE kind = ?", {std::string(kind)});
        break;
    case Rows::other_kinds: {
        static_assert(NAME_KINDS.size() == 1, "one bound kind below");
        total = db.run("DELETE FROM " + table + " WHERE kind IS NOT ?", {std::string(NAME_KINDS[0])});
        break;
    }
    }
    return std::max(0LL, total);
}

void empty_wal(sql::Connection& db) {
    auto st = db.query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (st.step() && st.get_int("busy") != 0) log_line("Delete my data: the write-ahead log is still in use");
}

// Deleted rows leave no bytes behind: the log is emptied, the file rebuilt, and the log
// (through which the rebuild was written) emptied again.
void compact(sql::Connection& db) {
    try {
        empty_wal(db);
    } catch (const std::exception& e) {
        log_line(std::string("Delete my data: could not empty the write-ahead log: ") + e.what());
    }
    try {
        db.exec("VACUUM");
    } catch (const std::exception& e) {
        log_line(std::string("Delete my data: could not compact the database: ") + e.what());
    }
    try {
        empty_wal(db);
    } catch (const std::exception& e) {
        log_line(std::string("Delete my data: could not empty the write-ahead log: ") + e.what());
    }
}

std::vector<std::string> db_parts_of(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (std::string& p : clean_parts(parts))
        if (is_db_part(p)) out.push_back(std::move(p));
    return out;
}

bool is_backup_name(const std::string& name) {
    if (name.rfind(BACKUP_PREFIX, 0) != 0) return false;
    return name.find(BACKUP_INFIX, BACKUP_PREFIX.size()) != std::string::npos;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

bool is_db_part(std::string_view part) { return std::find(DB_PARTS.begin(), DB_PARTS.end(), part) != DB_PARTS.end(); }

std::vector<std::string> clean_parts(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (std::string_view known : PARTS)
        if (std::find(parts.begin(), parts.end(), known) != parts.end()) out.emplace_back(known);
    return out;
}

DeletedCounts delete_from_db(sql::Connection& db, const std::vector<std::string>& parts) {
    const std::vector<std::string> asked = db_parts_of(parts);
    DeletedCounts totals;
    if (asked.empty()) return totals;
    const std::set<std::string> tables = table_names(db);
    {
        sql::WriteScope scope(db);
        for (const PartSteps& part : part_steps()) {
            if (std::find(asked.begin(), asked.end(), part.part) == asked.end()) continue;
            long long total = 0;
            for (const TableStep& step : part.steps)
                if (tables.contains(step.table)) total += delete_rows(db, step);
            totals.emplace_back(std::string(part.part), total);
        }
        scope.done(true);
    }
    compact(db);
    return totals;
}

DeletedCounts delete_db_file_parts(const fs::path& db_file, const std::vector<std::string>& parts,
                                   double busy_timeout_s) {
    const std::vector<std::string> asked = db_parts_of(parts);
    std::error_code ec;
    if (asked.empty() || !fs::exists(db_file, ec)) return {};
    sql::OpenOptions options;
    options.create = false;
    options.busy_timeout_s = busy_timeout_s;
    sql::Connection db(db_file, options);
    // The connection closes on every way out; an uncommitted deletion is undone with it.
    return delete_from_db(db, asked);
}

std::size_t delete_backups(const fs::path& settings_folder) {
    const fs::path folder = settings_folder / BACKUPS_FOLDER;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (is_backup_name(name) && !entry.is_directory(ec)) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    std::size_t removed = 0;
    for (const fs::path& file : found)
        if (fs::remove(file, ec) && !ec) ++removed;
    return removed;
}

std::size_t delete_reports(const fs::path& outbox, const fs::path& decision_log) {
    std::size_t removed = 0;
    std::error_code ec;
    if (fs::is_directory(outbox, ec)) {
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(outbox))
            if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) files.push_back(entry.path());
        for (const fs::path& file : files)
            if (fs::remove(file, ec) && !ec) ++removed;
    }
    for (const fs::path& file : {outbox.parent_path() / reports::REPORT_IDS_NAME, decision_log}) {
        if (fs::is_regular_file(fs::symlink_status(file, ec)) && fs::remove(file, ec) && !ec) ++removed;
    }
    return removed;
}

delete_result delete_my_data(const std::vector<std::string>& parts, LearningDataService* service,
                             const DeleteMyDataPaths& paths) {
    const std::vector<std::string> cleaned = clean_parts(parts);
    bool ok = true;
    const std::vector<std::string> db_parts = db_parts_of(cleaned);
    if (!db_parts.empty()) {
        if (service && service->database_open()) {
            if (!service->delete_data(db_parts, paths.service_wait_s)) ok = false;
        } else {
            try {
                const fs::path db_file = paths.db_file ? *paths.db_file : config_dir() / reports::DB_NAME;
                delete_db_file_parts(db_file, db_parts, paths.busy_timeout_s);
                delete_backups(db_file.has_parent_path() ? db_file.parent_path() : fs::path("."));
            } catch (const std::exception& e) {
                log_line(std::string("Delete my data: database part failed: ") + e.what());
                ok = false;
            }
        }
    }
    if (std::find(cleaned.begin(), cleaned.end(), "reports") != cleaned.end()) {
        try {
            delete_reports(paths.outbox ? *paths.outbox : reports::OUTBOX_DIR(),
                           paths.decision_log ? *paths.decision_log : decisions::path());
        } catch (const std::exception& e) {
            log_line(std::string("Delete my data: report history failed: ") + e.what());
            ok = false;
        }
    }
    log_line("Delete my data: " + (cleaned.empty() ? std::string("nothing ticked") : joined(cleaned)) + " (" +
             (ok ? "done" : "not all done") + ")");
    return delete_result{ok, ok ? cleaned : std::vector<std::string>{}};
}

}  // namespace nim::privacy
