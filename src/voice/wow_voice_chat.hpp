#pragma once
// The voice service: one push-to-talk turn from the microphone to a line typed into WoW,
// and the state those turns share. It is composed from its parts (speech step, routing,
// delivery, local paste, reports), each in its own source file over one shared state; a
// platform supplies its ends by overriding the hooks.
//
// Construction is two-phase: the constructor sets up the state, init() then runs the
// steps that call hooks a subclass may override (a base constructor would only ever reach
// this class's own versions).
#include "nim_preroll.hpp"
#include "nim_reports.hpp"
#include "nim_talk_speed.hpp"
#include "wow_voice_chat_state.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace nim {

// ---- routing ----

struct WhisperPayload {
    std::string status;  // "ignore", "switch", "send"
    std::optional<std::string> target;
    std::string message;
    std::string whole;
};

struct ChannelParse {
    std::string channel;
    std::string message;
    bool spoken = false;
    bool operator==(const ChannelParse&) const = default;
};

inline constexpr const char* UNROUTED_CHANNEL = "__no_channel__";
inline constexpr const char* RAW_COMMAND_CHANNEL = "__raw_command__";
inline constexpr const char* CHAT_CLOSE_LINE = "/click InputFunctionBindingButton_PAD2 LeftButton 1";
inline constexpr const char* CHAT_LOG_ON_TOAST_TITLE = "WoW's chat log is now on";
inline constexpr const char* CHAT_LOG_ON_TOAST_BODY = "Used to spell names right. Change it in Settings → Privacy.";
inline constexpr double ENTER_WAIT_SECONDS = 0.025;
inline constexpr double ENTER_WAIT_STREAMING_SECONDS = 0.015;
inline constexpr double CLOSE_WAIT_SECONDS = 0.025;
inline constexpr double CLIENT_CHECK_SECONDS = 10.0;

class RoutingMixin : public virtual VoiceState {
public:
    static constexpr const char* WOW_CHAT_LOG_ENABLE_COMMAND = "/run if not LoggingChat() then LoggingChat(true) end";

    // channels and remembered channels
    void _load_language_config();
    std::optional<std::filesystem::path> _language_file() const;
    ChannelParse _parse_channel_and_text(const std::string& text);
    std::pair<std::string, std::string> parse_channel_and_text(const std::string& text);
    std::string _unprefixed_channel();
    bool _remembers(const std::string& channel) const;
    void set_remembered_channels(const Json& channels);
    void set_remember_last_channel(bool on, std::optional<std::string> channel = std::nullopt,
                                   std::optional<long long> minutes = std::nullopt);
    std::optional<std::string> _remembered_channel();
    void _touch_remembered_channel();
    void _remember_spoken(const std::string& channel);
    std::string auto_detect_channel() const;

    // actions, commands, emotes, intents
    std::pair<std::string, bool> _normalize_command_text(const std::string& text);
    std::pair<std::string, bool> _normalize_voice_command(const std::string& text);
    std::optional<std::string> _get_exact_key_action(const std::string& text);
    std::optional<std::string> _get_learned_key_action(const std::string& normalized);
    bool _is_companion_pair_action(const std::string& text);
    bool _is_companion_unpair_action(const std::string& text);
    bool _is_exact_clipboard_action(const std::string& text);
    std::optional<std::string> _get_exact_voice_action(const std::string& text);
    std::optional<std::string> _get_player_target_voice_action(const std::string& text);
    std::string _apply_learned_social_prefix(const std::string& text);
    std::optional<std::string> _resolve_social_action_target(const std::string& name);
    std::optional<std::string> _heard_social_action_target(const std::string& name, bool any_words, bool plain_invite);
    std::pair<std::string, std::optional<std::string>> _learned_command_line(const std::string& normalized,
                                                                            const std::string& warning);
    std::optional<std::tuple<std::string, std::string, std::string>> _learned_emote_line(const std::string& normalized);
    std::optional<std::string> _get_learned_command(const std::string& normalized);
    bool _emote_fires_alone(const std::string& word);
    bool _emote_action_fires_alone(const std::string& command);
    void set_emote_words(const std::vector<std::string>& words);
    WordSet _enabled_emote_words();
    bool _is_exact_emote_action(const std::string& text);
    social_intent _classify_social_intent(const std::string& text);

