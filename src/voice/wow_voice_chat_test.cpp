// Test transcription (a turn shown to the player, never sent) and the developer test
// files that measure speech to text.
#include "wow_voice_chat.hpp"

#include "nim_cleanup.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"

#include <exception>

namespace nim {

// The mode is switched by the file's presence alone: an empty file, broken JSON or a JSON array
// still turns it on with no options. A missing or unreadable file leaves it off.
bool VuRUraruZari::_local_test_mode_on() { return _read_local_whisper_test().has_value(); }

std::optional<Json> VuRUraruZari::_read_local_whisper_test() {
    const ReadResult r = read_file_status(LOCAL_WHISPER_TEST_PATH);
    if (r.status == ReadStatus::missing) return std::nullopt;
    if (r.status == ReadStatus::unreadable) {
        log_line("Local whisper test: could not read " + LOCAL_WHISPER_TEST_PATH.string() + ": " + r.error.message());
        return std::nullopt;
    }
    const std::string text = py_strip(r.data);
    if (text.empty()) return Json::object();
    auto parsed = parse_json(text);
    if (!parsed) {
        log_line("Local whisper test: ignoring invalid JSON options: not a JSON text");
        return Json::object();
    }
    if (!parsed->is_object()) return Json::object();
    return *parsed;
}

// Writes one JSON text per line. A failed write is logged and swallowed, because by then the turn
// has already been processed and must not fail over its measurements.
void VuRUraruZari::_append_local_whisper_test_record(const Json& record) {
    try {
        append_file(LOCAL_WHISPER_TEST_LOG, dump_json(record, JsonStyle{.ensure_ascii = false}) + "\n");
    } catch (const std::exception& e) {
        log_line(std::string("Local whisper test: could not write log: ") + e.what());
    }
}

// Clearing the old result lets test_status move from "done" to "armed", and lets _end_turn_kind
// see whether the coming turn set one. The two locks are taken one after the other, never nested,
// so this method imposes no lock order.
void VuRUraruZari::arm_test(double seconds) {
    {
        std::lock_guard lock(state_mutex_);
        test_armed_until_ = clock().monotonic() + seconds;
        test_result_.reset();
    }
    std::lock_guard lock(report_lock_);
    report_armed_until_.reset();
}

void VuRUraruZari::cancel_test() {
    std::lock_guard lock(state_mutex_);
    test_armed_until_.reset();
}

bool VuRUraruZari::_test_armed() {
    std::lock_guard lock(state_mutex_);
    // The deadline itself counts as expired: armed at 100 for 30 seconds, this answers true at
    // 129.9 and false at 130.
    return test_armed_until_ && clock().monotonic() < *test_armed_until_;
}

std::optional<Json> VuRUraruZari::test_result() const {
    std::lock_guard lock(state_mutex_);
    return test_result_;
}

Json VuRUraruZari::test_status() const {
    std::lock_guard lock(state_mutex_);
    const double now = clock().monotonic();
    const bool armed = test_armed_until_ && now < *test_armed_until_;
    std::string phase = "idle";
    // The order matters because several states can hold at once. The press sets _test_turn before
    // it clears the arm, and the release sets _test_busy before it clears _test_turn, so a poll
    // between those steps does not fall back to "idle".
    if (_test_turn && is_recording)
        phase = "recording";
    else if (_test_busy)
        phase = "transcribing";
    else if (armed)
        phase = "armed";
    else if (test_result_)
        phase = "done";
    return Json{{"test_phase", phase},
                {"test_armed_remaining", phase == "armed" ? *test_armed_until_ - now : 0.0},
                {"test_result", test_result_ ? *test_result_ : Json::object()},
                {"test_result_id", test_result_id.load()},
                {"mic_level", is_recording ? mic_level.load() : 0.0}};
}

void VuRUraruZari::_set_test_result(const std::string& text, const std::string& heard, const std::string& source,
                                    const std::string& note) {
    std::lock_guard lock(state_mutex_);
    test_result_ = Json{{"text", text}, {"heard", heard}, {"source", source}, {"note", note}};
    // The id grows with each stored result, so a poller can tell a new result from an old one even
    // when both texts are equal.
    ++test_result_id;
}

void VuRUraruZari::_finish_test_turn(const std::string& raw, const std::string& source) {
    if (raw.empty()) {
        _set_test_result("", "", source, "Didn't hear anything. Try again.");
        return;
    }
    // Checked on the raw words, before cleanup and learning, so that a test leaves the last
    // correction alone.
    if (is_reject_correction_phrase(raw) || _is_learned_reject(raw)) {
        _set_test_result(raw, raw, source, "Rejects the last correction (not in a test)");
        return;
    }
    auto service = learning();
    if (service) {
        try {
            // The false tells the learner not to record this turn, and a throw here only costs the
            // log line.
            service->begin_expression_corrections(false, _turn_pressed_at.load());
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext warning: ") + e.what());
        }
    }
    const std::string cleaned = _postprocess_transcription(raw, service.get());
    {
        std::lock_guard lock(state_mutex_);
        last_transcription_ = cleaned;
        last_transcription_time_ = clock().wall();
    }
    Preview preview{cleaned, ""};
    try {
        preview = preview_wow_message(cleaned);
    } catch (const std::exception& e) {
        log_line(std::string("Test transcription preview warning: ") + e.what());
        // If the preview fails, the panel still shows the cleaned text, without a note.
        preview = Preview{cleaned, ""};
    }
    log_line("Test transcription: heard=" + py_repr(raw) + " would send=" + py_repr(preview.message));
    _set_test_result(preview.message, raw, source, preview.note);
}

}  // namespace nim
