#pragma once
// The one owner of voice on this PC: the voice settings in companion.json (validated at
// every read, pushed to the engine on every change), the PC engine built on the owner's job
// thread the first time voice is wanted and kept for the run, the jobs that load, switch
// and reload its model one at a time, the bug-report hooks, the push-to-talk combination
// and its texts, and the microphone questions.
#include "companion_core.hpp"
#include "companion_settings.hpp"
#include "companion_sync.hpp"
#include "nim_clock.hpp"
#include "nim_thread.hpp"
#include "pc_engine.hpp"
#include "pc_mics.hpp"
#include "pc_models.hpp"
#include "pc_ptt.hpp"
#include "win_desktop.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nim {

using Notify = std::function<void(const std::string& title, const std::string& body)>;

extern const std::vector<std::string> TALK_SPEEDS;
extern const std::vector<int> REMEMBER_MINUTES;
extern const std::vector<std::string> ITEM_BRACKET_MODES;
extern const std::vector<std::string> VOCAB_FIX_LEVELS;
inline constexpr const char* DEFAULT_VOCAB_FIX_LEVEL = "balanced";
// The stored settings a PC bug report carries as they are stored.
extern const std::vector<std::string> REPORT_SETTINGS;
// The chat-setting groups, in the order a full push sends them.
extern const std::vector<std::string> CHAT_SETTING_GROUPS;

// The push-to-talk watch's reads of the Windows layer; each empty one is the real call.
struct PttPlatform {
    std::function<KeySet(const std::vector<KeyCode>& codes)> held_keys;  // asked in ascending order
    std::function<KeySet()> all_held_keys;
    std::function<PadBits()> gamepad_state;
    std::function<std::optional<long long>()> foreground_pid;  // none: the server's WindowsDesktop
    std::function<input_result()> tap_caps_lock;               // none: the server's WindowsDesktop
    std::optional<long long> own_pid;                          // none: this process
};

// A one-shot timer that can be called off; the slow-speech check runs on one.
class OneShot {
public:
    virtual ~OneShot() = default;
    virtual void cancel() = 0;
};
using TimerFactory = std::function<std::shared_ptr<OneShot>(double seconds, std::function<void()> fire)>;

// The running download queue. Published whole: a page reads one snapshot without the
// owner's lock, and every change publishes a new one.
struct download_record {
    std::string what;                     // the item downloading now
    long long done = 0;                   // bytes of the current item, as its download reports them
    long long total = 0;
    std::optional<std::string> error;     // the failure sentence of the last failed item of this run
    std::shared_ptr<StopEvent> cancel;    // set by Cancel: ends the whole run
    int step = 1;                         // position of `what` in `queue`, from 1
    int steps = 0;                        // length of `queue`
    std::vector<std::string> queue;       // every item of the run, finished ones included
    std::set<std::string> select;         // models chosen when they arrive
};

inline constexpr double POLL_SECONDS = 0.01;
// Where the display tells of each press: the watch's wait while nothing of the combination
// is held, and how long it keeps its 10 ms rhythm after the last thing held.
inline constexpr double PTT_IDLE_SECONDS = 1.0;
inline constexpr double PTT_LIVELY_SECONDS = 1.0;
inline constexpr KeyCode CAPS_LOCK = 20;
inline constexpr double CAPS_ECHO_SECONDS = 0.3;
inline constexpr double RECORD_WARNING_SECONDS = 3.0;
inline constexpr double SLOW_SECONDS = 2.0;
inline constexpr double SAME_PRESS_SECONDS = 1.5;
inline constexpr const char* SLOW_TITLE = "Speech is slow on this PC";
inline constexpr const char* SLOW_BODY = "Choose a faster model in Nimbrel's settings.";

// "Graphics card pack" for "gpu", else the model's label.
std::string download_label(const std::string& item);

// What the app takes from the platform and tests replace.
struct PCVoiceOptions {
    KeyNamer key_name;                           // the keyboard layout's key names; none: the default names
    std::shared_ptr<Microphones> microphones;    // none: PortAudio and the registry
    std::shared_ptr<const SpeechLibrary> speech_library;  // none: the engine's own
    std::function<void(PCVoiceChatOptions&)> tune_engine;  // tests adjust the engine's options
    PttPlatform platform;
    TimerFactory timer;             // none: a timer thread of its own
    const Clock* clock = nullptr;   // the watch's monotonic time; none: the system clock
    bool watch = true;              // false: no watch thread, the caller ticks
    ModelDownload model_download;   // where models come from
    GpuDownload gpu_download;       // where the graphics card pack comes from
    // Whether speech can run on a graphics card; none: the speech library's count
    // (cuda_usable). Without a usable card the pack is never queued.
    std::function<bool()> card_usable;
};

