#pragma once
// The voice service's shared state and the operations its parts call across each other.
// Every part of the service (speech step, routing, delivery, local paste, reports) derives
// virtually from VoiceState, so one object holds one copy of it; the service itself and a
// platform's subclass supply the hooks.
#include "nim_audio.hpp"
#include "nim_clock.hpp"
#include "nim_commands.hpp"
#include "nim_delivery.hpp"
#include "nim_json.hpp"
#include "nim_local.hpp"
#include "nim_session.hpp"
#include "nim_social_hooks.hpp"
#include "nim_thread.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nim {

// A host's callback that the host may replace while the service's threads call it: each
// call runs a copy taken under the lock, so a replacement never races a running call.
template <class Sig>
class HostHook {
public:
    HostHook() = default;
    HostHook& operator=(std::function<Sig> f) {
        std::lock_guard lock(mutex_);
        f_ = std::move(f);
        return *this;
    }
    HostHook& operator=(std::nullptr_t) {
        std::lock_guard lock(mutex_);
        f_ = nullptr;
        return *this;
    }
    HostHook(const HostHook&) = delete;
    HostHook& operator=(const HostHook&) = delete;
    std::function<Sig> get() const {
        std::lock_guard lock(mutex_);
        return f_;
    }
    explicit operator bool() const { return static_cast<bool>(get()); }
    // The callback's answer, or `none` when no callback is set.
    template <class R, class... A>
    R call_or(R none, A&&... args) const {
        const auto f = get();
        return f ? f(std::forward<A>(args)...) : none;
    }

private:
    mutable std::mutex mutex_;
    std::function<Sig> f_;
};

// The intent record of a final line.
struct social_intent {
    std::string kind = "other";  // "other", "voice_action", "emote", "type", "chat"
    std::optional<std::string> channel;
    std::string message;
    bool explicit_ = false;
    bool qualifies_logging = false;
    bool is_emote = false;
    std::optional<std::string> action;
    Json to_json() const;
};

struct voice_toast {
    long long id = 0;
    std::string title;
    std::string body;
    bool critical = false;
    bool operator==(const voice_toast&) const = default;
};

// What the turn and routing ask of the learning service beyond the text lookups. Every
// operation is optional: the defaults answer "not offered" and the callers then go on as
// if nothing had been learned. Any of them may throw; every caller guards its call.
class VoiceLearning : public SocialHooks {
public:
    virtual std::optional<std::string> swap_command_words(const std::string&) { return std::nullopt; }
    virtual std::optional<std::string> raid_marker_action(const std::string&) { return std::nullopt; }
    virtual std::optional<std::string> one_shot_social_prefix(const std::vector<std::string>&) { return std::nullopt; }
    virtual std::optional<std::string> resolve_player_target(const std::string&) { return std::nullopt; }
    virtual std::optional<std::string> known_name_at_start(const std::string&) { return std::nullopt; }
    virtual std::optional<std::string> type_number_one_shot(const std::string&) { return std::nullopt; }
    // (body, protected spans) or none when not offered
    virtual std::optional<std::pair<std::string, std::vector<std::pair<std::size_t, std::size_t>>>>
    fix_names_in_message(const std::string&) {
        return std::nullopt;
    }
    virtual void begin_expression_corrections(bool /*record*/, std::optional<double> /*pressed_at*/) {}
    virtual void unlearn_before_repeat(const std::string&) {}
    virtual void record_expression(const std::string& /*raw*/, const std::string& /*text*/,
                                   const std::optional<social_intent>&, std::optional<double> /*pressed_at*/) {}
    virtual void finish_expression_corrections(const std::string&, const std::string&,
                                               const std::optional<social_intent>&) {}
    virtual void record_sent_message(const std::string& /*channel*/, const std::string& /*message*/, bool /*explicit*/) {}
    virtual bool should_assert_logging() { return false; }
    virtual void note_logging_assertion(bool /*sent*/) {}
    virtual long long chat_log_flushes() { return 0; }
    virtual double retry_timer_seconds();
    // "rejected" (with source and target), "several" or "nothing"; none when not offered
    virtual std::optional<Json> reject_last_correction() { return std::nullopt; }
    virtual std::vector<std::string> get_ranked_names(std::size_t /*limit*/) { return {}; }
    // the first cached ranking rows, best first, each with "name"; none when not offered
    virtual std::optional<Json> get_rankings(std::size_t /*limit*/ = 25) { return std::nullopt; }
    // a WoW session is being followed; none when not offered
    virtual std::optional<bool> wow_running() { return std::nullopt; }
    // Where a WoW run on the paired PC is asked for (none: no provider); not offered: the
    // provider is not kept.
    virtual void set_remote_session_provider(std::function<std::optional<wow_session_record>()> /*provider*/) {}
    // Whether the running game writes one-word names; asked on the callers' threads.
    virtual void set_one_word_names_provider(std::function<bool()> /*provider*/) {}
    // Called after a rebuild changed the ranked names, on the learning service's thread.
    virtual void set_rankings_updated_callback(std::function<void()> /*callback*/) {}
    // Called with (heard, target) for each learned mapping switched off, on the learning
    // service's thread: it must never wait for the push-to-talk turn.
    virtual void set_unlearned_callback(std::function<void(const std::string&, const std::string&)> /*callback*/) {}
    // Ends the learning service's thread and closes its files; closing twice is harmless.
    virtual void close() {}
};

