#pragma once
// The PC engine: the voice service for a player who plays WoW on this PC. The voice service
// decides what is sent; this class supplies its PC ends: where WoW runs and whether it is in
// front, keys and text through the link server's input operation (so the PC's own lines
// share the foreground rule and the input lock with a paired Deck's), the microphone, the
// pop-ups, the learning session, and which speech model transcribes on which device.
//
// Two phases, as the voice service: construct, then init().
#include "companion_core.hpp"
#include "nim_session.hpp"
#include "win_desktop.hpp"
#include "wow_voice_chat.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

// What the engine reads of the link server. The app passes the real server through
// link_server_ends; the speech self-test may pass a minimal one of its own.
class PcServerEnds {
public:
    virtual ~PcServerEnds() = default;
    virtual std::optional<pc_wow_record> wow() = 0;          // the running WoW, or none
    virtual std::optional<fs::path> chat_log_path() = 0;     // the chat log to follow, or none
    virtual Desktop& desktop() = 0;                          // its wow_in_front
    virtual input_result do_input(std::string_view kind, const std::string& value) = 0;
};
std::shared_ptr<PcServerEnds> link_server_ends(CompanionServer& server);

// Linux input-event numbering of the voice service's key events.
inline constexpr int PC_LINUX_BACKSPACE = 14;
// The letters that may follow left Ctrl, by key code.
extern const std::vector<std::pair<int, char>> PC_LINUX_LETTERS;
// Toast bodies that name the Deck, reworded for the PC (whole-body match).
extern const std::vector<std::pair<std::string, std::string>> PC_WORDING;

inline constexpr double BLUETOOTH_CACHE_SECONDS = 10.0;
inline constexpr double UPGRADE_SHUTDOWN_WAIT_SECONDS = 30.0;

// The named_key of a key_events sequence: "ENTER", or "CTRL+" and one of A C V X Y Z; none
// for anything else.
std::optional<named_key> key_name_for(const key_events& events);
// The pairs as Python writes a tuple of tuples: "((29, 1), (47, 1))", "((14, 1),)", "()".
std::string key_events_repr(const key_events& events);

struct PCVoiceChatOptions {
    std::shared_ptr<PcServerEnds> server;                          // required
    std::function<void(const std::string&, const std::string&)> notify;  // pop-up (title, body)
    Json preset = nullptr;                                         // the game preset
    std::string model_id = "base.en";                              // the chosen speech model
    std::function<std::optional<int>()> mic_index;                 // none answered: system default
    std::function<bool()> use_gpu;                                 // whether the card may be used
    std::optional<fs::path> models_root;                           // none: the default models folder
    std::optional<fs::path> config_dir;                            // none: the working folder
    std::function<bool()> mic_bluetooth;                           // none: never Bluetooth
    std::shared_ptr<const SpeechLibrary> speech_library;           // none: the engine's WhisperLibrary

    // The platform and collaborators; the defaults are the real ones.
    std::shared_ptr<AudioLibrary> audio;
    const Clock* clock = nullptr;
    std::function<bool()> gpu_pack_installed;                      // default: the pack in its default folder
    std::function<bool()> cuda_usable;                             // default: the speech library's count
    std::optional<fs::path> talk_speed_file;
    std::function<std::shared_ptr<VoiceLearning>()> learning_factory;
    double upgrade_shutdown_wait_seconds = UPGRADE_SHUTDOWN_WAIT_SECONDS;
};

// The model that transcribes, its id and the device of the last device choice: replaced
// whole, so a reader never sees one of them without the others.
struct PcModelInUse {
    std::shared_ptr<SpeechModel> model;
    std::optional<std::string> id;
    std::string device = "cpu";
};

class PCVoiceChat : public VuRUraruZari {
public:
    explicit PCVoiceChat(PCVoiceChatOptions options);
    ~PCVoiceChat() override;

    // The second phase: the voice service's own, then the learning session.
    void init();
    // Ends the upgrade threads (bounded), then the voice service's threads. Safe to call again.
    void shutdown();

    // ---- model choice ----
    bool _load_model() override;
    bool set_model_size(const std::string& model_id) override;
    void pc_reload();
    void pc_start_upgrade();
    std::optional<std::string> pc_filling_in() const;
    std::string local_model_name() override;
    std::string transcribe_audio(std::span<const std::int16_t> samples) override;
    std::string transcribe_audio(std::span<const float> samples) override;
    std::string transcribe_audio(const std::filesystem::path& wav_file) override;
    std::string _model_location(const std::string& model_id) override;
    std::pair<std::string, std::string> _whisper_device() override;

    // What the window reads, without waiting for a load.
    std::shared_ptr<const PcModelInUse> model_in_use() const { return in_use_.load(); }
    std::optional<std::string> pc_model_in_use() const { return model_in_use()->id; }
    std::string device_in_use() const { return model_in_use()->device; }
    std::optional<std::string> pc_upgrading() const;
    std::set<std::string> pc_failed_models() const;
    std::map<std::string, double> pc_load_seconds() const;
    bool pc_transcribing() const { return transcribing_.load() > 0; }
    bool pc_gpu_failed() const { return gpu_failed_.load(); }

