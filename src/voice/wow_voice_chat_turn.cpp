// One push-to-talk turn: the press opens the microphone (or continues the pre-roll), the
// release turns the recording into a line, sends it and writes its decision-log entry.
#include "wow_voice_chat.hpp"

#include "nim_cleanup.hpp"
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_process.hpp"
#include "nim_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

namespace nim {

namespace {

// Fixed-point text for the log: fixed(0.5, 2) gives "0.50". The buffer bounds the output, so a
// very large value is cut off rather than overrunning it.
std::string fixed(double value, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    return buf;
}

}  // namespace

// Called with each chunk while a stream or the pre-roll feeds the turn. It takes audio_mutex and
// not recording_lock, so chunks can still arrive while a press or a release holds the turn lock.
void VuRUraruZari::audio_callback(const AudioChunk& chunk, std::size_t /*frames*/, const std::string& status) {
    if (!status.empty()) log_line("Audio status: " + status);
    {
        std::lock_guard lock(audio_mutex);
        audio_queue.push_back(chunk);
    }
    if (!chunk.empty()) {
        double sum = 0.0;
        for (auto s : chunk) sum += static_cast<double>(s) * static_cast<double>(s);
        // The level is the chunk's root mean square as a share of full scale: a chunk whose
        // samples are all 16384 gives 0.5. An empty chunk keeps the previous level and avoids a
        // division by zero.
        mic_level = std::sqrt(sum / static_cast<double>(chunk.size())) / 32768.0;
    }
}

// Opens a turn and leaves it running for _release_turn to end. The PC is told of the press before
// the blocking checks, and a failure there is only logged. A failure to start the audio is undone
// and then thrown to the caller.
void VuRUraruZari::start_recording() {
    try {
        _tell_pc_ptt(true);
    } catch (const std::exception& e) {
        log_line(std::string("Push-to-talk hand-off failed: ") + e.what());
    }
    if (_privacy_blocks()) return;
    if (_unsupported_blocks()) return;
    _privacy_changed_toast();
    // Both times are read before the wait for recording_lock. If the previous turn is still being
    // transcribed, that wait counts as holding time and does not shorten the press.
    const double pressed = clock().wall();
    const double pressed_mono = clock().monotonic();
    {
        // cut-off timers that ended are joined here, never under the turn lock
        std::vector<NamedThread> done;
        // The vector is declared before this lock, so it is destroyed after it: state_mutex_ is
        // already free when the ended threads are joined. Timers still running stay in the list
        // for a later press.
        std::lock_guard lock(state_mutex_);
        for (auto it = retired_timers_.begin(); it != retired_timers_.end();) {
            if (!it->running()) {
                done.push_back(std::move(*it));
                it = retired_timers_.erase(it);
            } else {
                ++it;
            }
        }
        (void)done;
    }
    std::unique_lock lock(recording_lock);
    // A second press during a recording changes nothing: the turn id, the press times and the
    // queued audio stay those of the first.
    if (is_recording) return;
    is_recording = true;
    // The new id makes a limit timer left over from an earlier turn recognisable, since
    // _stop_recording compares it with the id the timer carries.
    ++turn_id_;
    // stop_recording sets this flag even when nothing is recording, so it has to be cleared here
    // or the recording limit would ignore the new turn.
    host_release_pending_ = false;
    _turn_pressed_at = pressed;
    _turn_pressed_mono = pressed_mono;
    mic_level = 0.0;
    // An arm is good for one turn: it is cleared as soon as the press uses it, and the next press
    // is an ordinary one. _test_armed takes state_mutex_ itself, so the lock below is taken only
    // after it has returned.
    if (_test_armed()) {
        _test_turn = true;
        {
            std::lock_guard s(state_mutex_);
            test_armed_until_.reset();
        }
        log_line("Test transcription: this turn is shown in the panel, never sent");
    } else if (_report_armed()) {
        _report_turn = true;
        {
            std::lock_guard s(report_lock_);
            report_armed_until_.reset();
        }
        log_line("Bug report: this turn is recorded for a report, never sent");
    }
    log_line("Recording started...");
    {
        std::lock_guard a(audio_mutex);
        // Emptied before the pre-roll or a new stream can deliver, so no chunk of an earlier turn
        // leads this one and none of this turn is lost.
        audio_queue.clear();
    }
    try {
        if (!audio) throw std::runtime_error("no microphone");
        const std::optional<int> device = _get_pipewire_input_device();
        const int rate = static_cast<int>(audio->default_sample_rate(device));
        sample_rate = rate;
        log_line("Using sample rate: " + std::to_string(rate));
        // Read at every press, so adding, editing or removing the file takes effect with the next
        // turn. The value is kept for the whole turn, and _process_turn uses it again at the end.
        _local_whisper_test = _read_local_whisper_test();
        if (_local_whisper_test) {
            log_line(std::string("Local whisper test mode: this turn skips ") + NoLiveTranscriber::LOG_NAME);
        } else {
            _live_turn_active = live->start_turn();
            // The local model is loaded ahead only when no live turn started and it is neither
            // loaded nor loading. Loading in the background lets the player speak meanwhile.
            if (!_live_turn_active && !model.get() && !model_loading) preload_model_in_background();
        }
        // An own stream is opened only when the pre-roll does not take over the recording;
        // otherwise recording_stream stays empty and the release has just the pre-roll to let go.
        if (!_record_from_preroll(device)) {
            auto stream = audio->open_input(device, rate, 1, "int16",
                                            [this](const AudioChunk& c, std::size_t f, const std::string& s) {
                                                audio_callback(c, f, s);
                                            });
            if (!stream) throw std::runtime_error("no input stream");
            // kept before it starts, so a stream that fails to start is closed below
            recording_stream = std::move(stream);
            recording_stream->start();
        }
        // Started last, once audio is flowing, but still inside the try, so a timer that cannot
        // start also closes the microphone.
        _start_record_limit();
    } catch (...) {
        // leave nothing running: the next press starts afresh
        is_recording = false;
        _test_turn = false;
        _report_turn = false;
        // Stop and close are guarded separately: a stream that refuses to stop must still be
        // closed, and neither error may replace the one being rethrown.
        if (recording_stream) {
            try {
                recording_stream->stop();
            } catch (...) {
            }
            try {
                recording_stream->close();
            } catch (...) {
            }
            recording_stream.reset();
        }
        if (_recording_from_preroll) {
            // The flag is cleared before the release, so a later release of the button cannot let
            // the pre-roll go a second time.
            _recording_from_preroll = false;
            if (_preroll) _preroll->release();
        }
        _cancel_record_limit();
        throw;
    }
}

void VuRUraruZari::stop_recording(bool send) {
    // Marked before the turn lock: a guard that fires meanwhile leaves this turn to the host,
    // so it never sends what the host released unsent.
    host_release_pending_ = true;
    _release_turn(send, false, 0);
}

// The common path of the host's release and the recording limit. The PC hand-off and the toast
// come before the turn lock, so they need not wait for a turn that holds it. guard_turn matters
// only when from_guard is true; the host passes 0.
void VuRUraruZari::_release_turn(bool send, bool from_guard, long long guard_turn) {
    try {
        _tell_pc_ptt(false);
    } catch (const std::exception& e) {
        log_line(std::string("Push-to-talk hand-off failed: ") + e.what());
    }
    if (is_recording) _update_toast_after_release();
    _before_turn_lock(from_guard);
    _stop_recording(send, from_guard, guard_turn);
}

std::optional<double> VuRUraruZari::_audio_peak(const AudioChunk& recording) {
    if (recording.empty()) return 0.0;
    int peak = 0;
    // Samples are widened to int before abs because 32768 does not fit in 16 bits: a sample of
    // -32768 gives a peak of exactly 1.0.
    for (auto s : recording) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return static_cast<double>(peak) / 32768.0;
}

// Adds the route, and for a sent line the channel, to the caller's fields and writes one
// decision-log entry. Errors are logged and not thrown, so a failed entry cannot break the turn.
void VuRUraruZari::_record_message(const Json& fields) {
    try {
        Json entry = Json::object();
        std::string route = "local";
        // An active companion wins over a Moonlight socket that also exists. The error_code form
        // of exists reports a failed lookup as false instead of throwing.
        if (_companion_active())
            route = "companion";
        else if (std::error_code ec; std::filesystem::exists(MOONLIGHT_TEXT_SOCKET, ec))
            route = "moonlight";
        entry["route"] = route;
        std::optional<std::string> channel;
        bool odd = false;
        {
            std::lock_guard lock(routing_mutex);
            channel = _last_sent_channel;
            odd = _last_target_odd;
            // Taken and cleared on every call, also for an entry that was not sent, so the channel
            // of one line never ends up on the entry of a later one.
            _last_sent_channel.reset();
            _last_target_odd = false;
        }
        if (json_bool(fields, "sent", false)) {
            if (channel) entry["channel"] = *channel;
            if (odd) entry["target_punctuation"] = true;
        }
        // Copied last, so a caller's field replaces a value set above under the same key.
        for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
        decisions::record("message", entry);
    } catch (const std::exception& e) {
        log_line(std::string("Decision log: could not record message: ") + e.what());
    }
}

void VuRUraruZari::_finish_expression(const std::string& raw, const std::string& text,
                                      const std::optional<social_intent>& intent) {
    auto service = learning();
    if (!service) return;
    try {
        service->finish_expression_corrections(raw, text, intent);
    } catch (const std::exception& e) {
        log_line(std::string("Repeated correction check warning: ") + e.what());
    }
}

// Ends the turn and processes it wholly under recording_lock, so a press that comes during
// transcription waits until the line is finished. A throw from the processing reaches the caller
// after the turn's kind has been ended.
void VuRUraruZari::_stop_recording(bool send, bool from_guard, long long guard_turn) {
    std::unique_lock lock(recording_lock);
    // The release and the guard can both get here for one recording. Whichever takes the lock
    // second finds is_recording already false and leaves.
    if (!is_recording) return;
    if (from_guard) {
        // a host's release (sent or not) and a later turn are never the guard's to run
        if (host_release_pending_ || guard_turn != turn_id_) return;
        log_line("Recording limit reached: stopping");
    }
    // The turn's kind is read and cleared here, under the turn lock, by whichever of the
    // release and the guard processes the recording.
    bool test_turn = false, report_turn = false;
    if (_test_turn) {
        // Busy is set before the turn flag is cleared, so a status poll between the two sees
        // "transcribing" and not "idle".
        _test_busy = true;
        _test_turn = false;
        test_turn = true;
    } else if (_report_turn) {
        _report_busy = true;
        _report_turn = false;
        report_turn = true;
    }
    try {
        _process_turn(send, test_turn, report_turn);
    } catch (...) {
        // The busy flag must fall on the failing path too, or the status would keep showing a
        // transcription that has ended.
        _end_turn_kind(test_turn, report_turn);
        throw;
    }
    _end_turn_kind(test_turn, report_turn);
}

void VuRUraruZari::_end_turn_kind(bool test_turn, bool report_turn) {
    if (test_turn) {
        // arm_test emptied the result, so none here means the turn ended without setting one, for
        // example when no chunk arrived or the transcription threw. The player then still gets an
        // answer.
        if (!test_result()) _set_test_result("", "", "", "Didn't hear anything. Try again.");
        _test_busy = false;
    }
    if (report_turn) {
        _report_busy = false;
        _report_changed();
    }
}

// Runs with recording_lock held by _stop_recording. It closes the audio, drops taps and empty
// recordings, transcribes, and then branches: a spoken reject, a test and a report each return
// early, and only an ordinary turn goes on to learning, sending and the log.
void VuRUraruZari::_process_turn(bool send, bool test_turn, bool report_turn) {
    is_recording = false;
    _cancel_record_limit();
    log_line("Recording stopped...");
    if (_recording_from_preroll) {
        _recording_from_preroll = false;
        if (_preroll) _preroll->release();
    }
    if (recording_stream) {
        // Errors while stopping or closing are ignored, because the audio already queued can still
        // be transcribed.
        try {
            recording_stream->stop();
        } catch (...) {
        }
        try {
            recording_stream->close();
        } catch (...) {
        }
        recording_stream.reset();
    }
    std::vector<AudioChunk> chunks;
    {
        std::lock_guard a(audio_mutex);
        // The swap takes the chunks without copying samples and leaves the queue empty, so the
        // audio thread is held up only briefly.
        chunks.swap(audio_queue);
    }

    // the monotonic clock: a wall-clock change during the press must not make it a tap
    const double held = clock().monotonic() - _turn_pressed_mono.load();
    // The limit itself is not a tap: 0.49 seconds ends here, 0.50 goes on. A tap skips the model
    // and the decision log, but an armed test or report still gets its answer.
    if (held < MIN_PRESS_SECONDS) {
        log_line("Push-to-talk tap (" + fixed(held, 2) + "s): nothing written down");
        if (report_turn) _finish_report_turn("", "", 0.0);
        if (test_turn) _set_test_result("", "", "", "That was a quick tap. Hold the button while you speak.");
        return;
    }
    if (chunks.empty()) {
        log_line("No audio recorded");
        if (report_turn) {
            _finish_report_turn("", "", 0.0);
            return;
        }
        // A test turn needs nothing here, since _end_turn_kind supplies its message. An ordinary
        // turn is logged as empty only if it was meant to be sent.
        if (send && !test_turn) _record_message(Json{{"empty", true}, {"recorded_s", 0.0}});
        return;
    }

    AudioChunk recording;
    for (const auto& c : chunks) recording.insert(recording.end(), c.begin(), c.end());
    const long long rate = sample_rate;
    // One channel is recorded, so samples over rate is the length: 96000 samples at 48000 make 2.0
    // seconds. A rate of zero gives 0.0 instead of a division by zero.
    const double recorded_s = rate > 0 ? static_cast<double>(recording.size()) / static_cast<double>(rate) : 0.0;
    // The start point for transcribe_s and total_s. It is read after the stream is closed and the
    // chunks are joined, so those steps are not in either figure.
    const double released = clock().monotonic();
    const std::optional<double> peak = _audio_peak(recording);
    {
        double sum = 0.0;
        for (auto s : recording) sum += (s / 32768.0) * (s / 32768.0);
        const double rms = std::sqrt(sum / static_cast<double>(recording.size()));
        log_line("Recorded audio: " + fixed(recorded_s, 2) + "s, peak=" + fixed(peak.value_or(0.0), 4) +
                 ", rms=" + fixed(rms, 4));
    }

    const std::string source = local_model_name();
    log_line("Transcribing locally with " + source + "...");
    const double t0 = clock().monotonic();
    std::string text = transcribe_audio(std::span<const std::int16_t>(recording));
    const double local_s = clock().monotonic() - t0;
    log_line("Local transcribed: " + text);
    log_line("Local transcription time: " + fixed(local_s, 3) + "s");
    const double transcribe_s = clock().monotonic() - released;
    // The words as heard are kept apart from the cleaned text, because the learner compares the
    // two and the word count and the test record need the original.
    const std::string raw = text;

    // Tested on the raw text before any cleanup, so the phrase acts as a command and is neither
    // learned from nor sent as chat. Turns released unsent, tests and reports do not trigger it.
    if (!text.empty() && send && !test_turn && !report_turn &&
        (is_reject_correction_phrase(text) || _is_learned_reject(text))) {
        {
            std::lock_guard s(state_mutex_);
            last_transcription_ = raw;
            last_transcription_time_ = clock().wall();
        }
        _handle_spoken_reject();
        _journal_reject(text);
        return;
    }
    if (test_turn) {
        _finish_test_turn(raw, source);
        return;
    }
    if (report_turn) {
        _finish_report_turn(raw, source, recorded_s);
        return;
    }

    const long long words = static_cast<long long>(py_split(raw).size());
    // Gathered once and merged into whichever entry is written below, the empty one or the sent
    // one, so both carry the same measurements.
    Json fields = Json::object();
    fields["engine"] = source;
    fields["live_failed"] = false;
    fields["recorded_s"] = recorded_s;
    fields["transcribe_s"] = transcribe_s;
    fields["words"] = words;

    // There is no return after this: in local whisper test mode an empty turn still gets its
    // record at the end.
    if (text.empty() && send) {
        Json entry = Json{{"empty", true}};
        for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
        _record_message(entry);
        _maybe_mic_silent_toast(peak, recorded_s);
    }

    auto service = learning();
    const double pressed_at = _turn_pressed_at.load();
    if (service) {
        try {
            // Opens the learner's turn before _postprocess_transcription uses the same service.
            // The flag is the release's send, so a line released unsent is not marked for
            // recording. Each learner call has its own try, so an error there does not cost the
            // player the line.
            service->begin_expression_corrections(send, pressed_at);
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext warning: ") + e.what());
        }
    }
    if (!text.empty() && send && service) {
        try {
            // Has to run before the cleanup below, so that whatever it unlearns no longer shapes
            // this line.
            service->unlearn_before_repeat(raw);
        } catch (const std::exception& e) {
            log_line(std::string("Repeated correction check warning: ") + e.what());
        }
    }
    const std::string cleaned = _postprocess_transcription(text, service.get());
    {
        std::lock_guard s(state_mutex_);
        last_transcription_ = cleaned;
        last_transcription_time_ = clock().wall();
    }
    std::optional<social_intent> intent;
    if (!cleaned.empty() && service && _social_context_can_journal()) {
        try {
            // The intent stays none when journaling is off or classification throws, and
            // _finish_expression then passes that none on. If only the recording throws, the
            // intent is already set and is still used.
            intent = _classify_social_intent(cleaned);
            service->record_expression(raw, cleaned, intent, pressed_at);
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext journal warning: ") + e.what());
        }
    }
    if (!cleaned.empty() && send) {
        std::lock_guard s(state_mutex_);
        // A line with words shows that the microphone works, so the count of silent presses starts
        // again.
        silent_presses_ = 0;
    }
    if (!cleaned.empty() && send && !_local_whisper_test)
        talk_speed_learner.add(static_cast<double>(words), recorded_s);

    std::optional<double> injection_s, total_s;
    if (!cleaned.empty() && send) {
        const double t1 = clock().monotonic();
        const bool handled = send_to_wow_chat(cleaned);
        injection_s = clock().monotonic() - t1;
        // a line the input refused was not sent: the repeat check must not learn from it
        if (handled) _finish_expression(raw, cleaned, intent);
        // Counted from the release, so it covers transcription, cleanup, learning and sending,
        // while injection_s covers the sending alone.
        total_s = clock().monotonic() - released;
        Json entry = Json{{"sent", true}, {"injection_s", *injection_s}, {"total_s", *total_s}};
        for (auto it = fields.begin(); it != fields.end(); ++it) entry[it.key()] = it.value();
        _record_message(entry);
        log_line("Text injection + WoW cleanup time: " + fixed(*injection_s, 3) + "s");
        log_line("Total post-PTT latency: " + fixed(*total_s, 3) + "s");
    }

    if (_local_whisper_test) {
        auto round3 = [](std::optional<double> v) -> Json {
            // A step that did not run is written as null and not as 0, so it cannot be mistaken
            // for a very fast one: 0.12345 becomes 0.123, and an unsent turn has null for
            // injection and total.
            return v ? Json(py_round(*v, 3)) : Json(nullptr);
        };
        Json record = Json::object();
        record["time"] = format_local(clock(), clock().wall(), "%Y-%m-%dT%H:%M:%S");
        record["model"] = model_size.get();
        std::string game = "local";
        if (_companion_active())
            game = "companion";
        else if (std::error_code ec; std::filesystem::exists(MOONLIGHT_TEXT_SOCKET, ec))
            game = "moonlight";
        record["game"] = game;
        const auto load = load_average_1m();
        record["load_1m"] = load ? Json(py_round(*load, 2)) : Json(nullptr);
        record["local_transcription_s"] = round3(local_s);
        record["injection_s"] = round3(injection_s);
        record["total_post_ptt_s"] = round3(total_s);
        record["raw"] = raw;
        record["final"] = cleaned;
        const Json timing = _last_local_timing;
        // Merged last, so a timing key with the same name as one above replaces it.
        for (auto it = timing.begin(); it != timing.end(); ++it) record[it.key()] = it.value();
        _append_local_whisper_test_record(record);
    }
}

}  // namespace nim
