// The voice service object: construction, the learning service's wiring, preset changes,
// the read-outs, the toast sink and the spoken reject.
#include "wow_voice_chat.hpp"

#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "nim_wow_words.hpp"
#include "nim_text.hpp"
#include "nim_text_path.hpp"
#include "nim_utf8.hpp"
#include "social_mapping_text.hpp"
#include "social_retry_timer.hpp"

#include <algorithm>
#include <cassert>
#include <exception>

namespace nim {

// An absent channel or action is written as null, so the object has the same keys for each intent.
Json social_intent::to_json() const {
    Json j = Json::object();
    j["kind"] = kind;
    j["channel"] = channel ? Json(*channel) : Json(nullptr);
    j["message"] = message;
    j["explicit"] = explicit_;
    j["qualifies_logging"] = qualifies_logging;
    j["is_emote"] = is_emote;
    j["action"] = action ? Json(*action) : Json(nullptr);
    return j;
}

double VoiceLearning::retry_timer_seconds() { return DEFAULT_SECONDS; }

// Returns a shared pointer by value, so a caller can go on using the service after set_learning()
// has replaced it.
std::shared_ptr<VoiceLearning> VoiceState::learning() const {
    std::lock_guard lock(learning_mutex_);
    return learning_;
}

void VoiceState::set_learning(std::shared_ptr<VoiceLearning> service) {
    std::lock_guard lock(learning_mutex_);
    learning_ = std::move(service);
}

// Without a reporter this does nothing. A reporter that throws a std::exception costs a log line
// and does not disturb the caller.
void VoiceState::_report_diagnostic(std::string_view name, const std::optional<std::string>& error) {
    if (!diagnostic_reporter) return;
    try {
        diagnostic_reporter(std::string(name), error);
    } catch (const std::exception& e) {
        log_line(std::string("Diagnostic reporter failed: ") + e.what());
    }
}

// Throws instead of returning an empty string, which a caller could take for a turn in which
// nothing was said.
std::string NoLiveTranscriber::finish_turn(double) const {
    throw std::runtime_error("live transcription is not part of this build");
}

namespace {

// A missing key, a value of another type and an empty string all count as none, so callers can add
// their fallback with value_or().
std::optional<std::string> text_or_none(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// Entries whose value is not a string are left out. An empty table means the preset names no
// usable channels, and the callers then choose their own fallback.
PhraseTable channels_of(const Json& preset) {
    PhraseTable out;
    if (!preset.is_object()) return out;
    auto it = preset.find("channels");
    if (it == preset.end() || !it->is_object()) return out;
    for (auto c = it->begin(); c != it->end(); ++c)
        if (c.value().is_string()) out.set(c.key(), c.value().get<std::string>());
    return out;
}

}  // namespace

// talk_speed_learner reads the parameter before options_ moves it away. Members are initialised in
// the order of their declaration, so it has to stay declared ahead of options_.
VuRUraruZari::VuRUraruZari(VoiceOptions options)
    : talk_speed_learner(options.talk_speed_file), options_(std::move(options)) {
    clock_ = options_.clock;
    audio = options_.audio;
    preset = options_.preset.is_object() ? options_.preset : Json::object();
    diagnostic_reporter = options_.diagnostic_reporter;
    speech_library = options_.speech_library;
    live_transcriber = live;

    context_file = options_.context_file;
    sample_rate = options_.sample_rate;
    whisper_sample_rate = 16000;
    default_channel = text_or_none(preset, "default_channel").value_or(options_.default_channel);
    talk_speed_ = normalize_talk_speed(options_.talk_speed);

    remember_last_channel = options_.remember_last_channel;
    remembered_channels = normalize_remembered_channels(options_.remembered_channels);
    // No value and 0 both end as 5 minutes, stored as 300 seconds; 10 minutes give 600.
    long long minutes = options_.remember_channel_minutes ? static_cast<long long>(*options_.remember_channel_minutes) : 0;
    if (minutes == 0) minutes = 5;
    remember_channel_seconds = minutes * 60;
    last_channel = options_.last_channel;
    // A saved whisper or reply is not restored at start. Other channels still have to pass the
    // check at the end of the constructor.
    if (last_channel == "whisper" || last_channel == "reply") last_channel.reset();
    channel_rememberer = options_.channel_rememberer;

    if (options_.transcription_language && !options_.transcription_language->empty() &&
        *options_.transcription_language != "auto")
        transcription_language = options_.transcription_language;
    model_size.set(speech_model_id(options_.model_size));

    _init_reports();
    // Adapts the free function, which reports its replacements through a pointer, to a hook that
    // returns body and replacements as a pair. The leading :: picks the function, not the member
    // of the same name.
    fix_message_body = [](const std::string& body, const std::vector<Span>& spans, bool brackets) {
        std::vector<FixPair> applied;
        FixedBody fixed = ::nim::fix_message_body(body, spans, &applied, brackets);
        return std::make_pair(std::move(fixed.body), std::move(applied));
    };
    LOCAL_WHISPER_TEST_PATH = config_path(LOCAL_WHISPER_TEST_NAME);
    LOCAL_WHISPER_TEST_LOG = config_path(LOCAL_WHISPER_TEST_LOG_NAME);

    // Held to the end of the constructor, as set_preset() holds it while it replaces the same
    // channel tables.
    std::lock_guard lock(routing_mutex);
    _load_language_config();
    const PhraseTable preset_channels = channels_of(preset);
    // A preset without channels gets the default commands here, whereas set_preset() falls back to
    // "say" and "type" alone.
    channel_commands = preset_channels.size() ? preset_channels : default_channel_commands;
    const CommandTables& t = command_tables();
    // Within a group the first key that is among the commands takes all the aliases. With keys A
    // and B and only B among the commands, each alias leads to B; with neither, the group adds
    // nothing.
    for (const auto& group : t.VOICE_CHANNEL_ALIAS_GROUPS) {
        for (const auto& key : group.keys) {
            if (!channel_commands.contains(key)) continue;
            for (const auto& alias : group.aliases) channel_triggers.set(alias, key);
            break;
        }
    }
    // Comes after the aliases, so that a retired word is gone even when a group has just added it.
    for (const auto& word : t.RETIRED_CHANNEL_WORDS) channel_triggers.erase(word);
    // Needs the finished command table: a remembered channel that the preset lacks, or that is not
    // to be remembered, is dropped.
    if (last_channel && !(channel_commands.contains(*last_channel) && _remembers(*last_channel))) last_channel.reset();
}

VuRUraruZari::~VuRUraruZari() {
    // The threads call hooks a subclass overrides, so they must end while the subclass still
    // stands: its owner (or its own destructor) calls shutdown() first.
    if (!shutdown_done_) {
        log_line("Voice service: destroyed before shutdown(); its threads were ended late");
        // A negated string literal is false, so this fires wherever asserts are on. With NDEBUG
        // the shutdown() below still ends the threads.
        assert(!"shutdown() must run before the voice service is destroyed");
        shutdown();
    }
}

void VuRUraruZari::init() {
    // Built on its own thread, so the first turn finds them ready; a turn that comes sooner
    // builds what it needs itself.
    if (!text_path_ready())
        text_path_thread_ = NamedThread("NimTextPathPrepare", [](const StopEvent& stop) {
            try {
                // Hands the thread's stop event on, so the build can notice that the service is
                // shutting down.
                prepare_text_path([&stop] { return stop.is_set(); });
            } catch (const std::exception& e) {
                log_line(std::string("Text path: building its tables failed: ") + e.what());
            }
        });
    // Has to come before the wiring below, which works on whatever service this has set.
    start_learning(true);
    if (_is_wow_preset(preset)) {
        try {
            // A companion that fails to start is logged, and the rest of the setup goes on without
            // it.
            _start_companion();
        } catch (const std::exception& e) {
            log_line(std::string("Companion start failed: ") + e.what());
        }
    }
    if (auto service = learning()) {
        try {
            // The provider owns a reference to the service, so the service lives at least as long
            // as the transcriber keeps the provider.
            live->set_dynamic_keyword_provider([service](std::size_t n) { return service->get_ranked_names(n); });
            // Weak, because the transcriber already holds the service through the provider above.
            // A strong pointer back would make a cycle in which neither is freed.
            const std::weak_ptr<const NoLiveTranscriber> transcriber = live;
            service->set_rankings_updated_callback([transcriber] {
                if (auto t = transcriber.lock()) t->refresh_context_async();
            });
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext warning: ") + e.what());
        }
        _watch_unlearned();
        live->refresh_context_async();
    }
    // With lazy_load set, the speech model is not loaded here.
    if (!options_.lazy_load) _load_model();
}

// Points the four privacy hooks at one file. The path is settled now and copied into each hook, so
// they keep to the same file; calling this again moves them all.
void VuRUraruZari::use_privacy_rules(std::optional<std::filesystem::path> file) {
    const std::filesystem::path path = file ? *file : privacy::privacy_file();
    privacy_pending = [path] { return privacy::blocks_talk(path); };
    privacy_changed = [path] { return privacy::notice_changed(path); };
    licence_changed_only = [path] { return json_bool(privacy::status(path), "licence_changed_only", false); };
    mark_chat_log_announced = [path] { return privacy::mark_chat_log_announced(path); };
}

// Leaves the voice service without a learning service when none is available, the preset is not a
// WoW one or the factory fails. Callers therefore ask learning() afterwards instead of expecting
// an exception.
void VuRUraruZari::start_learning(bool with_one_word_provider) {
    if (!learning_loaded()) {
        log_line("SocialContext unavailable: " +
                 options_.learning_unavailable.value_or("no learning service was given to the voice service"));
        return;
    }
    if (!_is_wow_preset(preset)) return;
    try {
        auto service = options_.learning_factory();
        // A null result takes the same way as a factory that throws: logged, and learning switched
        // off.
        if (!service) throw std::runtime_error("no learning service");
        // Set before set_learning() makes the service visible to others. The callback holds a bare
        // this, which is why shutdown() clears it.
        if (with_one_word_provider) service->set_one_word_names_provider([this] { return _wow_one_word_names(); });
        set_learning(std::move(service));
        log_line("SocialContext: background learning enabled");
    } catch (const std::exception& e) {
        log_line(std::string("SocialContext disabled: ") + e.what());
        set_learning(nullptr);
    }
}

// Ends what could still call into this object: the platform part, the pre-roll, the learning
// callbacks, then the timers and worker threads. It can be called again, and the platform stop
// then is not repeated.
void VuRUraruZari::shutdown() {
    // Set first, so that run_timer() starts no new timer while the old ones are being ended.
    shutting_down_ = true;
    if (!shutdown_done_) {
        try {
            _stop_platform();
        } catch (const std::exception& e) {
            log_line(std::string("Voice service: platform stop failed: ") + e.what());
        }
    }
    stop_preroll();
    // The learning service may outlive this object: its calls into it end here.
    if (auto service = learning()) {
        try {
            service->set_unlearned_callback({});
            service->set_rankings_updated_callback({});
            service->set_one_word_names_provider({});
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext warning: ") + e.what());
        }
    }
    // The threads are moved out under state_mutex_ and joined after it is released, because a
    // timer's action may need that mutex to finish.
    std::vector<NamedThread> threads;
    {
        std::lock_guard lock(state_mutex_);
        if (record_timer_cancel_) record_timer_cancel_->set();
        threads = std::move(retired_timers_);
        retired_timers_.clear();
        threads.push_back(std::move(record_timer_));
        threads.push_back(std::move(update_toast_timer_));
    }
    // All are told to stop before the first join, so their waits overlap instead of adding up.
    for (auto& t : threads) t.request_stop();
    threads.clear();  // joins
    preroll_thread_ = NamedThread();
    text_path_thread_ = NamedThread();
    join_background_load();
    shutdown_done_ = true;
}

// The message also takes the place of the last transcription, so readers of
// get_last_transcription() see it. The rising id lets a reader notice the same text shown twice.
void VuRUraruZari::_show_companion_message(const std::string& text) {
    log_line(text);
    std::lock_guard lock(state_mutex_);
    companion_message_ = text;
    ++companion_message_id_;
    last_transcription_ = text;
    last_transcription_time_ = clock().wall();
}

std::optional<std::string> VuRUraruZari::companion_message() const {
    std::lock_guard lock(state_mutex_);
    return companion_message_;
}

// Id and text are read under one lock, so they belong to the same message.
std::pair<long long, std::string> VuRUraruZari::companion_message_state() const {
    std::lock_guard lock(state_mutex_);
    return {companion_message_id_, companion_message_.value_or("")};
}

std::string VuRUraruZari::local_model_name() { return model_size.get(); }

// Before the first text this gives an empty string with timestamp 0.0.
Json VuRUraruZari::get_last_transcription() const {
    std::lock_guard lock(state_mutex_);
    return Json{{"text", last_transcription_.value_or("")},
                {"timestamp", last_transcription_ ? last_transcription_time_ : 0.0}};
}

// Swaps the preset while the service runs. Anything but an object counts as an empty preset, which
// leaves "say" as default channel and only "say" and "type" as commands. Remembered channel and
// whisper target are checked against the new table at the end.
void VuRUraruZari::set_preset(const Json& new_preset) {
    std::lock_guard lock(routing_mutex);
    preset = new_preset.is_object() ? new_preset : Json::object();
    // The fallback is "say" here, not the default channel from the options that the constructor
    // uses.
    default_channel = text_or_none(preset, "default_channel").value_or("say");
    const PhraseTable preset_channels = channels_of(preset);
    if (preset_channels.size()) {
        channel_commands = preset_channels;
    } else {
        // Starts from an empty table, so no command of the previous preset is left over.
        channel_commands = PhraseTable();
        channel_commands.set("say", "");
        channel_commands.set("type", "");
    }
    if (_is_wow_preset(preset)) {
        // Only started when there is none yet; coming back to a WoW preset keeps the running
        // service and what it is wired to.
        if (!learning() && learning_loaded()) {
            start_learning(false);
            if (auto service = learning()) {
                const std::weak_ptr<const NoLiveTranscriber> transcriber = live;
                service->set_rankings_updated_callback([transcriber] {
                    if (auto t = transcriber.lock()) t->refresh_context_async();
                });
                _watch_unlearned();
            }
        }
        // Set on each change to a WoW preset, since a change to another kind removes the provider
        // below.
        if (auto service = learning())
            live->set_dynamic_keyword_provider([service](std::size_t n) { return service->get_ranked_names(n); });
        try {
            _start_companion();
            _register_remote_session();
        } catch (const std::exception& e) {
            log_line(std::string("Companion start failed: ") + e.what());
        }
    } else if (learning()) {
        // The learning service stays alive; only its names are no longer offered to the
        // transcriber.
        live->set_dynamic_keyword_provider({});
    }
    if (last_channel && !(channel_commands.contains(*last_channel) && _remembers(*last_channel))) last_channel.reset();
    // Runs before the next check, which drops "whisper" as the last channel when no target is left
    // for it.
    if (!channel_commands.contains("whisper")) last_whisper_target.reset();
    if (last_channel == "whisper" && !last_whisper_target) last_channel.reset();
}

void VuRUraruZari::set_transcription_options(std::optional<std::string> language) {
    std::lock_guard lock(routing_mutex);
    // An empty string counts as no language, the same as passing none.
    transcription_language = language && !language->empty() ? language : std::nullopt;
}

std::string VuRUraruZari::talk_speed() const {
    std::lock_guard lock(state_mutex_);
    return talk_speed_;
}

void VuRUraruZari::set_talk_speed(const std::optional<std::string>& speed) {
    std::lock_guard lock(state_mutex_);
    talk_speed_ = normalize_talk_speed(speed);
}

// Resolves "auto" to the learned speed. It reads the setting through talk_speed(), so state_mutex_
// is already free when the learner is asked.
std::string VuRUraruZari::talk_speed_in_use() const {
    const std::string speed = talk_speed();
    return speed == "auto" ? talk_speed_learner.learned_speed() : speed;
}

// ---- toasts ----

void VuRUraruZari::_show_voice_toast(const std::string& title, const std::string& body, bool critical) {
    log_line(title + ": " + body);
    std::lock_guard lock(state_mutex_);
    // These fields hold only the newest toast. The list below keeps several, so a reader that asks
    // rarely can find by id those it missed.
    voice_toast_title_ = title;
    voice_toast_body_ = body;
    voice_toast_critical_ = critical;
    ++voice_toast_id_;
    recent_toasts_.push_back({voice_toast_id_, title, body, critical});
    // Drops from the front, where the oldest are: one entry over the limit removes exactly one.
    if (recent_toasts_.size() > VOICE_TOASTS_KEPT)
        recent_toasts_.erase(recent_toasts_.begin(),
                             recent_toasts_.begin() + static_cast<std::ptrdiff_t>(recent_toasts_.size() - VOICE_TOASTS_KEPT));
}

// Everything is read under one lock, so the single fields and the last entry of the list describe
// the same toast.
Json VuRUraruZari::voice_toast_status() const {
    std::lock_guard lock(state_mutex_);
    Json kept = Json::array();
    for (const auto& t : recent_toasts_)
        kept.push_back(Json{{"id", t.id}, {"title", t.title}, {"body", t.body}, {"critical", t.critical}});
    return Json{{"voice_toast_id", voice_toast_id_},
                {"voice_toast_title", voice_toast_title_},
                {"voice_toast_body", voice_toast_body_},
                {"voice_toast_critical", voice_toast_critical_},
                {"voice_toasts", kept}};
}

void VuRUraruZari::_watch_unlearned() {
    auto service = learning();
    if (!service) return;
    // Runs on the learning worker: the toast takes only the toast state's own lock, never
    // recording_lock, so a turn waiting for the worker cannot deadlock with it.
    service->set_unlearned_callback([this](const std::string& source, const std::string& target) {
        _show_unlearned_toast(source, target);
    });
}

void VuRUraruZari::_show_unlearned_toast(const std::string& source, const std::string& target) {
    _show_voice_toast("Unlearned", short_mapping_text(source, target), true);
}

// True means push-to-talk must not go on. A check that throws counts as blocked, and the answer
// stays true when the toast is held back because one was shown recently.
bool VuRUraruZari::_privacy_blocks() {
    bool blocked = false;
    try {
        blocked = privacy_pending.call_or(false);
    } catch (const std::exception& e) {
        log_line(std::string("Privacy check failed, push-to-talk blocked: ") + e.what());
        blocked = true;
    }
    if (!blocked) return false;
    const double now = clock().wall();
    bool show = false;
    {
        std::lock_guard lock(state_mutex_);
        // 0.0 stands for no toast so far. Test and update share the lock, so two presses at once
        // show one toast; it is shown after the lock is released, because _show_voice_toast()
        // takes state_mutex_ itself.
        const double last = privacy_toast_at_.load();
        if (last == 0.0 || now - last >= PRIVACY_TOAST_SECONDS) {
            privacy_toast_at_ = now;
            show = true;
        }
    }
    if (show) _show_voice_toast("Finish setting up Nimbrel", "Open it in the Quick Access Menu", true);
    return true;
}

// The other way round from the privacy check: a version check that throws lets the turn go on. The
// toast comes with each blocked call, without a waiting time.
bool VuRUraruZari::_unsupported_blocks() {
    bool unsupported = false;
    try {
        unsupported = version_unsupported.call_or(false);
    } catch (const std::exception&) {
        unsupported = false;
    }
    if (unsupported) _show_voice_toast(UNSUPPORTED_TITLE, UNSUPPORTED_BODY, true);
    return unsupported;
}

namespace {
// No service and a failing one both count as 0, so the toasts below still have a number to compare
// with.
long long flushes_of(const std::shared_ptr<VoiceLearning>& service) {
    if (!service) return 0;
    try {
        return service->chat_log_flushes();
    } catch (const std::exception&) {
        return 0;
    }
}
}  // namespace

// Shows the notice once per flush count: a second call at count 3 returns false, and a call at
// count 4 shows it again. The return value tells whether a toast was shown.
bool VuRUraruZari::_privacy_changed_toast() {
    bool changed = false;
    try {
        changed = privacy_changed.call_or(false);
    } catch (const std::exception&) {
        return false;
    }
    if (!changed) return false;
    const long long count = flushes_of(learning());
    {
        std::lock_guard lock(state_mutex_);
        // Compared and stored under one lock, so two calls with the same count cannot both pass.
        if (privacy_changed_seen_ == count) return false;
        privacy_changed_seen_ = count;
    }
    std::string title = "The privacy notice has changed";
    try {
        if (licence_changed_only.call_or(false)) title = "The Nimbrel licence has changed";
    } catch (const std::exception&) {
        // the status cannot be read: the notice's own title
    }
    _show_voice_toast(title, "Open Nimbrel to read it.");
    return true;
}

// Plans an update toast at most once per flush count. True means that the timer was set, not that
// the toast has been seen.
bool VuRUraruZari::_update_toast_after_release() {
    std::optional<std::string> version;
    try {
        version = update_waiting.call_or(std::optional<std::string>());
    } catch (const std::exception&) {
        return false;
    }
    if (!version || version->empty()) return false;
    const long long count = flushes_of(learning());
    {
        std::lock_guard lock(state_mutex_);
        if (update_toast_session_ == count) return false;
        update_toast_session_ = count;
    }
    const std::string v = *version;
    run_timer(update_toast_timer_, "update-toast", UPDATE_TOAST_DELAY, [this, v] {
        // A new recording has begun during the delay. Clearing the stored count lets a later
        // release plan the toast again.
        if (is_recording) {
            std::lock_guard lock(state_mutex_);
            update_toast_session_.reset();
            return;
        }
        _show_voice_toast("Nimbrel update", "Version " + v + " is ready. Update in Settings.");
    });
    return true;
}

void VuRUraruZari::_maybe_mic_silent_toast(std::optional<double> peak, std::optional<double> recorded_s) {
    try {
        const double now = clock().wall();
        {
            std::lock_guard lock(state_mutex_);
            // A missing peak or one at or above the limit breaks the row, so only silent presses
            // in succession count.
            if (!peak || *peak >= MIC_SILENT_PEAK) {
                silent_presses_ = 0;
                return;
            }
            // A press this short proves nothing about the microphone: it neither adds to the count
            // nor resets it.
            if (recorded_s && *recorded_s < MIC_SILENT_MIN_SECONDS) return;
            // Silent presses at 0 s and 60 s make two and go on to the toast. At 0 s and 130 s the
            // gap is over 120, so the second counts as the first again.
            if (now - silent_press_at_ > 120.0) silent_presses_ = 0;
            silent_press_at_ = now;
            ++silent_presses_;
            log_line("Mic silent: no text and no sound recorded (" + std::to_string(silent_presses_) + " in a row)");
            if (silent_presses_ < 2) return;
            // Cleared before the checks below, so two more silent presses are needed even if one
            // of them holds this toast back.
            silent_presses_ = 0;
        }
        if (_wow_only_blocks()) return;
        _maybe_hint_pc_app();
        // A PC hint stamped within the last 2 seconds, perhaps by the call just above, takes the
        // place of this toast.
        if (clock().wall() - pc_hint_toast_at_.load() <= 2.0) return;
        _show_voice_toast("No sound picked up", "Is your mic muted?");
    } catch (const std::exception& e) {
        log_line(std::string("Mic silent toast warning: ") + e.what());
    }
}

// ---- spoken reject ----

bool VuRUraruZari::_is_learned_reject(const std::string& text) {
    auto service = learning();
    if (!service || text.empty()) return false;
    try {
        auto r = service->resolve_adaptive_alias("command", text);
        // The result has two layers that can each be empty, and both are checked before the text
        // is compared.
        return r && *r && **r == command_tables().REJECT_CORRECTION_ACTION;
    } catch (const std::exception& e) {
        log_line(std::string("Learned reject lookup warning: ") + e.what());
        return false;
    }
}

void VuRUraruZari::_handle_spoken_reject() {
    // The starting value covers a missing service, an exception and an answer that is no object;
    // all of them end in one of the "nothing" toasts.
    Json answer = Json{{"status", "nothing"}};
    if (auto service = learning()) {
        try {
            if (auto r = service->reject_last_correction(); r && r->is_object()) answer = *r;
        } catch (const std::exception& e) {
            log_line(std::string("Spoken reject warning: ") + e.what());
        }
    }
    const double now = clock().monotonic();
    const std::string status = json_string(answer, "status");
    if (status == "rejected") {
        {
            std::lock_guard lock(state_mutex_);
            // Remembered so that a repeated reject gets a fitting answer. After one at 100 s, a
            // try at 115 s says nothing else is left; at 120 s the 20 seconds are over and the
            // general text comes.
            last_spoken_reject_at_ = now;
        }
        _show_voice_toast("Won't correct again",
                          short_mapping_text(json_string(answer, "source"), json_string(answer, "target")));
        return;
    }
    if (status == "several") {
        _show_voice_toast("Several corrections", "Reject one in Nimbrel");
        return;
    }
    bool recent = false;
    {
        std::lock_guard lock(state_mutex_);
        recent = last_spoken_reject_at_ && now - *last_spoken_reject_at_ < 20.0;
    }
    if (recent)
        _show_voice_toast("Nothing else to reject", "The last correction is already rejected");
    else
        _show_voice_toast("Nothing to reject", "No correction in last 20 s");
}

void VuRUraruZari::_journal_reject(const std::string& text) {
    auto service = learning();
    if (!service || !_social_context_can_journal()) return;
    try {
        social_intent intent;
        intent.kind = "voice_action";
        intent.action = command_tables().REJECT_CORRECTION_ACTION;
        // A known reject phrase is recorded as the action's name; other wording, such as a learned
        // one, is recorded as spoken.
        const std::string processed =
            is_reject_correction_phrase(text) ? command_tables().REJECT_CORRECTION_ACTION : text;
        service->record_expression(text, processed, intent, _turn_pressed_at.load());
    } catch (const std::exception& e) {
        log_line(std::string("SocialContext journal warning: ") + e.what());
    }
}

// ---- timers ----

void VuRUraruZari::run_timer(NamedThread& slot, const char* name, double seconds, std::function<void()> action) {
    // A slot holds one timer, so a new one replaces the old. The old thread is moved out under the
    // lock and ended outside it, because its action may be waiting for state_mutex_.
    NamedThread old;
    {
        std::lock_guard lock(state_mutex_);
        old = std::move(slot);
    }
    old.request_stop();
    old = NamedThread();
    if (shutting_down_) return;
    const double deadline = clock().monotonic() + seconds;
    // the wait follows the service's clock, so a test clock can make it run out
    NamedThread fresh(name, [this, deadline, action = std::move(action)](const StopEvent& stop) {
        // Waits in steps of at most 0.05 s and reads the clock anew each time: 0.12 s left become
        // waits of about 0.05, 0.05 and 0.02. A stop request ends the wait at once, without
        // running the action.
        for (double left = deadline - clock().monotonic(); left > 0.0; left = deadline - clock().monotonic())
            if (stop.wait(std::min(left, 0.05))) return;
        // The stop may arrive just as the time runs out; a replaced timer then still does not act.
        if (stop.is_set()) return;
        try {
            action();
        } catch (const std::exception& e) {
            log_line(std::string("Voice job failed: ") + e.what());
        }
    });
    std::lock_guard lock(state_mutex_);
    slot = std::move(fresh);
}

}  // namespace nim
