// The push-to-talk watch of the PC voice owner: every 10 ms it reads the chosen keys and
// buttons and runs each whole turn on its own thread; it gives way to a paired Deck's
// press, puts Caps Lock back after a turn on that key, and captures new combinations.
#include "pc_voice.hpp"

#include "nim_clock.hpp"
#include "nim_log.hpp"
#include "nim_process.hpp"
#include "win_input.hpp"

#include <vector>

namespace nim {

namespace {

// The slow-speech timer: a thread that waits and fires unless called off first.
class ThreadShot : public OneShot {
public:
    // The wait returns true when the stop comes first, so fire runs only after the full time has
    // passed without a cancel.
    ThreadShot(double seconds, std::function<void()> fire)
        : thread_("pc-voice-slow", [seconds, fire = std::move(fire)](const StopEvent& stop) {
              if (!stop.wait(seconds)) fire();
          }) {}
    // joins, so the check never outlives the turn that started it
    void cancel() override { thread_ = NamedThread(); }

private:
    NamedThread thread_;
};

// Null when the server's desktop is of another type, so callers test the result before using it.
WindowsDesktop* windows_desktop(CompanionServer& server) { return dynamic_cast<WindowsDesktop*>(&server.desktop()); }

// Rethrows the stored error to get its type back, which lets catch (...) handlers log a text. The
// pointer must not be null: callers pass std::current_exception() from inside a handler.
std::string text_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

void PCVoice::ptt_loop() {
    const PttPlatform& platform = options_.platform;
    // with the real keyboard and controllers, a press wakes the watch, which sleeps meanwhile
    const bool real = !platform.held_keys && !platform.all_held_keys && !platform.gamepad_state;
    const Clock& clock = options_.clock ? *options_.clock : system_clock();
    InputRhythm rhythm(POLL_SECONDS, PTT_IDLE_SECONDS, PTT_LIVELY_SECONDS);
    for (;;) {
        if (rhythm.wait(stop_, clock.monotonic(), !real)) break;
        try {
            const double now = clock.monotonic();
            // A true answer from tick marks the input as lively at the time the tick began; false
            // leaves the rhythm to settle.
            if (tick(now)) rhythm.lively(now);
        } catch (...) {
            log_line("Push-to-talk watch failed: " + text_of(std::current_exception()));
            // One second's pause keeps a fault that repeats on every poll from flooding the log,
            // and a stop during the pause still ends the loop.
            if (stop_.wait(1.0)) break;
        }
    }
}

std::shared_ptr<OneShot> PCVoice::start_timer(double seconds, std::function<void()> fire) {
    if (options_.timer) return options_.timer(seconds, std::move(fire));
    return std::make_shared<ThreadShot>(seconds, std::move(fire));
}

// One pass of the watch; the answer says whether anything is going on that deserves close polling.
// The order matters: a capture shuts out the rest, and the Deck's press is handled before the keys
// are fed, so a recording dropped for it is already over when a release is seen.
bool PCVoice::tick(double now) {
    const PttPlatform& platform = options_.platform;

    // 1. a capture takes everything and nothing else is looked at meanwhile
    std::shared_ptr<ComboRecorder> capture;
    {
        std::lock_guard lock(lock_);
        // The copy keeps the recorder alive while feed runs outside the lock, even if the choice
        // is cancelled meanwhile.
        capture = recorder;
    }
    if (capture) {
        const KeySet keys = fold_keys(platform.all_held_keys ? platform.all_held_keys() : all_held_keys());
        const PadBits pad = platform.gamepad_state ? platform.gamepad_state() : gamepad_state();
        if (auto result = capture->feed(now, keys, pad)) {
            std::lock_guard lock(lock_);
            // A cancel or a new choice may have changed the recorder during feed; the result of
            // the old one is then thrown away.
            if (recorder == capture) {
                recorder.reset();
                recorded = *result;
            }
        }
        return true;
    }

    // 2. the Deck's press
    bool lively = recording.load();
    if (deck_press.is_set()) {
        // Cleared before acting on it, so a Deck press that arrives during the drop is seen by the
        // next tick.
        deck_press.clear();
        _drop_same_press(now);
        lively = true;
    }

    // 3. the push-to-talk object
    std::shared_ptr<DualPushToTalk> ptt;
    KeySet codes;
    PadBits mask = 0;
    bool caps_part = false;
    {
        // All four are read in one hold of the lock, so the keys asked for below belong to the
        // object they are fed to.
        std::lock_guard lock(lock_);
        ptt = ptt_;
        codes = ptt_keys_;
        mask = ptt_pad_;
        caps_part = ptt_has_caps_;
    }
    if (!ptt || ptt->empty()) return lively;

    // 4. only the combination's own codes, and the controllers only for a button mask
    KeySet keys;
    if (!codes.empty()) {
        const std::vector<KeyCode> asked(codes.begin(), codes.end());
        keys = fold_keys(platform.held_keys ? platform.held_keys(asked) : held_keys(asked));
    }
    // Without buttons in the combination the controllers aren't read at all, and pad stays 0.
    const PadBits pad = mask ? (platform.gamepad_state ? platform.gamepad_state() : gamepad_state()) : 0;

    // 5. the restore tap must not read as a new press
    if (now < caps_echo_until.load()) keys.erase(CAPS_LOCK);
    lively = lively || !keys.empty() || pad != 0;

    // 6.
    const auto answer = ptt->feed(now, keys, pad);

    // 7. before the stop is handled, also for an ignored press
    if (answer == "stop" && ptt->source() == KEYBOARD && caps_part) restore_caps_lock(now);

    if (answer == "start") {
        // An ignored press leaves press_ignored set until its own release, which is swallowed
        // below, so _on_release never runs for a press that started nothing.
        if (editing.load()) {
            log_line("Push-to-talk ignored: a combination is being chosen");
            press_ignored = true;
            return true;
        }
        if (!playing_here()) {
            log_line("Push-to-talk ignored: WoW isn't the active window");
            press_ignored = true;
            return true;
        }
        press_ignored = false;
        last_source.set(std::string(ptt->source().value_or(KEYBOARD)));
        last_used.set("pc");
        _on_press(now);
    } else if (answer == "stop") {
        // The exchange reads and clears the flag in one step: one ignored press swallows one
        // release, and the next turn is handled normally.
        if (press_ignored.exchange(false)) return true;
        // Runs within this tick, so keys aren't read again until stop_recording has returned.
        _on_release();
    } else if (recording.load()) {
        _warn_near_limit();
    }
    return lively || ptt->down() || answer.has_value() || now < caps_echo_until.load();
}

void PCVoice::restore_caps_lock(double now) {
    // A deadline on the tick's clock. Until it passes, tick takes CAPS_LOCK out of the keys it
    // read and answers true, so the watch stays lively through the echo.
    caps_echo_until = now + CAPS_ECHO_SECONDS;
    try {
        const PttPlatform& platform = options_.platform;
        if (platform.tap_caps_lock) {
            (void)platform.tap_caps_lock();
        } else if (auto* desktop = windows_desktop(server_)) {
            (void)desktop->tap_caps_lock();
        }
    } catch (...) {
        log_line("Putting Caps Lock back failed: " + text_of(std::current_exception()));
    }
}

bool PCVoice::playing_here() {
    std::optional<long long> front;
    if (options_.platform.foreground_pid)
        front = options_.platform.foreground_pid();
    else if (auto* desktop = windows_desktop(server_))
        front = desktop->foreground_pid();
    // When the front process can't be told, it counts as not playing and the press is ignored.
    if (!front) return false;
    // Our own window in front counts as playing too, so push-to-talk also works from there.
    if (*front == options_.platform.own_pid.value_or(this_process_id())) return true;
    const auto wow = server_.wow();
    return wow && wow->pid == *front;
}

bool PCVoice::deck_connected() const { return server_.connection() != nullptr; }

bool PCVoice::deck_ptt_busy() const { return server_.deck_ptt_busy(); }

// Each early return leaves recording as it was. After a refused press it is normally false, so the
// release that follows finds nothing to stop in _on_release.
void PCVoice::_on_press(double now) {
    auto pop_up = [this](const std::string& title, const std::string& body) {
        if (notify_) notify_(title, body);
    };
    log_line("Push-to-talk pressed");
    if (!enabled()) {
        log_line("Push-to-talk ignored: voice on this PC is off");
        return;
    }
    if (deck_ptt_busy()) {
        log_line("Push-to-talk ignored: the Steam Deck's push-to-talk is held");
        return;
    }
    const auto e = engine();
    if (!e) {
        log_line("Push-to-talk ignored: voice is still starting");
        // This press isn't kept for later: once the engine is up, the player has to press again.
        ensure_engine();
        pop_up("Nimbrel", "Voice is still starting. Try again in a moment.");
        return;
    }
    // One of the two models is enough: with the chosen one missing but Fast installed, the
    // recording goes ahead.
    if (!is_installed(FAST_MODEL) && !is_installed(model_id())) {
        pop_up("Nimbrel", "Download a speech model in the Nimbrel window first.");
        return;
    }
    near_limit_warned = false;
    try {
        e->start_recording();
    } catch (...) {
        pop_up("Microphone problem", "Recording didn't start: " + text_of(std::current_exception()));
        return;
    }
    // false when the engine refused, as while the privacy screen is unfinished
    recording = e->is_recording.load();
    // This is the time of the tick that saw the press, not of the recording's actual start;
    // _drop_same_press measures from it.
    recording_since = now;
}

// Ends the turn on the watch's thread: stops the engine with the slow-speech timer running beside
// it, then calls the timer off. The exchange clears recording as it reads it, so a turn already
// dropped for the Deck isn't stopped a second time.
void PCVoice::_on_release() {
    if (!recording.exchange(false)) return;
    const auto e = engine();
    // the cut-off guard may have stopped it and run the turn on its own thread
    if (!e || !e->is_recording.load()) return;
    busy = true;
    // The timer holds its own reference to the engine, and errors are caught inside because
    // nothing in ThreadShot would catch them on its thread.
    auto timer = start_timer(SLOW_SECONDS, [this, e] {
        try {
            _maybe_slow_toast(e);
        } catch (const std::exception& ex) {
            log_line(std::string("Slow-speech check failed: ") + ex.what());
        }
    });
    try {
        e->stop_recording();
    } catch (...) {
        // Nothing may escape from here, not even a failing pop-up, or the timer wouldn't be
        // cancelled and busy would stay true.
        const std::string why = text_of(std::current_exception());
        try {
            if (notify_) notify_("Nimbrel", "That message didn't go through: " + why);
        } catch (...) {
        }
    }
    if (timer) timer->cancel();
    busy = false;
    // Added only after the timer is called off, so a model's first turn still counts as not warmed
    // in _maybe_slow_toast and isn't reported as slow.
    if (const auto used = e->pc_model_in_use()) warmed_models.with([&](auto& s) { s.insert(*used); });
}

// When the Deck takes a press, a recording begun here at most SAME_PRESS_SECONDS earlier is
// treated as that same press and dropped; an older one goes on. Clearing recording first makes the
// later key release a no-op in _on_release.
void PCVoice::_drop_same_press(double now) {
    if (!recording.load() || now - recording_since.load() > SAME_PRESS_SECONDS) return;
    recording = false;
    log_line("Push-to-talk dropped: the Steam Deck's push-to-talk took this press");
    const auto e = engine();
    if (!e || !e->is_recording.load()) return;
    try {
        e->stop_recording(false);
    } catch (...) {
        log_line("Stopping the dropped recording failed: " + text_of(std::current_exception()));
    }
}

void PCVoice::_warn_near_limit() {
    if (near_limit_warned.load()) return;
    const auto e = engine();
    if (!e) return;
    double left = 0.0;
    try {
        // An error here only skips the warning for this tick; the next one asks again.
        left = e->record_limit_remaining();
    } catch (...) {
        return;
    }
    // Zero or less gives no warning, since there is no time left to wrap up in.
    if (left > 0.0 && left <= RECORD_WARNING_SECONDS) {
        // Set before the pop-up, so a pop-up that throws isn't tried again on every tick of this
        // recording.
        near_limit_warned = true;
        if (notify_) notify_("WRAP IT UP!", "Recording ending in 3, 2, 1...");
    }
}

// Called by the timer SLOW_SECONDS after the release. It stays silent unless the engine is still
// transcribing with a warmed model other than Fast, and WoW is running.
void PCVoice::_maybe_slow_toast(const std::shared_ptr<PCVoiceChat>& engine) {
    if (!engine || !engine->pc_transcribing()) return;
    const auto used = engine->pc_model_in_use();
    if (!used || *used == FAST_MODEL) return;  // Fast is never reported, chosen or standing in
    if (!warmed_models.with([&](const auto& s) { return s.count(*used) > 0; })) return;  // its first turn
    const auto wow = server_.wow();
    if (!wow) return;
    // The start time goes with the process id, so a restarted game that happens to get the same id
    // still counts as a new run and can be warned about once more.
    const std::pair<long long, std::string> run{wow->pid, wow->started};
    if (slow_warned_run.get() == run) return;
    slow_warned_run.set(run);
    log_line("Slow speech: still working 2 s after the release (" + *used + ")");
    if (notify_) notify_(SLOW_TITLE, SLOW_BODY);
}

void PCVoice::start_recording_choice(std::optional<std::string> kind) {
    {
        std::lock_guard lock(lock_);
        recorder = std::make_shared<ComboRecorder>((options_.clock ? *options_.clock : system_clock()).monotonic(),
                                                   std::move(kind));
        // Cleared in the same hold that installs the new recorder, so a combination left from an
        // earlier choice can't be taken for this one's result.
        recorded.reset();
    }
    note_input_change();  // the watch takes the capture at once
    log_line("Choosing push-to-talk: push-to-talk paused until the window closes");
}

void PCVoice::cancel_recording_choice() {
    bool had = false;
    {
        std::lock_guard lock(lock_);
        // Remembered so that the end is logged only if a capture was still waiting; one that
        // finished has already been reset by tick. A finished result in recorded is left alone.
        had = recorder != nullptr;
        recorder.reset();
    }
    if (had) log_line("Choosing push-to-talk ended");
}

}  // namespace nim
