// Spoken bug reports: the arm, the recordings of a report, the preview, the three answers
// and the state the pages poll. Gathering and saving run outside the report lock, on the
// page thread that asked; the saving flag keeps a second save out.
#include "wow_voice_chat.hpp"

#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_privacy.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <cstdlib>

namespace nim {

namespace fs = std::filesystem;

// One spoken report is kept as a list of parts and goes from arming through recording and review
// to saving, with report_lock_ around the shared state. Arming sets the stage, a finished turn
// appends its text, and a preview numbers the names found and remembers them. A yes then builds
// the report with those same numbers. Most steps raise report_change_id, which report_status hands
// out so that a page can notice a change. The lock can't be taken twice by one thread, so methods
// release it before they call one another.
void BugReportMixin::_init_reports() {
    std::lock_guard lock(report_lock_);
    report_armed_until_.reset();
    _report_turn = false;
    _report_busy = false;
    report_saving_ = false;
    report_stage_ = "report";
    report_parts_ = Json::array();
    report_note_.clear();
    report_saved_id_.reset();
    report_shown_.reset();
    report_change_id = 0;
}

// Nothing runs when an arm expires: the deadline is simply compared with the monotonic clock, so
// changes to the wall clock don't matter. At the exact deadline the arm is already over.
bool BugReportMixin::_report_armed() {
    std::lock_guard lock(report_lock_);
    return report_armed_until_ && clock().monotonic() < *report_armed_until_;
}

double BugReportMixin::_report_record_seconds() {
    std::lock_guard lock(report_lock_);
    return report_stage_ == "addition" ? ADDITION_SECONDS : REPORT_SECONDS;
}

// An empty transcript adds no part and keeps the earlier ones, leaving only a note. The change id
// rises in both cases, so the page sees that the turn ended. The log gets the number of words,
// never the words themselves.
void BugReportMixin::_finish_report_turn(const std::string& raw, const std::string& source, double seconds) {
    std::string stage;
    std::size_t words = 0;
    {
        std::lock_guard lock(report_lock_);
        const std::string text = py_strip(raw);
        if (text.empty()) {
            report_note_ = "Didn't hear anything. Try again.";
        } else {
            report_note_.clear();
            report_parts_.push_back(Json{{"stage", report_stage_},
                                         {"text", text},
                                         {"source", source},
                                         {"seconds", py_round(seconds, 1)}});
        }
        ++report_change_id;
        // Copied under the lock so that the log line can be written after it is released.
        stage = report_stage_;
        words = py_split(text).size();
    }
    log_line("Bug report: recorded " + stage + " (" + std::to_string(words) + " words)");
}

void BugReportMixin::_report_changed() { ++report_change_id; }

// Returns false only when an addition is asked for and the report already has MAX_REPORT_PARTS
// parts; in that case no state has been touched.
bool BugReportMixin::arm_report(bool addition, double seconds) {
    {
        std::lock_guard lock(report_lock_);
        // An addition needs something to add to. With no parts it becomes a fresh report instead
        // of failing.
        if (addition && report_parts_.empty()) addition = false;
        if (addition && report_parts_.size() >= MAX_REPORT_PARTS) return false;
        if (!addition) report_parts_ = Json::array();
        // The new part may bring other names, so the numbering from the last preview no longer
        // counts.
        report_shown_.reset();
        report_stage_ = addition ? "addition" : "report";
        report_note_.clear();
        report_saved_id_.reset();
        report_armed_until_ = clock().monotonic() + seconds;
        ++report_change_id;
    }
    _clear_test_arm();  // a report arm and a test arm never stand together
    return true;
}

// Only the arm goes. Parts already recorded stay, so the status can fall back to review.
void BugReportMixin::cancel_report() {
    std::lock_guard lock(report_lock_);
    report_armed_until_.reset();
    ++report_change_id;
}

// Drops the parts as well as the arm. A save in progress works on its own copy of the parts and
// isn't stopped by this.
void BugReportMixin::discard_report() {
    std::lock_guard lock(report_lock_);
    report_armed_until_.reset();
    report_shown_.reset();
    report_parts_ = Json::array();
    report_note_.clear();
    report_saved_id_.reset();
    ++report_change_id;
}

Json BugReportMixin::report_parts() const {
    std::lock_guard lock(report_lock_);
    return report_parts_;
}

std::string BugReportMixin::report_note() const {
    std::lock_guard lock(report_lock_);
    return report_note_;
}

std::optional<reports::ShownNames> BugReportMixin::_report_shown() const {
    std::lock_guard lock(report_lock_);
    return report_shown_;
}

// An explicit outbox wins, then one below the configured directory, then the default.
fs::path BugReportMixin::outbox() const {
    if (auto o = report_outbox.get()) return *o;
    if (auto c = report_config_dir.get()) return *c / "reports" / "outbox";
    return reports::OUTBOX_DIR();
}

// The pair is the yes or no and the reason for a no; an empty reason means eligible. Unreadable
// privacy answers are treated as a refusal, so an error can't let data in.
std::pair<bool, std::optional<std::string>> BugReportMixin::report_eligibility() {
    std::optional<std::string> reason;
    try {
        const auto path = report_privacy_path.get();
        reason = path ? privacy::data_choice_base(*path) : privacy::data_choice_base();
    } catch (const std::exception& e) {
        log_line(std::string("Bug report: privacy answers unreadable, no data: ") + e.what());
        reason = "notice_not_read";
    }
    return {!reason, reason};
}

// Each entry is optional: whatever is unset, unreadable or empty is left out, so a reader of the
// result must expect missing keys.
Json BugReportMixin::report_environment(const fs::path& os_release) {
    Json env = Json::object();
    if (const char* decky = std::getenv("DECKY_VERSION"); decky && *decky) env["decky"] = sanitize_utf8(decky);
    if (auto text = read_file(os_release)) {
        for (const auto& raw : py_splitlines(sanitize_utf8(*text))) {
            // The line VERSION_ID="3.5" splits at index 10 and ends up as os_version_id with the
            // value 3.5. Lines without an equals sign, and keys other than these three, are
            // skipped.
            const std::size_t eq = raw.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = raw.substr(0, eq);
            const char* name = key == "ID" ? "os_id" : key == "VERSION_ID" ? "os_version_id"
                               : key == "BUILD_ID" ? "os_build_id" : nullptr;
            if (!name) continue;
            std::string value = py_strip(raw.substr(eq + 1));
            value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
            // Cut at 40 characters rather than bytes, so a multi-byte character isn't split.
            value = std::string(utf8_prefix_chars(value, 40));
            if (!value.empty()) env[name] = value;
        }
    }
    try {
        if (auto service = learning())
            if (auto running = service->wow_running()) env["wow_session"] = *running;
    } catch (const std::exception& e) {
        log_line(std::string("Bug report: WoW session unknown: ") + e.what());
    }
    try {
        std::error_code ec;
        // An active companion is checked first, so it wins even when the Moonlight socket exists
        // too.
        if (_companion_active()) env["route"] = "companion";
        else if (fs::exists(MOONLIGHT_TEXT_SOCKET, ec)) env["route"] = "moonlight";
        else env["route"] = "local";
    } catch (const std::exception&) {
        // no route
    }
    const std::string line = status_line.get();
    if (!line.empty()) env["status_line"] = std::string(utf8_prefix_chars(sanitize_utf8(line), 80));
    return env;
}

// Gathers the inputs for both the preview and the save. Settings and rankings are each read in
// their own try block, so a failure there leaves that piece empty and the report can still be
// made.
reports::ReportInputs BugReportMixin::_report_context(bool include_data,
                                                      const std::vector<reports::picked_correction>& picked) {
    reports::ReportInputs in;
    const auto [eligible, reason] = report_eligibility();
    // Data goes in only when the person asked for it and the privacy answers allow it. Callers
    // must read in.include_data afterwards, not their own argument.
    in.include_data = include_data && eligible;
    try {
        Json settings = report_settings.call_or(Json::object());
        in.settings = settings.is_object() ? settings : Json::object();
    } catch (const std::exception& e) {
        log_line(std::string("Bug report: settings unreadable: ") + e.what());
        in.settings = Json::object();
    }
    if (in.include_data) {
        try {
            if (auto service = learning())
                if (auto rows = service->get_rankings(reports::TOP_RANKED + 5); rows && rows->is_array())
                    in.rankings = *rows;
        } catch (const std::exception& e) {
            log_line(std::string("Bug report: rankings unreadable: ") + e.what());
        }
        // The channel and its whisper target belong together and are changed under this mutex by
        // the routing code, so both are read under it.
        std::lock_guard lock(routing_mutex);
        if (last_channel && !last_channel->empty()) {
            reports::remembered_channel rc{*last_channel, std::nullopt};
            if (*last_channel == "whisper") rc.target = last_whisper_target;
            in.remembered = rc;
        }
    }
    // A privacy reason comes first, whatever was asked. Without one, include_data set gives
    // accepted and include_data unset gives declined.
    in.data_choice = reason ? *reason : in.include_data ? "accepted" : "declined";
    in.config_dir = report_config_dir.get();
    in.log_dir = report_log_dir.get();
    in.version = report_version.get();
    in.picked = picked;
    in.decisions_path = report_decisions_path.get();
    in.environment = report_environment();
    in.clock = &clock();
    in.now = clock().wall();
    return in;
}

Json BugReportMixin::report_preview(bool include_data, const std::vector<reports::picked_correction>& picked) {
    Json parts;
    {
        std::lock_guard lock(report_lock_);
        // Works from a copy, so polling and recording aren't held up while the report is
        // collected.
        parts = report_parts_;
    }
    reports::ReportInputs in = _report_context(include_data, picked);
    in.shown.reset();  // numbered afresh
    const reports::collected_report c = reports::collect_report(parts, in);
    Json names = Json::array();
    reports::ShownNames shown;
    for (const auto& n : c.names) {
        const std::string name = n.value("name", "");
        shown.emplace_back(n.value("placeholder", ""), name);
        names.push_back(Json{{"placeholder", n.value("placeholder", "")},
                             {"name", name},
                             {"own", n.value("own", false)},
                             {"heard", n.value("heard", Json::array())},
                             {"unknown", n.value("unknown", false)}});
    }
    {
        std::lock_guard lock(report_lock_);
        // Stored only for a preview with data. Otherwise an older numbering is cleared, so that a
        // later save can't pick it up.
        if (in.include_data) report_shown_ = std::move(shown);
        else report_shown_.reset();
    }
    return Json{{"success", true}, {"included", in.include_data}, {"names", std::move(names)}, {"counts", c.counts}};
}

// A no redoes the last part, a but adds one, and a yes saves. Anything else is refused without a
// change.
Json BugReportMixin::report_answer(const std::string& answer, bool include_data,
                                   const std::vector<reports::picked_correction>& picked,
                                   const std::vector<std::string>& unticked) {
    if (answer == "no") {
        bool addition = false;
        {
            std::lock_guard lock(report_lock_);
            if (report_parts_.empty()) return Json{{"success", false}, {"error", "Nothing to redo"}};
            // The stage is read before the part is removed, so the redo is of the same kind. With
            // a report and one addition, a no removes the addition and arms for an addition; with
            // the report alone, it arms for a new report.
            addition = report_parts_.back().value("stage", "") == "addition";
            report_parts_.erase(report_parts_.size() - 1);
            ++report_change_id;
        }
        arm_report(addition);  // the lock is not re-entrant: taken again inside
        return Json{{"success", true}};
    }
    if (answer == "but") {
        // With no parts yet this arms a fresh report, so the error is only reached when the list
        // is full.
        if (!arm_report(true)) return Json{{"success", false}, {"error", "No more additions"}};
        return Json{{"success", true}};
    }
    if (answer != "yes") return Json{{"success", false}, {"error", "Unknown answer: " + answer}};

    Json parts;
    reports::ShownNames shown;
    {
        std::lock_guard lock(report_lock_);
        if (report_parts_.empty() || report_saving_) return Json{{"success", false}, {"error", "Nothing to save"}};
        parts = report_parts_;
        // Set under the same lock as the check above, so of two yes answers at once only one gets
        // through. Both ways out below must clear it again.
        report_saving_ = true;
        ++report_change_id;
        if (report_shown_) shown = *report_shown_;
    }
    std::string id;
    bool included = false;
    try {
        reports::ReportInputs in = _report_context(include_data, picked);
        included = in.include_data;
        // Passing the previewed numbering keeps the placeholders the person saw. Without a preview
        // it is empty.
        if (included) in.shown = shown;
        // Unticked names only matter when data is included, so otherwise an empty list goes in.
        id = reports::build_report(parts, in, outbox(), included ? unticked : std::vector<std::string>{});
    } catch (const std::exception& e) {
        log_line(std::string("Bug report: could not save: ") + e.what());
        {
            std::lock_guard lock(report_lock_);
            // The parts are left in place, so another yes can try the same report again.
            report_saving_ = false;
            report_note_ = "Could not save the report. Try again.";
            ++report_change_id;
        }
        return Json{{"success", false}, {"error", e.what()}};
    }
    log_line("Bug report saved: " + id + " (" + std::to_string(parts.size()) + " part(s), data " +
             (included ? "included" : "not included") + ")");
    {
        std::lock_guard lock(report_lock_);
        report_saving_ = false;
        report_parts_ = Json::array();
        report_shown_.reset();
        // With the parts emptied, this id is what turns the phase to saved; the next arm or
        // discard clears it.
        report_saved_id_ = id;
        report_note_.clear();
        ++report_change_id;
    }
    return Json{{"success", true}, {"id", id}};
}

Json BugReportMixin::report_status() {
    const double now = clock().monotonic();
    std::string phase, stage, note;
    double remaining = 0.0;
    Json parts = Json::array();
    std::size_t count = 0;
    std::optional<std::string> saved;
    {
        std::lock_guard lock(report_lock_);
        const std::optional<double> until = report_armed_until_;  // read once
        const bool armed = until && now < *until;
        // The first match wins, so the order is the priority. An addition armed over existing
        // parts shows as armed, not review, and a report being saved still has its parts but shows
        // as saving.
        if (_report_turn && is_recording) phase = "recording";
        else if (_report_busy) phase = "transcribing";
        else if (armed) phase = "armed";
        else if (report_saving_) phase = "saving";
        else if (!report_parts_.empty()) phase = "review";
        else if (report_saved_id_) phase = "saved";
        else phase = "idle";
        if (phase == "armed") remaining = *until - now;
        stage = report_stage_;
        note = report_note_;
        saved = report_saved_id_;
        count = report_parts_.size();
        // Only the stage and text are handed to the page; source and seconds stay in the stored
        // parts.
        for (const auto& p : report_parts_) parts.push_back(Json{{"stage", p["stage"]}, {"text", p["text"]}});
    }
    // The privacy answers and the outbox are looked up after the lock is released, so slow storage
    // doesn't hold up a turn.
    const auto [eligible, reason] = report_eligibility();
    const fs::path box = outbox();
    Json state = Json::object();
    state["report_phase"] = phase;
    state["report_stage"] = stage;
    state["report_armed_remaining"] = remaining;
    state["report_record_seconds"] = stage == "addition" ? ADDITION_SECONDS : REPORT_SECONDS;
    state["report_parts"] = std::move(parts);
    // An addition needs a first part and room for one more, the same limits arm_report keeps.
    state["report_can_add"] = count >= 1 && count < MAX_REPORT_PARTS;
    state["report_note"] = note;
    state["report_pending"] = reports::pending_reports(box);
    state["report_saved_id"] = phase == "saved" && saved ? reports::short_id(*saved) : "";
    state["report_recent"] = reports::recent_reports(box, clock().wall());
    state["report_eligible"] = eligible;
    state["report_data_choice_base"] = reason ? Json(*reason) : Json(nullptr);
    state["report_change_id"] = report_change_id.load();
    return state;
}

}  // namespace nim
