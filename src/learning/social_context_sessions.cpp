// Following WoW sessions on the learning worker: the push-to-talk journal, the runtime file,
// session start, polls with their flush imports, session end and finalize, the start-up
// recovery, and live learning after each journalled line.
#include "nim_decisions.hpp"
#include "nim_errors.hpp"
#include "nim_files.hpp"
#include "nim_json_bounded.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_random.hpp"
#include "nim_text.hpp"
#include "nim_write_via.hpp"
#include "social_adaptive_updates.hpp"
#include "social_context_fields.hpp"
#include "social_wow_client.hpp"


#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace nim {

namespace {

std::string error_text(const std::exception& e) { return e.what(); }

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// An unset path, a missing file and a failed status check all give false, so callers may pass an
// optional path directly and dereference it after a true answer.
bool is_file(const std::optional<fs::path>& p) {
    std::error_code ec;
    return p && fs::is_regular_file(*p, ec);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// A missing file or a failed removal is ignored, and callers are not told whether anything was
// removed.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::string three_decimals(double v) {
    return format_fixed(decisions::round_decimals(v, 3), 3);
}

}  // namespace

// ---- journal and runtime file formats ----

bool is_session_uuid(std::string_view t) {
    // Accepts hex digits of either case with hyphens at 8, 13, 18 and 23; the version digits are
    // not checked. Ids become part of file names, so this is also what keeps slashes and dots out
    // of a journal path.
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            // The cast matters: isxdigit is undefined for negative values, which a plain char can
            // hold for bytes of 0x80 and above.
            return false;
        }
    }
    return true;
}

fs::path journal_path_for(const fs::path& config_dir, std::string_view session_uuid) {
    return config_dir / ("ptt-" + std::string(session_uuid) + ".jsonl");
}

bool is_journal_in(const fs::path& config_dir, const fs::path& path) {
    const std::string name = path.filename().string();
    // The name is exactly 46 characters: "ptt-" (4), the id (36) and ".jsonl" (6). That puts the
    // id at 4 and the extension at 40, and _recover_orphaned_journals cuts the id out with the
    // same numbers.
    if (name.size() != 4 + 36 + 6 || name.rfind("ptt-", 0) != 0 || name.substr(40) != ".jsonl") return false;
    if (!is_session_uuid(name.substr(4, 36))) return false;
    std::error_code ec;
    // Both folders are made absolute and canonical before the comparison, so a relative path or a
    // linked folder still matches. A path error counts as not ours.
    const fs::path parent = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
    if (ec) return false;
    const fs::path folder = fs::weakly_canonical(fs::absolute(config_dir, ec), ec);
    return !ec && parent == folder;
}

