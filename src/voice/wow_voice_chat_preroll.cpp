// The pre-roll watch: keeps the pre-roll stream open while it is wanted, and hands it to
// the recording at a press.
#include "wow_voice_chat.hpp"

#include "nim_log.hpp"

#include <cstdio>
#include <exception>

namespace nim {

// A background thread decides, on each wake or timeout, whether the microphone stream should be
// open, and opens or closes it under recording_lock. Other threads only set an event to ask for a
// new look, so device lookups stay on that thread. While is_recording is set the watch leaves the
// stream alone. At a press the kept chunks go through audio_callback first, and later ones follow
// through the sink. Once stop_preroll has set _preroll_stopped, a later start returns without
// doing anything.
void VuRUraruZari::start_preroll_watch() {
    if (preroll_thread_.joinable() || !audio || _preroll_stopped) return;
    {
        std::lock_guard lock(recording_lock);
        _preroll = std::make_shared<PreRoll>(audio->factory(), PREROLL_SECONDS, clock_);
    }
    preroll_thread_ = NamedThread("pre-roll", [this](const StopEvent& stop) {
        while (!stop.is_set()) {
            _update_preroll();
            if (stop.is_set()) break;
            // woken at once by refresh_preroll or by the stop
            preroll_wake_.wait(WATCH_SECONDS);
            // Cleared before the next update, so a request that comes in during that update stays
            // set and causes another round.
            preroll_wake_.clear();
        }
    });
}

void VuRUraruZari::refresh_preroll() { preroll_wake_.set(); }

void VuRUraruZari::stop_preroll() {
    preroll_thread_.request_stop();
    // Without this wake the thread could sit out the rest of WATCH_SECONDS before it sees the
    // stop.
    preroll_wake_.set();
    preroll_thread_ = NamedThread();
    std::shared_ptr<PreRoll> buffer;
    {
        std::lock_guard lock(recording_lock);
        // Set under the lock that guards the open in _update_preroll, so an update already under
        // way can't reopen the stream after the close below.
        _preroll_stopped = true;
        buffer = _preroll;
    }
    if (buffer) buffer->close();
}

void VuRUraruZari::close_preroll() {
    std::lock_guard lock(recording_lock);
    // During a recording the stream may be its source, so it stays open.
    if (_preroll && !is_recording) _preroll->close();
}

bool VuRUraruZari::_preroll_wanted() {
    // An exception while reading a setting counts as a no, so the microphone is not opened on an
    // unknown answer.
    try {
        if (!preroll_on) return false;
        if (!voice_enabled.call_or(true)) return false;
        if (privacy_pending.call_or(false)) return false;
        if (privacy_changed.call_or(false)) return false;
        return !wow_location().empty();
    } catch (const std::exception&) {
        return false;
    }
}

void VuRUraruZari::_update_preroll() {
    if (!_preroll) return;
    try {
        bool wanted = _preroll_wanted();
        std::optional<int> device;
        int rate = 0;
        if (wanted) {
            device = _get_pipewire_input_device();
            if (_mic_is_bluetooth(device)) {
                if (!preroll_bluetooth_said_) log_line("Pre-roll: off for a Bluetooth headset microphone");
                // Said once per spell of Bluetooth use; another microphone resets the flag.
                preroll_bluetooth_said_ = true;
                wanted = false;
            } else {
                preroll_bluetooth_said_ = false;
                rate = static_cast<int>(audio->default_sample_rate(device));
            }
        }
        {
            // The device and rate were looked up before taking the lock, so a press doesn't wait
            // for them.
            std::lock_guard lock(recording_lock);
            if (!is_recording) {
                if (wanted && !_preroll_stopped)
                    _preroll->open(device, rate);
                else
                    _preroll->close();
            }
        }
        preroll_failed_said_ = false;
    } catch (const std::exception& e) {
        if (!preroll_failed_said_) log_line(std::string("Pre-roll: microphone not kept open: ") + e.what());
        preroll_failed_said_ = true;
        try {
            std::lock_guard lock(recording_lock);
            if (!is_recording) _preroll->close();
        } catch (...) {
        }
    }
}

bool VuRUraruZari::_record_from_preroll(std::optional<int> device) {
    // Each refusal comes before sample_rate is changed, so a false return leaves the recording's
    // settings as they were.
    if (!_preroll || !_preroll->is_open() || _preroll->device() != device) return false;
    if (_preroll->stalled()) return false;
    const auto rate = _preroll->rate();
    if (!rate) return false;
    sample_rate = *rate;
    const std::vector<AudioChunk> kept =
        _preroll->take([this](const AudioChunk& c, std::size_t f, const std::string& s) { _preroll_sink(c, f, s); });
    _recording_from_preroll = true;
    std::size_t samples = 0;
    for (const auto& chunk : kept) {
        samples += chunk.size();
        audio_callback(chunk, chunk.size(), "");
    }
    char buf[64];
    // For example, 24000 samples at a rate of 48000 are logged as 0.50 s.
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(samples) / static_cast<double>(*rate));
    log_line(std::string("Pre-roll: ") + buf + " s from before the press kept");
    return true;
}

void VuRUraruZari::_preroll_sink(const AudioChunk& chunk, std::size_t frames, const std::string& status) {
    if (is_recording) audio_callback(chunk, frames, status);
}

}  // namespace nim

namespace nim {

std::shared_ptr<PreRoll> VuRUraruZari::preroll() {
    std::lock_guard lock(recording_lock);
    return _preroll;
}

}  // namespace nim