    // whisper targets, type lines, client checks
    WhisperPayload _prepare_whisper_payload(const std::string& message, bool spoken);
    std::string _fix_wow_words(const std::string& body);
    void set_item_brackets(const std::string& mode);
    bool _item_brackets_on();
    std::pair<std::string, std::string> _type_line_text(const std::string& words);
    std::optional<std::string> _resolve_type_number(const std::string& words);
    std::optional<std::string> _resolve_adaptive_numeric_input(const std::string& text);
    virtual std::string _wow_client_folder();
    virtual bool _wow_link_addon();
    // The paired PC's WoW record as its link client holds it (a platform with a link
    // overrides it); none without one.
    virtual std::optional<Json> _paired_pc_wow() { return std::nullopt; }
    // The WoW client running on this device; none when there is none.
    virtual std::optional<wow_session_record> _local_wow_process();
    bool _wow_one_word_names();
    bool _wow_needs_chat_close_step();
    virtual bool _social_context_can_journal();

    // sending one line
    bool send_to_wow_chat(const std::string& text, std::optional<std::string> channel = std::nullopt,
                          bool social_internal = false);
    Preview preview_wow_message(const std::string& text);
    bool _previewing(std::optional<std::string> note = std::nullopt, std::optional<std::string> message = std::nullopt);
    void _erase_previous_try(const std::string& mode);
    void _announce_chat_log_on();
    // The privacy rule behind the chat-log toast (true once after the player allowed the
    // chat log); none: no privacy rules, no toast.
    HostHook<bool()> mark_chat_log_announced;
    // The shipped WoW word fixes of a message body: (body, protected spans, brackets) ->
    // (fixed body, applied (heard, written) pairs). None: the body is left as it is.
    std::function<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>(
        const std::string&, const std::vector<std::pair<std::size_t, std::size_t>>&, bool)>
        fix_message_body;

private:
    bool send_locked(const std::string& text, std::optional<std::string> channel, bool social_internal);
    bool is_wow_named() const;
    void wait(double seconds);
};

// The Deck's local clipboard paste: no state that the service touches.
class LocalPasteMixin : public virtual VoiceState {};

// Spoken bug reports: Start report arms the next push-to-talk turn, which is recorded and
// transcribed but never sent; the pages review the recordings, preview the names a report
// would hold and save it into the outbox.
class BugReportMixin : public virtual VoiceState {
public:
    static constexpr double REPORT_SECONDS = 60.0;
    static constexpr double ADDITION_SECONDS = 30.0;
    static constexpr double REPORT_ARM_SECONDS = 10.0;
    static constexpr std::size_t MAX_REPORT_PARTS = 3;

    // hooks of the push-to-talk turn
    void _init_reports();
    bool _report_armed();
    double _report_record_seconds();
    void _finish_report_turn(const std::string& raw, const std::string& source, double seconds);
    void _report_changed();

    // for the pages
    bool arm_report(bool addition = false, double seconds = REPORT_ARM_SECONDS);
    void cancel_report();
    Json report_preview(bool include_data = true, const std::vector<reports::picked_correction>& picked = {});
    Json report_answer(const std::string& answer, bool include_data = false,
                       const std::vector<reports::picked_correction>& picked = {},
                       const std::vector<std::string>& unticked = {});
    Json report_status();
    // (may add data, why not)
    std::pair<bool, std::optional<std::string>> report_eligibility();
    Json report_environment(const std::filesystem::path& os_release = "/etc/os-release");
    void discard_report();
    reports::ReportInputs _report_context(bool include_data, const std::vector<reports::picked_correction>& picked);
    std::optional<reports::ShownNames> _report_shown() const;