// Only text that is not a JSON object gives nullopt. A single missing or mistyped field falls back
// to 0, empty or unset, and the other fields are still used.
std::optional<runtime_state> parse_runtime_state(std::string_view text, const fs::path& config_dir) {
    const auto doc = parse_json_bounded(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto whole = [&](const char* key) -> long long {
        auto it = doc->find(key);
        if (it == doc->end() || !it->is_number()) return 0;
        const double v = it->get<double>();
        // Converting a double outside the range of long long is undefined, so values from 9e18 up,
        // and NaN or infinity, become 0. A fraction is cut off: 12.7 gives 12.
        return std::isfinite(v) && std::fabs(v) < 9e18 ? static_cast<long long>(v) : 0;
    };
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = doc->find(key);
        if (it == doc->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    runtime_state s;
    s.process_token = text_of("process_token").value_or("");
    s.pid = whole("pid");
    s.start_ticks = whole("start_ticks");
    s.session_uuid = text_of("session_uuid").value_or("");
    // A malformed id is emptied, which _recover_stale_runtime takes as no session to resume or
    // finalize.
    if (!is_session_uuid(s.session_uuid)) s.session_uuid.clear();
    if (auto it = doc->find("started_at"); it != doc->end() && it->is_number()) {
        const double v = it->get<double>();
        if (std::isfinite(v)) s.started_at = v;
    }
    // Recovery reads and deletes only journals of the settings folder.
    if (auto j = text_of("journal_path"); j && !j->empty() && is_journal_in(config_dir, utf8_path(*j)))
        s.journal_path = utf8_path(*j);
    if (auto l = text_of("log_path"); l && !l->empty()) s.log_path = *l;
    return s;
}

// Writes the fields that parse_runtime_state reads, so the two must change together. Unset paths
// are written as null, which reads back as unset.
std::string dump_runtime_state(const runtime_state& s) {
    Json j = Json::object();
    j["process_token"] = s.process_token;
    j["pid"] = s.pid;
    j["start_ticks"] = s.start_ticks;
    j["session_uuid"] = s.session_uuid;
    j["started_at"] = s.started_at;
    j["journal_path"] = s.journal_path ? Json(path_utf8(*s.journal_path)) : Json();
    j["log_path"] = opt_text(s.log_path);
    return dump_json(j, JsonStyle{.ensure_ascii = false});
}

std::optional<LogSignature> log_signature_of(const fs::path& file) {
    const auto st = file_info(file);
    if (!st || !st->regular) return std::nullopt;
    // The order is file id, size, modification time. The polls and the start-up import pick these
    // out by index 0, 1 and 2.
    return LogSignature{static_cast<unsigned long long>(st->id), static_cast<long long>(st->size), st->mtime_ns};
}

// ---- the push-to-talk journal, on the caller's thread ----

void SocialContextManager::record_expression(const ExpressionArgs& a) {
    const auto given = [](const std::optional<std::string>& v) { return v && !v->empty() ? *v : std::string(); };
    // Each text falls back to the other sources. With only text "inv me", both raw and processed
    // become "inv me"; with only raw_text, processed copies it; with only processed_text, raw
    // stays empty and the line is still recorded.
    std::string raw = given(a.raw_text);
    if (raw.empty()) raw = given(a.text);
    std::string processed = given(a.processed_text);
    if (processed.empty()) processed = given(a.text);
    if (processed.empty()) processed = raw;
    if (raw.empty() && processed.empty()) return;
    const auto session = session_uuid();
    // Without a followed session there is no journal to write to, so the line is dropped.
    if (!session) return;
    const double now = clock().wall();
    const ExpressionIntent intent = a.intent.value_or(ExpressionIntent{});
    Json e = Json::object();
    e["event"] = "expression";
    e["time"] = now;
    e["pressed_at"] = a.pressed_at && std::isfinite(*a.pressed_at) ? Json(*a.pressed_at) : Json();
    // The send time is never before the entry's own time: a delay of 1.5 gives now + 1.5, while
    // -2, NaN or infinity gives now.
    e["sent_at"] = now + (std::isfinite(a.sent_after) ? std::max(0.0, a.sent_after) : 0.0);
    e["raw_text"] = raw;
    e["text"] = processed;
    e["processed_text"] = processed;
    // Kind is null when the caller gave no intent, although the fields below are still filled from
    // a default one.
    e["kind"] = a.intent ? Json(intent.kind) : Json();
    e["channel"] = opt_text(intent.channel);
    e["message"] = opt_text(intent.message);
    e["action"] = opt_text(intent.action);
    e["explicit"] = intent.explicit_;
    // The id is fixed at the time of the call. _append_journal picks the file from it, so an entry
    // handled after the session changed still reaches its own journal.
    e["session_uuid"] = *session;
    put_work(WorkItem{"expression", std::move(e), nullptr});
}

void SocialContextManager::record_sent_message(const std::string& channel, const std::string& message,
                                               bool explicit_) {
    if (message.empty()) return;
    const auto session = session_uuid();
    if (!session) return;
    Json e = Json::object();
    e["event"] = "sent";
    e["time"] = clock().wall();
    e["channel"] = channel;
    e["message"] = message;
    e["explicit"] = explicit_;
    e["session_uuid"] = *session;
    put_work(WorkItem{"sent", std::move(e), nullptr});
}

// Writes to the journal named by the entry, not to that of the current session. An entry without
// an id is skipped silently, a malformed id is logged, and a failed write is logged without
// reaching the caller.
void SocialContextManager::_append_journal(const Json& entry) {
    auto it = entry.find("session_uuid");
    if (it == entry.end() || !it->is_string() || it->get<std::string>().empty()) return;
    const std::string id = it->get<std::string>();
    try {
        // The id names a file: only a real session id may.
        if (!is_session_uuid(id)) throw NimError("bad session id " + py_repr(id));
        // One entry is one line: JSON escapes line breaks inside the text, and the appended
        // newline ends the entry.
        append_file(journal_path_for(config_dir, id), dump_json(entry, JsonStyle{.ensure_ascii = false}) + "\n");
    } catch (const std::exception& e) {
        log_line("SocialContext warning: could not write PTT journal: " + error_text(e));
    }
}

// ---- finding the run and the chat log ----

std::optional<fs::path> SocialContextManager::_fallback_log(bool store) {
    // A detection that throws counts as no log found. With store set, that empty result also
    // replaces the path remembered before.
    std::optional<std::string> found;
    try {
        found = home_ ? autodetect_log(*home_, root_) : autodetect_log(DECK_HOME(), root_);
    } catch (...) {
    }
    std::optional<fs::path> result;
    if (found) result = fs::path(*found);
    if (store) {
        std::lock_guard lock(_lock);
        f_->log_path = result;
    }
    return result;
}

std::optional<fs::path> SocialContextManager::_session_log() {
    std::optional<fs::path> own;
    {
        std::lock_guard lock(_lock);
        own = f_->session_log_path;
    }
    // A log path named by the run wins even if that file does not exist yet, so callers still have
    // to check the file. The fallback is used only when the run named none.
    return own ? own : _session_log_fallback();
}

std::optional<wow_session_record> SocialContextManager::_find_current_proc() {
    // A local game process takes precedence, and the remote provider is asked only when none is
    // found.
    if (auto local = find_local_wow_process(proc_root_, root_)) return local;
    SessionProvider provider;
    {
        std::lock_guard lock(_lock);
        // The provider is copied under the lock and called after its release, so a slow answer
        // does not hold up other users of the session fields. A provider that throws counts as no
        // run.
        provider = f_->remote_session_provider;
    }
    if (!provider) return std::nullopt;
    try {
        return provider();
    } catch (const std::exception& e) {
        log_line("SocialContext warning: companion session check failed: " + error_text(e));
    } catch (...) {
        log_line("SocialContext warning: companion session check failed: unknown error");
    }
    return std::nullopt;
}

// ---- sessions ----

void SocialContextManager::_follow_session() {
    const auto found = _find_current_proc();
    std::optional<wow_session_record> followed;
    {
        std::lock_guard lock(_lock);
        followed = f_->active_proc;
    }
    // Runs are told apart by token. When it changes, the old session is ended first, because
    // _end_session clears the very fields that _start_session fills. A check that finds no run
    // ends the session too.
    if (followed && (!found || found->token != followed->token)) {
        _end_session();
        if (found) _start_session(*found);
    } else if (!followed && found) {
        _start_session(*found);
    } else if (followed) {
        _poll_active_session();
    }
}

void SocialContextManager::_start_session(const wow_session_record& run, std::optional<std::string> session_uuid,
                                          std::optional<double> started_at) {
    std::string id;
    {
        std::lock_guard lock(_lock);
        f_->active_proc = run;
        // Recovery passes the stored id and start time so that the session goes on with the same
        // journal. An empty id or a start of 0.0 counts as not given and is replaced by a new id
        // or the current time.
        id = session_uuid && !session_uuid->empty() ? *session_uuid : uuid4();
        const double start = started_at && *started_at != 0.0 ? *started_at : clock().wall();
        f_->session_uuid = id;
        f_->session_started_at = start;
        // The decision log's lock is taken inside ours, never the other way round.
        decisions::start_session(start, id);
        f_->journal_path = journal_path_for(config_dir, id);
        f_->session_log_path.reset();
        if (run.log_path && !run.log_path->empty()) f_->session_log_path = utf8_path(*run.log_path);
        f_->logging_state = LOGGING_NEEDS_ENABLE;
        f_->last_logging_assertion.reset();
        f_->log_signature.reset();
        // The signature taken here is the baseline for polling: text already in the log at the
        // start does not count as a flush. _session_log locks _lock again while it is held here,
        // so that mutex must allow relocking by the same thread.
        if (chat_log_allowed())
            if (auto log = _session_log()) f_->log_signature = log_signature_of(*log);
    }
    // Saved once the session fields are complete, so that a restart of the program can resume or
    // finalize this session from the file.
    _save_runtime_state();
    log_line(std::string("SocialContext: ") + (run.remote ? "streamed (Windows companion)" : "local") +
             " WoW session started pid=" + std::to_string(run.pid) + " session=" + id);
}

void SocialContextManager::_end_session() {
    // The session is copied first and finalized from the copies, and its fields are cleared only
    // afterwards. This way the lock is not held by this method during the import.
    std::optional<wow_session_record> run;
    std::optional<std::string> id;
    std::optional<double> start;
    std::optional<fs::path> journal, own_log;
    {
        std::lock_guard lock(_lock);
        run = f_->active_proc;
        id = f_->session_uuid;
        start = f_->session_started_at;
        journal = f_->journal_path;
        own_log = f_->session_log_path;
    }
    ++chat_log_flushes_;
    decisions::end_session();
    if (id) {
        const std::string source = run && run->remote ? "companion" : "wow_process";
        // When no journal path is stored, it is derived from the id, which gives the same name
        // that _append_journal writes to.
        _finalize_session(*id, run, start, journal.value_or(journal_path_for(config_dir, *id)), source, own_log);
    }
    {
        std::lock_guard lock(_lock);
        f_->active_proc.reset();
        f_->session_log_path.reset();
        f_->session_uuid.reset();
        f_->session_started_at.reset();
        f_->journal_path.reset();
        f_->logging_state = LOGGING_NEEDS_ENABLE;
        f_->last_logging_assertion.reset();
        f_->log_signature.reset();
    }
    // With no active run left, this call removes the runtime file, so the next start does not
    // finalize the session again.
    _save_runtime_state();
}

void SocialContextManager::_poll_active_session() {
    std::optional<LogSignature> now_sig;
    if (chat_log_allowed())
        if (auto log = _session_log(); is_file(log)) now_sig = log_signature_of(*log);
    bool flush = false, relog = false;
    {
        std::lock_guard lock(_lock);
        const auto prev = f_->log_signature;
        // When the log is missing or may not be read, the last signature is kept, and a log that
        // comes back is compared with its state from before.
        if (now_sig) f_->log_signature = now_sig;
        // A log seen for the first time is a flush only if the run named that file itself. A
        // fallback log that turns up late just becomes the baseline.
        if (!prev && now_sig && f_->session_log_path) flush = true;
        // Only a new size or modification time counts. Going from (7, 100, t1) to (7, 160, t2) is
        // a flush, while a change of file id alone, (7, 100, t1) to (8, 100, t1), is not.
        if (prev && now_sig && *prev != *now_sig &&
            (std::get<1>(*prev) != std::get<1>(*now_sig) || std::get<2>(*prev) != std::get<2>(*now_sig)))
            flush = true;
        if (flush) f_->logging_state = LOGGING_REASSERT_DUE;
        // A relog needs an earlier signature: the first sight of a log is imported but not counted
        // as one.
        relog = flush && prev;
        // Logging also falls due again by time alone, reassert_seconds after the last assertion,
        // even when the log has not changed.
        if (f_->last_logging_assertion && clock().wall() - *f_->last_logging_assertion >= reassert_seconds)
            f_->logging_state = LOGGING_REASSERT_DUE;
    }
    if (relog) {
        ++chat_log_flushes_;
        decisions::record("relog");
    }
    // The import runs after the lock is released, since it reads files and writes to the database.
    if (flush) _import_active_flush();
}

void SocialContextManager::_import_active_flush() {
    std::optional<std::string> id, device;
    std::optional<wow_session_record> run;
    std::optional<double> start;
    std::optional<fs::path> journal;
    {
        std::lock_guard lock(_lock);
        id = f_->session_uuid;
        run = f_->active_proc;
        start = f_->session_started_at;
        journal = f_->journal_path;
        device = f_->device_id;
    }
    if (!id || !run || !database_open() || !chat_log_allowed()) return;
    const auto log = _session_log();
    if (!is_file(log)) return;
    // Events still queued are handled before the import reads the journal, so that lines spoken
    // just before the flush are not missed.
    _drain_events();
    try {
        SocialContextDB* db = db_.load();
        if (!db) return;
        ImportOptions o;
        o.session_uuid = id;
        o.device_id = device;
        o.process_pid = run->pid;
        o.process_start_ticks = run->start_ticks;
        o.started_at = start;
        o.source = run->remote ? "companion_flush" : "wow_process_flush";
        // The session is still running, so this import does not complete it; _finalize_session
        // passes true for the same id later.
        o.completed = false;
        o.journal_path = journal;
        const import_result r = db->import_new(*log, o);
        // An import that brought nothing new is not logged and does not rebuild the lookups.
        if (r.bytes || r.events || !r.correction_updates.empty()) {
            log_line("SocialContext: processed live chat-log flush bytes=" + std::to_string(r.bytes) +
                     " events=" + std::to_string(r.events) + " journal=" + std::to_string(r.journal_events));
            if (!r.own_learned.empty()) log_line("SocialContext: learned own character(s): " + join(r.own_learned, ", "));
            _record_name_updates(r.correction_updates);
            _refresh_rankings();
        }
    } catch (const std::exception& e) {
        log_line("SocialContext warning: live flush import failed: " + error_text(e));
    }
}

// Shared by a normal session end and both start-up recoveries. The session is described entirely
// by the arguments, because during recovery the manager's own session fields belong to no run or
// to another one.
void SocialContextManager::_finalize_session(const std::string& id, const std::optional<wow_session_record>& run,
                                             std::optional<double> started_at, const fs::path& journal,
                                             const std::string& source, const std::optional<fs::path>& own_log) {
    _drain_events();
    SocialContextDB* db = db_.load();
    if (!db) return;
    const bool allowed = chat_log_allowed();
    std::optional<fs::path> log;
    if (allowed) {
        // The log named by the run is preferred, and the fallback serves only when there is none.
        // Without permission to read the chat log, log stays empty and the import branch is
        // skipped.
        log = own_log;
        if (!log) log = _session_log_fallback();
    }
    std::optional<std::string> device;
    {
        std::lock_guard lock(_lock);
        device = f_->device_id;
    }
    std::error_code ec;
    const bool journal_there = fs::is_regular_file(journal, ec);
    try {
        if (is_file(log)) {
            ImportOptions o;
            o.session_uuid = id;
            o.device_id = device;
            if (run) {
                o.process_pid = run->pid;
                o.process_start_ticks = run->start_ticks;
            }
            o.started_at = started_at;
            o.ended_at = clock().wall();
            o.source = source;
            o.completed = true;
            o.journal_path = journal;
            const import_result r = db->import_new(*log, o);
            log_line("SocialContext: finalized session " + id + " bytes=" + std::to_string(r.bytes) +
                     " events=" + std::to_string(r.events) + " journal=" + std::to_string(r.journal_events));
            if (!r.own_learned.empty()) log_line("SocialContext: learned own character(s): " + join(r.own_learned, ", "));
            _record_name_updates(r.correction_updates);
            print_adaptive_updates(r.adaptive_updates);
            _announce_adaptive_unlearned(r.adaptive_updates);
        } else if (journal_there && !allowed) {
            // Without the chat log, the journal alone still teaches the typed learner. Passing
            // true drops the session's watermark, since no more lines will follow.
            const auto updates = _learn_typed(id, journal, true);
            print_adaptive_updates(updates);
            _announce_adaptive_unlearned(updates);
        } else if (journal_there) {
            log_line("SocialContext warning: journal exists but WoWChatLog.txt was not found");
        }
    } catch (const std::exception& e) {
        log_line("SocialContext warning: session import failed: " + error_text(e));
        return;
    }
    // Reached only when nothing above threw. A failed import returns earlier and leaves the
    // journal in place, which is how _recover_orphaned_journals finds it at a later start.
    remove_quietly(journal);
    _refresh_rankings();
}

// The fallback chat log, detected again when it is none or gone.
std::optional<fs::path> SocialContextManager::_session_log_fallback() {
    std::optional<fs::path> fallback;
    {
        std::lock_guard lock(_lock);
        fallback = f_->log_path;
    }
    std::error_code ec;
    // The newly detected path is stored, so the next call finds it without another detection. If
    // none is found, detection runs again on each call.
    if (!fallback || !fs::exists(*fallback, ec)) return _fallback_log(true);
    return fallback;
}

// The typed learner's pass over a journal's lines past the session's watermark, committed
// at once; at a session's end the watermark goes with it. The retry timer follows the run.
std::vector<adaptive_update> SocialContextManager::_learn_typed(const std::string& session_uuid,
                                                                const fs::path& journal, bool forget_watermark) {
    SocialContextDB* db = db_.load();
    if (!db) return {};
    const auto records = SocialContextDB::_load_journal(journal, session_uuid);
    std::vector<adaptive_update> updates;
    try {
        // The learning and the removal of the watermark share one commit. If they were split, a
        // failure between them could leave a finished session's watermark behind.
        updates = db->learn_adaptive_new(SocialContextDB::_journal_expressions(records), session_uuid);
        if (forget_watermark) db->forget_adaptive_watermark(session_uuid);
        db->db->commit();
    } catch (...) {
        // The rollback takes back the learning and the watermark together, so the next pass meets
        // the same lines again. The exception goes on to the caller: _finalize_session then keeps
        // the journal, and _learn_live logs a warning.
        db->db->rollback();
        retry_timer_s_ = db->retry_timer();
        throw;
    }
    retry_timer_s_ = db->retry_timer();
    return updates;
}

void SocialContextManager::_learn_live(const std::string& session_uuid) {
    if (!database_open()) return;
    std::vector<adaptive_update> updates;
    try {
        if (!is_session_uuid(session_uuid)) return;
        // The watermark is kept here because the session goes on, and the next pass starts after
        // the lines already learned.
        updates = _learn_typed(session_uuid, journal_path_for(config_dir, session_uuid), false);
    } catch (const std::exception& e) {
        log_line("SocialContext warning: live learning failed: " + error_text(e));
        return;
    }
    print_adaptive_updates(updates);
    // The lookups are rebuilt only when some update switched. This runs after journalled lines, so
    // rebuilding for every small change would be wasted work.
    if (std::any_of(updates.begin(), updates.end(), [](const adaptive_update& u) { return u.switched; }))
        _refresh_rankings();
    _announce_adaptive_unlearned(updates);
}

// Reports each name update twice, as a decision record and as a log line. Entries that are not
// objects are skipped, and missing fields count as empty, 0 or inactive. Confidence 0.8764 with
// reasons "a" and "b" logs as "confidence=0.876 evidence=a,b".
void SocialContextManager::_record_name_updates(const std::vector<Json>& updates) {
    for (const Json& u : updates) {
        if (!u.is_object()) continue;
        const bool active = json_bool(u, "active", false);
        const std::string heard = json_string(u, "heard");
        const std::string canonical = json_string(u, "canonical");
        double confidence = 0.0;
        if (auto it = u.find("confidence"); it != u.end() && it->is_number()) confidence = it->get<double>();
        std::vector<std::string> reasons;
        if (auto it = u.find("reasons"); it != u.end() && it->is_array())
            for (const Json& r : *it)
                if (r.is_string()) reasons.push_back(r.get<std::string>());
        Json fields = Json::object();
        fields["heard"] = heard;
        fields["target"] = canonical;
        fields["confidence"] = confidence;
        if (!reasons.empty()) fields["reasons"] = reasons;
        decisions::record(active ? "name_learned" : "name_proposed", fields);
        log_line(std::string("SocialContext correction ") + (active ? "ACTIVE" : "candidate") + ": " +
                 py_repr(heard) + " -> " + py_repr(canonical) + " confidence=" + three_decimals(confidence) +
                 " evidence=" + join(reasons, ","));
    }
}

// ---- the runtime file ----

void SocialContextManager::_save_runtime_state() {
    std::optional<runtime_state> s;
    {
        // The state is copied under the lock and written after its release. Both a run and a
        // session id are needed for a file to exist.
        std::lock_guard lock(_lock);
        if (f_->active_proc && f_->session_uuid) {
            runtime_state r;
            r.process_token = f_->active_proc->token;
            r.pid = f_->active_proc->pid;
            r.start_ticks = f_->active_proc->start_ticks;
            r.session_uuid = *f_->session_uuid;
            // A start of 0.0 stands for unknown, and recovery treats it that way when it reads the
            // file back.
            r.started_at = f_->session_started_at.value_or(0.0);
            r.journal_path = f_->journal_path;
            if (f_->session_log_path) r.log_path = path_utf8(*f_->session_log_path);
            s = std::move(r);
        }
    }
    if (!s) {
        // No file means nothing to recover: a leftover one would make the next start finalize a
        // session that had already ended.
        remove_quietly(runtime_state_path);
        return;
    }
    fs::path tmp = runtime_state_path;
    // The temporary file has the same folder and base name as the runtime file; only the extension
    // differs.
    tmp.replace_extension(".tmp");
    write_via_temp(runtime_state_path, tmp, dump_runtime_state(*s));
}

std::optional<runtime_state> SocialContextManager::_load_runtime_state() {
    const auto text = read_file(runtime_state_path);
    if (!text) return std::nullopt;
    return parse_runtime_state(*text, config_dir);
}

// Returns true only when the stored session was resumed. In the other cases a stored session is
// finalized, the runtime file is removed and the answer is false.
bool SocialContextManager::_recover_stale_runtime(const std::optional<wow_session_record>& current) {
    const auto stored = _load_runtime_state();
    if (!stored) return false;
    // The same token means that the game kept running while this program was restarted, so the
    // session continues under its old id, start time and journal.
    if (current && !stored->process_token.empty() && current->token == stored->process_token &&
        !stored->session_uuid.empty()) {
        _start_session(*current, stored->session_uuid, stored->started_at);
        return true;
    }
    if (!stored->session_uuid.empty()) {
        std::optional<wow_session_record> run;
        // The process is passed on only when both numbers are known. Otherwise the session is
        // finalized without a process.
        if (stored->pid && stored->start_ticks) {
            wow_session_record r;
            r.pid = stored->pid;
            r.start_ticks = stored->start_ticks;
            r.token = stored->process_token;
            run = r;
        }
        std::optional<fs::path> own_log;
        if (stored->log_path) own_log = utf8_path(*stored->log_path);
        const std::optional<double> start =
            stored->started_at != 0.0 ? std::optional<double>(stored->started_at) : std::nullopt;
        _finalize_session(stored->session_uuid, run, start,
                          stored->journal_path.value_or(journal_path_for(config_dir, stored->session_uuid)),
                          "startup_recovery", own_log);
    }
    // The file goes even if the final import failed. The journal that stays behind in that case is
    // enough for _recover_orphaned_journals to try again.
    remove_quietly(runtime_state_path);
    return false;
}

// Journals whose final import failed earlier are imported now, then removed.
void SocialContextManager::_recover_orphaned_journals(const std::vector<std::string>& skip) {
    std::error_code ec;
    std::vector<fs::path> orphans;
    // The error_code forms keep an unreadable folder from throwing: the scan stops there and the
    // journals found so far are still handled.
    for (fs::directory_iterator it(config_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (!is_journal_in(config_dir, p) || !it->is_regular_file(ec)) continue;
        const std::string id = p.filename().string().substr(4, 36);
        if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
        // Paths are collected first and finalized after the scan, because _finalize_session
        // deletes journals from the folder being listed.
        orphans.push_back(p);
    }
    // Directory order is unspecified, so sorting makes the order of the imports repeatable.
    std::sort(orphans.begin(), orphans.end());
    for (const fs::path& p : orphans)
        _finalize_session(p.filename().string().substr(4, 36), std::nullopt, std::nullopt, p, "startup_recovery",
                          std::nullopt);
}

void SocialContextManager::_import_unprocessed_without_runtime() {
    SocialContextDB* db = db_.load();
    if (!db || !chat_log_allowed()) return;
    try {
        const auto log = _session_log_fallback();
        if (!is_file(log)) return;
        // The stored offset is looked up by path, so the path is made canonical first; a link to
        // the same log would otherwise look like a new file. If the file vanishes meanwhile,
        // canonical throws and the catch below logs it.
        const fs::path resolved = fs::canonical(fs::absolute(*log));
        const auto sig = log_signature_of(resolved);
        if (!sig) return;
        const std::string key = "log::" + resolved.string() + "::";
        const std::string offset = db->get_meta(key + "offset", "0");
        const auto inode = db->get_meta(key + "inode");
        // Compares the size with the offset already imported. Size 5000 with offset "5000" and the
        // same file id is skipped, while 5200 is imported, as is a shorter or replaced file. With
        // no stored offset, the default "0" leaves only an empty log out.
        const bool fresh = std::to_string(std::get<1>(*sig)) != offset ||
                           (inode && *inode != std::to_string(std::get<0>(*sig)));
        if (!fresh) return;
        std::optional<std::string> device;
        {
            std::lock_guard lock(_lock);
            device = f_->device_id;
        }
        ImportOptions o;
        // The text belongs to no known session, so it is imported under a new id, without a
        // process, start time or journal.
        o.session_uuid = uuid4();
        o.device_id = device;
        o.ended_at = clock().wall();
        o.source = "startup_unprocessed";
        o.completed = true;
        const import_result r = db->import_new(*log, o);
        if (r.bytes || r.events) {
            log_line("SocialContext: imported unprocessed chat log on startup bytes=" + std::to_string(r.bytes) +
                     " events=" + std::to_string(r.events));
            _refresh_rankings();
        }
    } catch (const std::exception& e) {
        log_line("SocialContext warning: startup import failed: " + error_text(e));
    }
}

}  // namespace nim
