// What the push-to-talk turn needs of spoken bug reports: the arm, the recording time and
// the parts a report turn records.
#include "wow_voice_chat.hpp"

#include "nim_log.hpp"
#include "nim_text.hpp"

namespace nim {

void BugReportMixin::_init_reports() {
    std::lock_guard lock(report_lock_);
    report_armed_until_.reset();
    _report_turn = false;
    _report_busy = false;
    report_addition_ = false;
    report_stage_ = "report";
    report_parts_ = Json::array();
    report_note_.clear();
    report_change_id = 0;
}

bool BugReportMixin::_report_armed() {
    std::lock_guard lock(report_lock_);
    return report_armed_until_ && clock().monotonic() < *report_armed_until_;
}

double BugReportMixin::_report_record_seconds() {
    std::lock_guard lock(report_lock_);
    return report_addition_ ? 30.0 : 60.0;
}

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
        stage = report_stage_;
        words = py_split(text).size();
    }
    log_line("Bug report: recorded " + stage + " (" + std::to_string(words) + " words)");
}

void BugReportMixin::_report_changed() { ++report_change_id; }

void BugReportMixin::arm_report(bool addition, double seconds) {
    {
        std::lock_guard lock(report_lock_);
        report_addition_ = addition;
        report_stage_ = addition ? "addition" : "report";
        report_armed_until_ = clock().monotonic() + seconds;
    }
    _clear_test_arm();
}

Json BugReportMixin::report_parts() const {
    std::lock_guard lock(report_lock_);
    return report_parts_;
}

std::string BugReportMixin::report_note() const {
    std::lock_guard lock(report_lock_);
    return report_note_;
}

}  // namespace nim