    // written by the push-to-talk thread without the report lock
    std::atomic<bool> _report_turn{false};
    std::atomic<bool> _report_busy{false};
    std::atomic<long long> report_change_id{0};
    Json report_parts() const;
    std::string report_note() const;

    // set by the host at any time
    Guarded<std::optional<std::filesystem::path>> report_log_dir;
    HostHook<Json()> report_settings;
    Guarded<std::optional<std::string>> report_version;
    Guarded<std::optional<std::filesystem::path>> report_outbox;       // none: the outbox of the settings folder
    Guarded<std::optional<std::filesystem::path>> report_config_dir;   // none: the settings folder
    Guarded<std::optional<std::filesystem::path>> report_privacy_path; // none: the privacy answers' own file
    Guarded<std::optional<std::filesystem::path>> report_decisions_path;
    Guarded<std::string> status_line;  // the host's status line, when it has one

protected:
    std::filesystem::path outbox() const;
    mutable std::mutex report_lock_;  // plain: let go before arming again
    std::optional<double> report_armed_until_;
    bool report_saving_ = false;
    std::string report_stage_ = "report";
    Json report_parts_ = Json::array();
    std::string report_note_;
    std::optional<std::string> report_saved_id_;
    std::optional<reports::ShownNames> report_shown_;
};

// The live transcriber's place: this system has none.
class NoLiveTranscriber : public LiveTranscriber {
public:
    static constexpr const char* LOG_NAME = "Live transcription";
    static constexpr const char* ENGINE_NAME = "live";
    bool available() const override { return false; }
    void set_dynamic_keyword_provider(std::function<std::vector<std::string>(std::size_t)>) const {}
    void refresh_context_async() const {}
    bool start_turn() const { return false; }
    void append_audio(const AudioChunk&, int) const {}
    std::string finish_turn(double /*timeout*/ = 3.0) const;
};

// ---- the service ----

struct VoiceOptions {
    std::string context_file = "wow_context.json";
    int sample_rate = 44100;
    std::string default_channel = "say";
    bool lazy_load = false;
    Json preset = nullptr;  // none: an empty preset
    std::optional<std::string> transcription_language;
    std::string model_size = "base";
    std::function<void(const std::string&, const std::optional<std::string>&)> diagnostic_reporter;
    bool remember_last_channel = false;
    std::optional<double> remember_channel_minutes = 5;
    std::optional<std::string> last_channel;
    std::function<void(const std::optional<std::string>&)> channel_rememberer;
    std::optional<std::string> talk_speed = "auto";
    const Json* remembered_channels = nullptr;
    // collaborators
    std::shared_ptr<AudioLibrary> audio;
    const Clock* clock = nullptr;
    std::shared_ptr<const SpeechLibrary> speech_library;  // builds the speech models
    std::optional<std::filesystem::path> talk_speed_file;  // none: talk_speed.json in the settings folder
    // Builds the learning service; none: it is not part of this build.
    std::function<std::shared_ptr<VoiceLearning>()> learning_factory;
    // Why the learning service cannot be had on this system (its load failed); set: none is
    // built, whatever the preset.
    std::optional<std::string> learning_unavailable;
};

inline constexpr std::size_t VOICE_TOASTS_KEPT = 8;
inline constexpr double TEST_TRANSCRIPTION_SECONDS = 10.0;
inline constexpr const char* LOCAL_WHISPER_TEST_NAME = "local_whisper_test.json";
inline constexpr const char* LOCAL_WHISPER_TEST_LOG_NAME = "local_whisper_test.jsonl";

class VuRUraruZari : public LocalWhisperMixin, public RoutingMixin, public LocalPasteMixin, public BugReportMixin {
public:
    explicit VuRUraruZari(VoiceOptions options = {});
    ~VuRUraruZari() override;
    VuRUraruZari(const VuRUraruZari&) = delete;
    VuRUraruZari& operator=(const VuRUraruZari&) = delete;