struct RememberChannelRow {
    std::string key;
    std::string label;
    bool on = false;
    bool operator==(const RememberChannelRow&) const = default;
};

class PCVoice {
public:
    PCVoice(Settings& settings, CompanionServer& server, Notify notify, PCVoiceOptions options = {});
    virtual ~PCVoice();
    PCVoice(const PCVoice&) = delete;
    PCVoice& operator=(const PCVoice&) = delete;

    void start();
    // Stops the jobs and the engine; the learning service closes its worker and database
    // (within 2 s; a second stop is harmless).
    void stop();
    // The Names in messages settings for the settings sync: the running learning service's,
    // or, while there is none, message_names.json of the settings folder read afresh.
    MessageNamesProvider message_names_provider();
    void ensure_engine();

    // ---- settings readings ----
    bool enabled() const;
    Combo keyboard_combo() const;
    Combo controller_combo() const;
    Combo combo() const;
    bool ptt_set() const;
    std::string model_id() const;
    bool use_gpu() const { return true; }
    bool fast_installed() const;
    bool needs_setup() const { return !fast_installed(); }
    std::string talk_speed() const;
    int remember_channel_minutes() const;
    std::vector<std::string> remember_channels() const;
    std::string vocab_fix_level() const;
    std::vector<std::string> emote_words() const;
    bool emote_words_on() const;
    std::vector<std::string> active_emote_words() const;
    std::string item_brackets() const;
    bool preroll() const;

    // ---- setters ----
    void set_enabled(bool on);
    void set_combo(const Combo& combo, std::optional<std::string> kind = std::nullopt);
    void clear_combo(const std::string& kind);
    void set_model(const std::string& model_id);
    void set_talk_speed(const std::string& speed);
    void set_remember_minutes(int minutes);
    void set_remember_channels(const std::vector<std::string>& channels);
    void set_remember_channel(const std::string& key, bool on);
    std::vector<RememberChannelRow> remember_channel_list() const;
    void set_vocab_fix_level(const std::string& level);
    std::vector<std::string> set_emote_words(const std::vector<std::string>& words);
    std::vector<std::string> set_emote_words_on(bool on);
    std::string set_item_brackets(const std::string& mode);
    void set_preroll(bool on);

    // Pushes one group, or every group, to the engine (none: nothing).
    void _apply_chat_settings(PCVoiceChat* engine, std::optional<std::string> which = std::nullopt);
    Json _report_settings() const;

    // ---- engine ----
    std::shared_ptr<PCVoiceChat> engine() const;
    std::optional<std::string> engine_error() const;
    bool engine_loading() const;
    void _reload_engine_model();
    // Queues a job for the job thread (the download queue's switches come through here).
    void queue_job(std::function<void()> job);

    // ---- downloads ----
    // Adds items to the running queue or starts a new run; select: choose each model on arrival.
    bool download_queue(const std::vector<std::string>& items, bool select = false);
    bool download_model(const std::string& model_id);
    // First setup: the ticked models, the pack choice and the PC's description (none: this PC).
    void setup(const std::vector<std::string>& extra_models, bool gpu_pack, std::optional<PcInfo> pc = std::nullopt);
    bool resume_download();
    void cancel_download();
    // Why the model can't be removed, or none after removing it.
    std::optional<std::string> remove_model(const std::string& model_id);
    // The running queue, or none; read without the lock.
    std::shared_ptr<const download_record> download() const { return download_.get(); }

    // ---- push-to-talk watch ----
    // One step of the watch at monotonic time now; true while the next step must come at
    // the full rhythm (a part held, a turn or a capture running).
    bool tick(double now);
    void start_recording_choice(std::optional<std::string> kind = std::nullopt);
    void cancel_recording_choice();
    // WoW or this app is the foreground window.
    bool playing_here();
    bool deck_connected() const;
    bool deck_ptt_busy() const;
    void _maybe_slow_toast(const std::shared_ptr<PCVoiceChat>& engine);

