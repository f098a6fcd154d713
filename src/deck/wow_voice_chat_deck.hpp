#pragma once
// The voice service on the Deck: its link client to the PC app and the hooks around it
// (push-to-talk hand-off, pairing by voice, a line held while an automatic pairing waits,
// the PC-app hint, the "only type into WoW" block, the panel's PC page), the Deck's
// microphone and Bluetooth test, the privacy reminders, and the delivery paths of the Deck.
#include "nim_companion.hpp"
#include "nim_delivery_deck.hpp"
#include "nim_paths.hpp"
#include "nim_process.hpp"
#include "nim_settings_sync.hpp"
#include "social_voice_hooks.hpp"
#include "wow_voice_chat.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nim {

inline constexpr double COMPANION_HELD_MESSAGE_SECONDS = 130.0;  // a held line older than this is dropped
inline constexpr double PC_HINT_TOAST_SECONDS = 600.0;           // least time between two hint toasts
inline constexpr double LOCAL_WOW_CACHE_SECONDS = 5.0;           // wow_location's own test without a client
inline constexpr double PRIVACY_REMINDER_SECONDS = 600.0;        // at most one reminder per 600 s
inline constexpr double PRIVACY_REMINDER_POLL = 15.0;            // the reminder thread's pause
inline constexpr double PRIVACY_REMINDER_DELAY = 30.0;           // the first reminder after the start
inline constexpr double BLUETOOTH_ANSWER_SECONDS = 10.0;
inline constexpr double PACTL_TIMEOUT_SECONDS = 2.0;
inline constexpr const char* PIPEWIRE_NOT_FOUND = "PipeWire input device not found";

// Runs a program as nim_process's run_process does.
using ProcessRunner =
    std::function<ProcessResult(const ProcessOptions& options, std::string_view input, double timeout_seconds)>;

// Where the sound server of the account is reached: ("XDG_RUNTIME_DIR", ...) and
// ("PULSE_SERVER", ...) for that user id.
Environment audio_environment(unsigned uid);
// Sets both for the deck account (user id 1000 when there is no such account), once per
// process: the first call wins, so it must come before any thread reads the environment.
void set_audio_environment_once(const std::function<std::optional<unsigned>(const std::string&)>& uid_of = {});

// Whether the sound server's default input is a Bluetooth headset's ("pactl
// get-default-source"; missing, slow or failing: false). runner none: pactl found on PATH
// and run with a 2 s limit.
bool default_source_is_bluetooth(const ProcessRunner& runner = {});

// The device list's first "pipewire" device (name trimmed, any case) with inputs.
std::optional<AudioDevice> find_pipewire_input(const std::vector<AudioDevice>& devices);

// The learning service on the Deck: the voice service's hooks answered by a
// SocialContextManager over the settings folder in force.
using DeckLearning = SocialVoiceHooks<VoiceLearning, social_intent>;
// tune: tests change the manager's options.
std::function<std::shared_ptr<VoiceLearning>()> deck_learning_factory(
    std::function<void(SocialContextOptions&)> tune = {});

// The Deck's settings folders (".config/nimbrel" in DECK_HOME, with the older
// ".config/quorvel") made the process's settings folders. The Deck program calls it first,
// before anything reads a setting; answers what it set.
ConfigFolders apply_deck_config_folders();

struct DeckVoiceOptions {
    VoiceOptions voice;  // no learning_factory: deck_learning_factory()
    // The link client's folder; none: the settings folder in force, with its older folder
    // (on the Deck, DECK_HOME's ".config/nimbrel" once apply_deck_config_folders ran).
    std::optional<std::filesystem::path> companion_dir;
    // Set when the link client can't be had on this system: why (logged at start).
    std::optional<std::string> companion_unavailable;
    // The link client's network and times beyond the product's (tests stay on 127.0.0.1).
    std::function<void(CompanionClientOptions&)> tune_client;
    // Whether WoW runs on the Deck itself; none: a scan of the processes.
    std::function<bool()> find_local_wow;
    DeckDeliveryOptions delivery;
    ProcessRunner pactl_runner;  // none: pactl on PATH
    double reminder_poll = PRIVACY_REMINDER_POLL;  // tests shorten the reminder thread's pause
    // The deck account's user id; none: the user database.
    std::function<std::optional<unsigned>(const std::string&)> uid_of;
};

class DeckVoiceChat : public VuRUraruZari {
public:
    explicit DeckVoiceChat(DeckVoiceOptions options = {});
    ~DeckVoiceChat() override;

    // ---- the Deck's hooks, in the service's order ----
    void _start_companion() override;
    void _tell_pc_ptt(bool held) override;
    void _show_companion_message(const std::string& text) override;
    void _start_companion_pairing() override;
    bool _unpair_companion() override;
    std::string wow_location() override;
    bool _hold_for_companion_pairing(const std::string& text) override;
    void _maybe_hint_pc_app(CompanionClient& client);
    void _maybe_hint_pc_app() override;  // the silent-microphone notice's
    bool _wow_only_blocks() override;
    void _on_companion_pair_result(bool paired);
    void _register_remote_session() override;
    std::optional<Json> _paired_pc_wow() override;