    // The second phase of construction: learning service, Deck link, model load.
    void init();
    // Points the privacy hooks at the player's saved answers (privacy.json in the settings
    // folder, or the given file): push-to-talk waits for the privacy screen, the changed
    // notice is shown, and the chat-log toast follows the player's choice.
    void use_privacy_rules(std::optional<std::filesystem::path> file = std::nullopt);
    // Ends the service's own threads (pre-roll watch, timers, model load) in order. Required
    // before destruction: the owner, or the most derived class's destructor, calls it, so no
    // thread reaches an overridden hook of a half-destroyed object. Safe to call again.
    void shutdown();
    bool shut_down() const { return shutdown_done_; }

    // host hooks: none counts as a negative answer; the pre-roll thread calls them, and the
    // host may replace them at any time
    HostHook<bool()> privacy_pending;
    HostHook<bool()> privacy_changed;
    HostHook<bool()> licence_changed_only;  // the changed notice is only the licence's
    HostHook<bool()> version_unsupported;
    HostHook<std::optional<std::string>()> update_waiting;
    HostHook<bool()> voice_enabled;
    std::atomic<bool> preroll_on{true};

    std::shared_ptr<const NoLiveTranscriber> live = std::make_shared<NoLiveTranscriber>();
    TalkSpeedLearner talk_speed_learner;

    // ---- platform hooks ----
    virtual void _start_companion() {}
    virtual void _tell_pc_ptt(bool /*held*/) {}
    virtual void _show_companion_message(const std::string& text);
    void _show_voice_toast(const std::string& title, const std::string& body, bool critical = false) override;
    virtual std::string wow_location() { return ""; }
    // The silent-microphone notice's hint at the PC app (the Deck's, when its link client is
    // not active); the PC has none.
    virtual void _maybe_hint_pc_app() {}
    // Hands the link client's WoW run to the learning service; after each preset change.
    virtual void _register_remote_session() {}
    virtual std::optional<int> _get_pipewire_input_device() { return std::nullopt; }
    virtual bool _mic_is_bluetooth(std::optional<int> /*device*/) { return false; }
    std::string local_model_name() override;

    // ---- read-outs ----
    Json get_last_transcription() const;
    void set_preset(const Json& preset);
    void set_transcription_options(std::optional<std::string> language);
    std::string talk_speed() const;
    void set_talk_speed(const std::optional<std::string>& speed);
    std::string talk_speed_in_use() const;
    Json voice_toast_status() const;
    std::optional<std::string> companion_message() const;
    // (companion_message_id, companion_message or "")
    std::pair<long long, std::string> companion_message_state() const;

    // ---- toasts and notices ----
    void _watch_unlearned();
    void _show_unlearned_toast(const std::string& source, const std::string& target);
    bool _privacy_blocks();
    bool _unsupported_blocks();
    bool _privacy_changed_toast();
    bool _update_toast_after_release();
    void _maybe_mic_silent_toast(std::optional<double> peak, std::optional<double> recorded_s = std::nullopt);

    // ---- spoken reject ----
    bool _is_learned_reject(const std::string& text);
    void _handle_spoken_reject();
    void _journal_reject(const std::string& text);

    // ---- cut-off guard ----
    double record_limit_in_use() const;
    double record_limit_remaining() const;
    void _start_record_limit();
    void _cancel_record_limit();
    void _stop_at_record_limit(long long turn);

    // ---- the turn ----
    void start_recording();
    void stop_recording(bool send = true);
    void audio_callback(const AudioChunk& chunk, std::size_t frames, const std::string& status);
    void _record_message(const Json& fields);
    void _finish_expression(const std::string& raw, const std::string& text, const std::optional<social_intent>& intent);
    static std::optional<double> _audio_peak(const AudioChunk& recording);

    // ---- pre-roll watch ----
    void start_preroll_watch();
    void refresh_preroll();
    void stop_preroll();
    void close_preroll();
    bool _preroll_wanted();
    void _update_preroll();
    bool _record_from_preroll(std::optional<int> device);
    void _preroll_sink(const AudioChunk& chunk, std::size_t frames, const std::string& status);
    std::shared_ptr<PreRoll> preroll();

