// The manager's page-facing operations: the list readers on their own connections, and
// the two changing operations (a flag change, Delete my data) carried out on the worker.
#include "social_context.hpp"

#include "nim_files.hpp"
#include "nim_log.hpp"
#include "social_context_fields.hpp"

#include <algorithm>

namespace nim {

namespace {

// The separator depends on whether anything has been written yet, so {"a", "b"} gives "a, b" and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Reads the request leniently: a missing or non-array "parts" gives an empty list, and elements
// that are not strings are skipped instead of throwing.
std::vector<std::string> parts_of(const Json& data) {
    std::vector<std::string> parts;
    const auto it = data.find("parts");
    if (it == data.end() || !it->is_array()) return parts;
    for (const Json& p : *it)
        if (p.is_string()) parts.push_back(p.get<std::string>());
    return parts;
}

}  // namespace

// ---- readers ----

std::vector<recent_correction_row> SocialContextManager::recent_corrections(long long limit) const {
    return read_recent_corrections(db_path, limit);
}

std::vector<mapping_row> SocialContextManager::mappings(std::string_view category, const std::optional<std::string>& which,
                                                        std::string_view sort, std::string_view query) const {
    return read_mappings(db_path, category, which, sort, MAPPINGS_LISTED_MAX, query);
}

vocab_page SocialContextManager::vocab_list(const std::optional<std::string>& which, std::string_view sort,
                                            std::string_view query, long long offset, long long limit) const {
    // A limit of zero or less means the usual cap, and a negative offset starts at the first row:
    // limit 0 with offset -5 reads up to MAPPINGS_LISTED_MAX rows from 0.
    return read_vocab_list(db_path, which, sort, query, limit > 0 ? limit : MAPPINGS_LISTED_MAX, std::max(0LL, offset));
}

Json SocialContextManager::mapping_counts() const { return read_mapping_counts(db_path); }

// ---- changing operations ----

bool SocialContextManager::set_mapping_flag(const std::string& kind, const std::string& source_key,
                                            const std::string& target_key, const std::optional<std::string>& flag,
                                            double timeout) {
    // An absent flag travels as JSON null. _apply_mapping_flag_event takes only a string as a
    // flag, so null comes out as nullopt again on the worker.
    Json data{{"kind", kind}, {"source_key", source_key}, {"target_key", target_key}, {"flag", flag ? Json(*flag) : Json()}};
    const Json answer = wait_for_work("set_mapping_flag", std::move(data), timeout);
    // An answer that is not a boolean counts as no change, so false covers both an unchanged
    // mapping and a request that failed.
    return answer.is_boolean() && answer.get<bool>();
}

std::optional<privacy::DeletedCounts> SocialContextManager::delete_data(const std::vector<std::string>& parts,
                                                                        double timeout) {
    const Json answer = wait_for_work("delete_data", Json{{"parts", parts}}, timeout);
    // The worker answers null when it has no database or the deletion threw. That becomes nullopt,
    // while an empty object becomes an empty list, so callers can tell a failure from nothing
    // deleted.
    if (!answer.is_object()) return std::nullopt;
    privacy::DeletedCounts counts;
    for (const auto& [part, rows] : answer.items()) counts.emplace_back(part, rows.is_number_integer() ? rows.get<long long>() : 0);
    return counts;
}

Json SocialContextManager::_apply_mapping_flag_event(const Json& data) {
    SocialContextDB* db = db_.load();
    if (!db) return false;
    bool changed = false;
    try {
        // The snapshot comes before the first flag change. The mark is set only once the snapshot
        // has returned, so one that throws stops the change and is tried again with the next
        // request.
        if (!review_snapshot_done_) {
            db->snapshot_for_review(config_dir / REVIEW_BACKUPS_FOLDER);
            review_snapshot_done_ = true;
        }
        std::optional<std::string> flag;
        if (const auto it = data.find("flag"); it != data.end() && it->is_string()) flag = it->get<std::string>();
        changed = db->set_mapping_flag(json_string(data, "kind"), json_string(data, "source_key"),
                                       json_string(data, "target_key"), flag);
    } catch (const std::exception& e) {
        log_line(std::string("SocialContext warning: could not change mapping flag: ") + e.what());
        return false;
    }
    // The flag is stored: the answer stays true even when the lookups cannot follow yet.
    if (changed) try {
            _refresh_rankings();
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext warning: could not rebuild the lookups: ") + e.what());
        }
    return changed;
}

Json SocialContextManager::_delete_data_event(const Json& data) {
    SocialContextDB* db = db_.load();
    if (!db) return Json();
    std::vector<std::string> parts;
    // Names that is_db_part does not accept are dropped without an error. If none remain, the
    // clean-up and the rebuild below are both skipped.
    for (std::string& p : privacy::clean_parts(parts_of(data)))
        if (privacy::is_db_part(p)) parts.push_back(std::move(p));
    Json removed = Json::object();
    try {
        for (const auto& [part, rows] : privacy::delete_from_db(*db->db, parts)) removed[part] = rows;
        if (!parts.empty()) {
            // The journal, the backups and the remembered lines can hold the same data as the
            // rows, so they go whichever database part was named.
            _forget_journal_lines();
            privacy::delete_backups(config_dir);
            // The review snapshot mark is cleared along with the backups, so the next flag change
            // takes a new snapshot first.
            review_snapshot_done_ = false;
            std::lock_guard lock(_lock);
            f_->line_uses.clear();
            f_->previous_line_uses.clear();
            f_->last_line.reset();
        }
    } catch (const std::exception& e) {
        log_line(std::string("SocialContext warning: delete my data failed: ") + e.what());
        return Json();
    }
    // The rows are gone: the answer says so even when the lookups cannot follow yet.
    if (!parts.empty()) try {
            _refresh_rankings();
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext warning: could not rebuild the lookups: ") + e.what());
        }
    log_line("Delete my data: " + (parts.empty() ? std::string("nothing") : joined(parts)) +
             " deleted from the learning database");
    return removed;
}

// The open session's journal lines were written before the deletion: dropped, so a later
// import cannot learn the deleted data back; the session's typed watermark and journal
// signal marks start afresh with the file, so its later lines still count.
void SocialContextManager::_forget_journal_lines() {
    std::optional<std::string> session;
    std::optional<fs::path> journal;
    {
        // The session fields are copied under the lock, and the file and database work runs after
        // it is released.
        std::lock_guard lock(_lock);
        session = f_->session_uuid;
        journal = f_->journal_path;
    }
    if (!session || !journal) return;
    std::error_code ec;
    // The journal is emptied, not removed, and only if it exists, so a session that has journalled
    // nothing gets no empty file.
    if (fs::exists(*journal, ec)) write_file_atomic(*journal, "");
    SocialContextDB* db = db_.load();
    sql::WriteScope scope(*db->db);
    db->forget_adaptive_watermark(session);
    const std::string prefix = *session + ":";
    // Signal keys of a session start with its id and a colon, 37 characters for a 36-character id.
    // Comparing substr is an exact match, where LIKE would treat "%" and "_" as wildcards.
    db->db->run("DELETE FROM journal_signals_applied WHERE substr(signal_key, 1, ?) = ?",
                {static_cast<long long>(prefix.size()), prefix});
    scope.done(true);
}

}  // namespace nim