    // ---- the panel's PC page ----
    bool set_companion_enabled(bool on);
    std::string update_companion_pc();  // "sent", "not_connected" or "unavailable"
    Json companion_status();
    void pc_hint_seen();

    // The Deck's side of the settings sync; the link client is given it too, also when it
    // exists already.
    void set_settings_sync(std::shared_ptr<SettingsSync> sync);
    std::shared_ptr<SettingsSync> settings_sync() const;

    // ---- microphone ----
    std::optional<int> _get_pipewire_input_device() override;
    bool _mic_is_bluetooth(std::optional<int> device) override;

    // ---- privacy reminders ----
    void start_privacy_reminders();
    bool _privacy_reminder_due(std::optional<double> now = std::nullopt);
    bool privacy_reminders_running() const;

    // ---- read-outs ----
    CompanionClient* companion() const { return client_.load(); }
    bool pc_hint() const { return pc_hint_.load(); }
    double pc_hint_toast_at() const { return pc_hint_toast_at_.load(); }
    DeckDelivery& delivery() { return delivery_; }

    // ---- the delivery paths ----
    bool _companion_active() override { return delivery_._companion_active(); }
    bool _streaming_to_pc() override { return delivery_._streaming_to_pc(); }
    bool _send_text_via_companion(const std::string& text, LeveledLogger& logger) override {
        return delivery_._send_text_via_companion(text, logger);
    }
    bool _send_voice_key(const std::string& key_action, LeveledLogger& logger) override {
        return delivery_._send_voice_key(key_action, logger);
    }
    bool _send_text_via_moonlight(const std::string& text, LeveledLogger& logger) override {
        return delivery_._send_text_via_moonlight(text, logger);
    }
    std::optional<std::string> _read_deck_clipboard_text(LeveledLogger& logger) override {
        return delivery_._read_deck_clipboard_text(logger);
    }
    bool _paste_deck_clipboard(LeveledLogger& logger) override { return delivery_._paste_deck_clipboard(logger); }
    bool _send_voice_key_via_moonlight(const std::string& key_action, LeveledLogger& logger) override {
        return delivery_._send_voice_key_via_moonlight(key_action, logger);
    }
    std::pair<bool, std::optional<std::string>> _press_key_via_companion(const std::string& key) override {
        return delivery_._press_key_via_companion(key);
    }
    bool _keyboard_available(LeveledLogger& logger) override { return delivery_._keyboard_available(logger); }
    bool _press_keys(const key_events& events, LeveledLogger& logger, std::string_view label) override {
        return delivery_._press_keys(events, logger, label);
    }
    std::optional<std::string> _inject_text(const std::string& text, LeveledLogger& logger, double a, double b,
                                            double c) override {
        return delivery_._inject_text(text, logger, a, b, c);
    }
    bool _send_text_via_local_clipboard(const std::string& text, LeveledLogger& logger, double wait) override {
        return delivery_._send_text_via_local_clipboard(text, logger, wait);
    }

protected:
    void _stop_platform() override;

private:
    bool local_wow();
    bool stream_socket_present();
    std::optional<CompanionSync> sync_for_client() const;

    DeckVoiceOptions deck_;
    DeckDelivery delivery_;
    // Made once, on the first WoW preset, and kept to the end; the threads read client_.
    std::unique_ptr<CompanionClient> companion_;
    std::atomic<CompanionClient*> client_{nullptr};
    std::mutex companion_make_lock_;  // one _start_companion at a time
    // What the learning service's session look-ups reach; none once the service stops.
    struct SessionSource {
        std::mutex mutex;
        CompanionClient* client = nullptr;
    };
    std::shared_ptr<SessionSource> session_source_ = std::make_shared<SessionSource>();

    std::mutex companion_lock_;  // the held lines
    std::vector<std::pair<std::string, double>> held_;  // (line, monotonic time)
    std::atomic<bool> pc_hint_{false};
    std::atomic<bool> pc_hint_seen_{false};
    std::atomic<bool> sending_first_{false};
    std::mutex local_wow_lock_;
    bool local_wow_answer_ = false;
    std::optional<double> local_wow_at_;  // monotonic; none: never tested

    mutable std::mutex sync_lock_;
    std::shared_ptr<SettingsSync> settings_sync_;

    // microphone
    std::mutex mic_lock_;
    std::optional<int> mic_logged_;
    std::optional<std::pair<double, bool>> bluetooth_;  // (monotonic time, answer)

    // privacy reminders
    mutable std::mutex reminder_lock_;
    NamedThread reminder_thread_;
    std::atomic<bool> reminder_running_{false};
    std::atomic<double> last_reminder_at_{0.0};
    std::atomic<bool> stopping_{false};
};

}  // namespace nim