    // ---- microphones ----
    std::string mic() const;
    void set_mic(const std::string& name);
    bool mic_in_use();
    bool preroll_holds_mic();
    bool free_mic_for_refresh();
    // The rescan the window asks for: refused while the microphone records.
    bool refresh_devices();
    Microphones& microphones() { return *mics_; }

    // ---- combination texts ----
    std::string combo_text(const Combo& combo) const;
    std::string combo_text() const;
    std::string hold_text() const;

    // ---- what the pages and the push-to-talk watch read ----
    std::atomic<bool> wow_needs_rights{false};
    std::atomic<bool> recording{false};
    std::atomic<bool> busy{false};
    std::atomic<bool> editing{false};
    Guarded<std::optional<std::string>> last_used;
    Guarded<std::optional<std::string>> last_source;
    Guarded<std::optional<std::string>> last_download_error;
    StopEvent deck_press;  // the Deck's button went down

    // Under the lock: the recorder fields and the push-to-talk object.
    std::recursive_mutex& lock() const { return lock_; }
    std::shared_ptr<const DualPushToTalk> push_to_talk() const;
    std::shared_ptr<ComboRecorder> recorder;  // under lock()
    std::optional<Combo> recorded;            // under lock()

protected:
    // The engine build; tests may count it.
    virtual std::shared_ptr<PCVoiceChat> _make_engine();

private:
    void _deck_ptt(bool held);
    void _migrate_ptt();
    void rebuild_push_to_talk();
    void _load_engine();
    void _switch_model(const std::shared_ptr<PCVoiceChat>& engine, const std::string& id);
    void _preload(const std::shared_ptr<PCVoiceChat>& engine);
    void _setup_reports(PCVoiceChat& engine);
    void push_group(const std::string& group);
    void job_loop();
    void clear_warmed();

    // push-to-talk watch (pc_voice_ptt.cpp)
    void ptt_loop();
    void restore_caps_lock(double now);
    void _on_press(double now);
    void _on_release();
    void _drop_same_press(double now);
    void _warn_near_limit();
    std::shared_ptr<OneShot> start_timer(double seconds, std::function<void()> fire);

    // download queue (pc_voice_downloads.cpp)
    void publish_download(const download_record& record);  // under lock_
    void work_run(std::shared_ptr<StopEvent> cancel);
    void clear_run();                                       // under lock_
    enum class ItemResult { worked, failed, cancelled };
    ItemResult download_item(const std::string& item, const std::shared_ptr<StopEvent>& cancel, std::size_t position);
    void choose_fast_fallback();
    void note_progress(long long done, long long total);

    Settings& settings_;
    CompanionServer& server_;
    Notify notify_;
    PCVoiceOptions options_;
    std::shared_ptr<Microphones> mics_;

    mutable std::recursive_mutex lock_;
    std::shared_ptr<PCVoiceChat> engine_;        // under lock_; never replaced once set
    std::optional<std::string> engine_error_;    // under lock_
    bool engine_loading_ = false;                // under lock_
    // under lock_, replaced whole; only the watch thread feeds it
    std::shared_ptr<DualPushToTalk> ptt_;
    KeySet ptt_keys_;             // under lock_: the codes both parts hold, ascending
    bool ptt_has_caps_ = false;   // under lock_: the keyboard part holds Caps Lock
    PadBits ptt_pad_ = 0;         // under lock_: the controller part's button mask

    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<std::function<void()>> jobs_;  // under jobs_mutex_; an empty job wakes the loop
    StopEvent stop_;
    NamedThread ptt_thread_;
    NamedThread job_thread_;
    NamedThread close_thread_;

    std::optional<download_record> run_;                              // under lock_: the running queue
    Guarded<std::shared_ptr<const download_record>> download_;       // run_ as the pages see it
    std::mutex runs_mutex_;
    std::condition_variable runs_cv_;
    int runs_active_ = 0;  // under runs_mutex_: download threads still running

public:
    // Push-to-talk watch state.
    Guarded<std::set<std::string>> warmed_models;
    Guarded<std::optional<std::pair<long long, std::string>>> slow_warned_run;
    std::atomic<bool> near_limit_warned{false};
    std::atomic<bool> press_ignored{false};
    std::atomic<double> recording_since{0.0};
    std::atomic<double> caps_echo_until{0.0};
};

}  // namespace nim