    // ---- test transcription and developer test files ----
    bool _local_test_mode_on() override;
    std::optional<Json> _read_local_whisper_test();
    void _append_local_whisper_test_record(const Json& record);
    void arm_test(double seconds = TEST_TRANSCRIPTION_SECONDS);
    void cancel_test();
    void _clear_test_arm() override { cancel_test(); }
    bool _test_armed();
    Json test_status() const;
    void _set_test_result(const std::string& text = "", const std::string& heard = "", const std::string& source = "",
                          const std::string& note = "");
    void _finish_test_turn(const std::string& raw, const std::string& source);
    std::optional<Json> test_result() const;
    std::atomic<long long> test_result_id{0};
    std::atomic<bool> _test_busy{false};

    std::filesystem::path LOCAL_WHISPER_TEST_PATH;
    std::filesystem::path LOCAL_WHISPER_TEST_LOG;

protected:
    // The release's common road (the host's and the guard's): the turn lock is taken in
    // _stop_recording, right after _before_turn_lock.
    void _release_turn(bool send, bool from_guard, long long guard_turn);
    void _stop_recording(bool send, bool from_guard, long long guard_turn);
    // A seam for tests: runs on the releasing thread just before it takes the turn lock.
    virtual void _before_turn_lock(bool /*from_guard*/) {}
    // A platform's own threads and link, ended first by shutdown() while the subclass stands.
    virtual void _stop_platform() {}

    // Wall-clock time of the last privacy toast: the push-to-talk block's and the Deck's
    // reminders'.
    std::atomic<double> privacy_toast_at_{0.0};
    // Wall-clock time of the last PC-app hint toast (the Deck's); the silent-microphone
    // notice stays quiet right after one.
    std::atomic<double> pc_hint_toast_at_{0.0};
    void start_learning(bool with_one_word_provider);
    bool learning_loaded() const { return options_.learning_factory && !options_.learning_unavailable; }

    VoiceOptions options_;
    std::atomic<bool> _test_turn{false};
    std::atomic<bool> _recording_from_preroll{false};
    std::atomic<long long> turn_id_{0};  // written under recording_lock at each press
    std::atomic<bool> host_release_pending_{false};  // the host released this turn
    bool _live_turn_active = false;

private:
    void _process_turn(bool send, bool test_turn, bool report_turn);  // under recording_lock
    void _end_turn_kind(bool test_turn, bool report_turn);
    void run_timer(NamedThread& slot, const char* name, double seconds, std::function<void()> action);

    mutable std::mutex state_mutex_;  // the small shared values below
    std::string talk_speed_;
    std::optional<std::string> last_transcription_;
    double last_transcription_time_ = 0.0;
    std::optional<std::string> companion_message_;
    long long companion_message_id_ = 0;
    std::optional<double> test_armed_until_;
    std::optional<Json> test_result_;
    // toasts
    long long voice_toast_id_ = 0;
    std::string voice_toast_title_, voice_toast_body_;
    bool voice_toast_critical_ = false;
    std::vector<voice_toast> recent_toasts_;
    std::optional<long long> privacy_changed_seen_, update_toast_session_;
    int silent_presses_ = 0;
    double silent_press_at_ = 0.0;
    std::optional<double> last_spoken_reject_at_;
    // cut-off guard
    std::optional<double> record_deadline_;
    std::shared_ptr<StopEvent> record_timer_cancel_;
    NamedThread record_timer_;
    std::vector<NamedThread> retired_timers_;  // fired or cancelled, joined outside the turn lock
    NamedThread update_toast_timer_;
    // pre-roll watch
    std::shared_ptr<PreRoll> _preroll;
    NamedThread preroll_thread_;
    StopEvent preroll_wake_;
    std::atomic<bool> _preroll_stopped{false};
    bool preroll_bluetooth_said_ = false;
    bool preroll_failed_said_ = false;
    std::atomic<bool> shutting_down_{false};
    std::atomic<bool> shutdown_done_{false};
    NamedThread text_path_thread_;  // builds the text path's tables when voice starts
};

}  // namespace nim