class VoiceState : public virtual LocalWhisperState, public DeliveryMixin {
public:
    ~VoiceState() override = default;

    // ---- class-level settings ----
    bool wow_only = false;
    static constexpr double MIN_PRESS_SECONDS = 0.5;
    static constexpr double MIC_SILENT_PEAK = 0.02;
    static constexpr double MIC_SILENT_MIN_SECONDS = 0.3;
    static constexpr double PRIVACY_TOAST_SECONDS = 60.0;
    static constexpr double UPDATE_TOAST_DELAY = 10.0;
    static constexpr const char* UNSUPPORTED_TITLE = "This version is no longer supported";
    static constexpr const char* UNSUPPORTED_BODY = "Update in Settings.";

    // ---- collaborators ----
    const Clock* clock_ = nullptr;                  // none: the system clock
    std::shared_ptr<AudioLibrary> audio;            // the microphone
    const Clock& clock() const { return clock_ ? *clock_ : system_clock(); }

    // ---- preset and context (preset, context_file, context: LocalWhisperState) ----
    std::function<void(const std::string&, const std::optional<std::string>&)> diagnostic_reporter;

    // ---- audio ----
    // sample_rate (LocalWhisperState) is written at a press and read by the turn, both under
    // recording_lock
    std::atomic<double> mic_level{0.0};
    std::atomic<bool> is_recording{false};
    std::mutex recording_lock;                      // one turn at a time, and every pre-roll open and close
    std::unique_ptr<InputStream> recording_stream;  // under recording_lock
    // The current turn's chunks: emptied at each press, filled by the audio thread.
    std::mutex audio_mutex;
    std::vector<AudioChunk> audio_queue;

    // ---- learning ----
    std::shared_ptr<VoiceLearning> learning() const;
    void set_learning(std::shared_ptr<VoiceLearning> service);

    // ---- routing state (under routing_mutex) ----
    mutable std::recursive_mutex routing_mutex;
    Json _preset_now() const override {
        std::lock_guard lock(routing_mutex);
        return preset;
    }
    std::optional<std::string> _language_now() const override {
        std::lock_guard lock(routing_mutex);
        return transcription_language;
    }
    std::string default_channel = "say";
    PhraseTable default_channel_commands;
    PhraseTable channel_commands;
    PhraseTable channel_triggers;
    bool remember_last_channel = false;
    WordSet remembered_channels;
    long long remember_channel_seconds = 300;
    std::optional<std::string> last_channel;
    std::optional<double> last_channel_used_at;
    bool whisper_forgotten = false;
    std::optional<std::string> last_whisper_target;
    std::function<void(const std::optional<std::string>&)> channel_rememberer;
    WordSet emote_words;
    std::string item_brackets = "auto";
    std::optional<std::pair<double, std::string>> _wow_folder_cache;
    std::optional<std::pair<double, bool>> _link_addon_cache;
    struct TypedTry {
        std::string mode;
        std::string text;
        double sent_at = 0.0;
    };
    std::optional<TypedTry> _last_typed_try;
    std::optional<std::string> _last_sent_channel;
    bool _last_target_odd = false;
    struct Preview {
        std::string message;
        std::string note;
    };
    std::optional<Preview> _preview_result;
    std::atomic<bool> _preview_toasts{false};  // toasts only write the preview's note
    std::atomic<double> _turn_pressed_at{0.0};    // wall clock: the press time the learners keep
    std::atomic<double> _turn_pressed_mono{0.0};  // monotonic: how long the button was held

    // ---- cross-part operations ----
    virtual void _show_voice_toast(const std::string& title, const std::string& body, bool critical = false) = 0;
    void _report_diagnostic(std::string_view name, const std::optional<std::string>& error = std::nullopt) override;
    virtual std::string local_model_name() = 0;
    virtual bool _wow_only_blocks() { return false; }
    virtual bool _hold_for_companion_pairing(const std::string&) { return false; }
    virtual void _start_companion_pairing() {}
    virtual bool _unpair_companion() { return false; }
    virtual void _clear_test_arm() = 0;  // a report arm and a test arm never stand together
    LeveledLogger routing_logger;

private:
    mutable std::mutex learning_mutex_;
    std::shared_ptr<VoiceLearning> learning_;
};

}  // namespace nim
