// The Deck's microphone (the sound server's shared input, and whether it is a Bluetooth
// headset's) and the reminders to finish the privacy screen while WoW runs.
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "wow_voice_chat_deck.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace nim {

namespace {

// The reentrant lookup keeps the strings of the entry in the local buffer, so only the number is
// taken out before the buffer goes. A failed lookup and a name that has no account both give none;
// for the latter the call succeeds but leaves found null.
std::optional<unsigned> user_database_uid(const std::string& name) {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return static_cast<unsigned>(found->pw_uid);
}

// Tries the folders of PATH in order and gives the first candidate this process may execute. With
// "/usr/bin:/bin" (13 characters) the first entry ends at 8, the second runs from 9 to 13, and
// start becomes 14, which ends the loop. Empty entries are skipped.
std::optional<std::string> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

Environment audio_environment(unsigned uid) {
    const std::string run = "/run/user/" + std::to_string(uid);
    return {{"XDG_RUNTIME_DIR", run}, {"PULSE_SERVER", "unix:" + run + "/pulse/native"}};
}

void set_audio_environment_once(const std::function<std::optional<unsigned>(const std::string&)>& uid_of) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::optional<unsigned> uid;
        try {
            uid = uid_of ? uid_of("deck") : user_database_uid("deck");
        } catch (const std::exception&) {
            // An exception leaving call_once would keep the flag unset, and a later call would
            // then change the environment after all. Caught here, it leads to user id 1000
            // instead.
            uid.reset();
        }
        for (const auto& [name, value] : audio_environment(uid.value_or(1000))) ::setenv(name.c_str(), value.c_str(), 1);
    });
}

bool default_source_is_bluetooth(const ProcessRunner& runner) {
    try {
        ProcessResult r;
        if (runner) {
            r = runner(ProcessOptions{{"pactl", "get-default-source"}, std::nullopt, std::nullopt}, "",
                       PACTL_TIMEOUT_SECONDS);
        } else {
            // A given runner gets the bare program name, while this branch resolves the full path
            // first and answers false when there is none.
            const auto pactl = find_on_path("pactl");
            if (!pactl) return false;
            r = run_process(ProcessOptions{{*pactl, "get-default-source"}, std::nullopt, std::nullopt}, "",
                            PACTL_TIMEOUT_SECONDS);
        }
        if (r.timed_out) return false;
        // Only the output counts, not the exit status: text with neither prefix means no headset.
        // Stripping and lowering take care of the line end and of the case.
        const std::string source = py_lower(py_strip(r.out));
        return starts_with(source, "bluez_input.") || starts_with(source, "bluez_source.");
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<AudioDevice> find_pipewire_input(const std::vector<AudioDevice>& devices) {
    for (const auto& d : devices)
        if (d.max_input_channels > 0 && py_lower(py_strip(d.name)) == "pipewire") return d;
    return std::nullopt;
}

std::optional<int> DeckVoiceChat::_get_pipewire_input_device() {
    std::vector<AudioDevice> list;
    if (audio) list = audio->devices();
    const auto device = find_pipewire_input(list);
    // Also reached when there is no audio library, since the list then stays empty. Callers must
    // expect the exception; there is no fallback to another input.
    if (!device) throw std::runtime_error(PIPEWIRE_NOT_FOUND);
    bool say = false;
    {
        std::lock_guard lock(mic_lock_);
        // The device is logged on the first call and again only when its index changes, so
        // repeated recordings don't fill the log.
        if (mic_logged_ != device->index) {
            mic_logged_ = device->index;
            say = true;
        }
    }
    if (say) log_line("Using PipeWire input device " + std::to_string(device->index) + ": " + device->name);
    return device->index;
}

bool DeckVoiceChat::_mic_is_bluetooth(std::optional<int> /*device*/) {
    const double now = clock().monotonic();
    {
        std::lock_guard lock(mic_lock_);
        // The device argument plays no part, because the question is put to the sound server about
        // its default input. An answer from a call at 100.0 serves until just before 110.0, and a
        // false caused by a failure is kept as long.
        if (bluetooth_ && now - bluetooth_->first < BLUETOOTH_ANSWER_SECONDS) return bluetooth_->second;
    }
    // pactl runs outside the lock: it may take its whole 2 s
    const bool answer = default_source_is_bluetooth(deck_.pactl_runner);
    std::lock_guard lock(mic_lock_);
    // The time is the one taken before pactl ran. Two threads that both found the answer stale may
    // both ask; the later one to finish is kept.
    bluetooth_ = std::make_pair(now, answer);
    return answer;
}

// ---- privacy reminders ----

bool DeckVoiceChat::_privacy_reminder_due(std::optional<double> now) {
    bool pending = false;
    try {
        pending = privacy_pending.call_or(false);
    } catch (const std::exception&) {
        // When the state can't be read, the privacy screen counts as unfinished, so the reminder
        // thread goes on instead of ending for good.
        pending = true;
    }
    if (!pending) return false;
    bool wow = false;
    if (auto service = learning()) {
        try {
            wow = service->wow_running().value_or(false);
        } catch (const std::exception&) {
            wow = false;
        }
    }
    // The result tells whether to keep polling, not whether a toast was shown: without WoW it
    // stays true and no toast appears.
    if (!wow) return true;
    const double t = now ? *now : clock().wall();
    if (t - last_reminder_at_.load() >= PRIVACY_REMINDER_SECONDS) {
        last_reminder_at_ = t;
        privacy_toast_at_ = t;
        _show_voice_toast("Finish setting up Nimbrel", "Open it in the Quick Access Menu", true);
    }
    return true;
}

void DeckVoiceChat::start_privacy_reminders() {
    std::lock_guard lock(reminder_lock_);
    if (stopping_ || reminder_running_) return;
    // the thread that ended is joined before the next one takes its place
    reminder_thread_ = NamedThread();
    // Set back so that the first toast falls due 30 s after the start: started at 1000, this holds
    // 430, and 1030 - 430 reaches the 600 s limit.
    last_reminder_at_ = clock().wall() - PRIVACY_REMINDER_SECONDS + PRIVACY_REMINDER_DELAY;
    // Set before the thread exists, because a thread that ends at once clears it, and setting it
    // afterwards would leave it true with nothing running.
    reminder_running_ = true;
    reminder_thread_ = NamedThread("privacy-reminder", [this](const StopEvent& stop) {
        while (!stop.is_set()) {
            bool again = false;
            try {
                again = _privacy_reminder_due();
            } catch (const std::exception& e) {
                log_line(std::string("Privacy reminder warning: ") + e.what());
                again = true;
            }
            if (!again) break;
            if (stop.wait(deck_.reminder_poll)) break;
        }
        // Lets a later start_privacy_reminders begin a new thread once this one has ended.
        reminder_running_ = false;
    });
}

bool DeckVoiceChat::privacy_reminders_running() const { return reminder_running_.load(); }

}  // namespace nim