    // ---- the PC ends of the voice service ----
    void _start_companion() override {}
    void _show_companion_message(const std::string& text) override;
    void _show_voice_toast(const std::string& title, const std::string& body, bool critical = false) override;
    void _start_companion_pairing() override;
    bool _unpair_companion() override;
    std::string wow_location() override;
    bool _hold_for_companion_pairing(const std::string&) override { return false; }
    void _maybe_hint_pc_app() override {}
    bool _wow_only_blocks() override;
    std::optional<int> _get_pipewire_input_device() override;
    bool _mic_is_bluetooth(std::optional<int> device) override;
    std::string _wow_client_folder() override;
    bool _wow_link_addon() override;
    bool _social_context_can_journal() override { return learning() != nullptr; }
    bool _companion_active() override { return false; }
    bool _streaming_to_pc() override { return false; }
    bool _send_voice_key(const std::string& key_action, LeveledLogger& logger) override;
    bool _send_text_via_moonlight(const std::string&, LeveledLogger&) override { return false; }
    bool _paste_deck_clipboard(LeveledLogger& logger) override;
    bool _send_voice_key_via_moonlight(const std::string&, LeveledLogger&) override { return false; }
    bool _keyboard_available(LeveledLogger&) override { return true; }
    bool _press_keys(const key_events& events, LeveledLogger& logger, std::string_view label) override;
    std::optional<std::string> _inject_text(const std::string& text, LeveledLogger& logger, double, double,
                                            double) override;
    bool _send_text_via_local_clipboard(const std::string&, LeveledLogger&, double) override { return false; }

    bool _wow_front();
    bool _pc_input(std::string_view kind, const std::string& value, LeveledLogger& logger, std::string_view label);
    // The PC's WoW run for the learning service; none without WoW.
    std::optional<wow_session_record> _pc_session();

private:
    struct LoadPlan;
    struct Loaded {
        std::shared_ptr<SpeechModel> model;
        std::string device;
    };
    // What the upgrade threads share with the engine. A thread still loading when the engine
    // goes is left to finish on its own: it then touches only this block.
    struct UpgradeShared {
        std::mutex mutex;  // held while a thread touches the engine
        bool alive = true;
        PCVoiceChat* engine = nullptr;
        std::mutex big_load;  // one big model load at a time
        std::condition_variable done_cv;  // a thread ended (signalled under mutex)
        std::atomic<int> running{0};      // started and not ended
    };

    bool fill_in_possible();
    bool load_now(const std::string& id);  // under the switch lock
    Loaded new_model(const std::string& id, bool cpu_retry);
    LoadPlan plan_load(const std::string& id);
    void finish_load(const std::string& id, const LoadPlan& plan, const std::string& device);
    static std::shared_ptr<SpeechModel> build(const std::shared_ptr<const SpeechLibrary>& library,
                                              const LoadPlan& plan, const std::string& device,
                                              const std::string& compute_type);
    static void upgrade_body(const std::shared_ptr<UpgradeShared>& shared,
                             std::shared_ptr<const SpeechLibrary> library, const std::string& id);
    std::optional<LoadPlan> upgrade_begin(const std::string& id);
    void upgrade_end(const std::string& id, const LoadPlan& plan, const std::shared_ptr<SpeechModel>& built,
                     const std::string& error);
    void set_in_use(std::shared_ptr<SpeechModel> m, std::optional<std::string> id, std::optional<std::string> device);
    void set_device(const std::string& device);
    bool chosen_failed(const std::string& id) const;
    std::string transcribing(const std::function<std::string()>& body);
    void stop_upgrades();

    static VoiceOptions voice_options(const PCVoiceChatOptions& o);
    bool in_front(const std::optional<pc_wow_record>& w);

    PCVoiceChatOptions pc_;

    std::atomic<std::shared_ptr<const PcModelInUse>> in_use_{std::make_shared<const PcModelInUse>()};
    std::mutex in_use_write_;  // one writer at a time of in_use_ (and the base's model)
    std::atomic<bool> gpu_failed_{false};
    mutable std::mutex facts_mutex_;  // the bookkeeping the window reads
    std::optional<std::string> upgrading_;
    std::set<std::string> failed_;
    std::map<std::string, double> load_seconds_;
    std::recursive_mutex _pc_switch_lock;  // the choice, the loaded model and the bookkeeping
    std::atomic<int> transcribing_{0};

    struct BluetoothAnswer {
        double at = 0.0;
        bool answer = false;
        std::optional<int> device;
    };
    std::atomic<std::shared_ptr<const BluetoothAnswer>> bluetooth_cache_;

    std::shared_ptr<UpgradeShared> upgrades_shared_ = std::make_shared<UpgradeShared>();
    std::mutex upgrades_mutex_;
    std::vector<NamedThread> upgrades_;
    bool upgrades_closed_ = false;  // under upgrades_mutex_: shutdown started
    std::atomic<bool> pc_shut_down_{false};

    // The learning service's worker asks for the PC's WoW run through this and may still be
    // starting when the engine shuts down (its close waits only so long): the engine is let go
    // here first, after any call in progress.
    struct SessionSource {
        std::mutex mutex;
        PCVoiceChat* engine = nullptr;
    };
    std::shared_ptr<SessionSource> session_source_ = std::make_shared<SessionSource>();
};

}  // namespace nim
