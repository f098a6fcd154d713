// The PC voice owner: settings, engine life and the job thread.
#include "pc_voice.hpp"

#include "companion_sync.hpp"
#include "nim_commands.hpp"
#include "nim_log.hpp"
#include "nim_wow_words.hpp"
#include "pc_models.hpp"
#include "pc_voice_learning.hpp"
#include "win_input.hpp"

#include <algorithm>

namespace nim {

// Keeps the stored voice settings and the one voice engine in step. Readers bound to a list of
// choices fall back to a default when the stored value doesn't fit; setters such as set_talk_speed
// store first and then push their group to the engine, if there is one. Building the engine and
// switching or reloading its model are queued jobs, worked in order by one thread that start()
// creates. lock_ guards the engine pointer, its loading state and the push-to-talk object,
// jobs_mutex_ the queue. stop() bounds its waits; the destructor then waits for whatever still
// runs.
const std::vector<std::string> TALK_SPEEDS = {"auto", "fast", "normal", "slow"};
// The 0 belongs to the valid choices: _apply_chat_settings turns it into switching the remembered
// channel off.
const std::vector<int> REMEMBER_MINUTES = {0, 1, 2, 5, 10, 15, 30};
const std::vector<std::string> ITEM_BRACKET_MODES = {"auto", "on", "off"};
const std::vector<std::string> VOCAB_FIX_LEVELS = {"careful", "balanced", "eager", "bold"};
const std::vector<std::string> REPORT_SETTINGS = {"voice_enabled",   "voice_model",      "talk_speed",
                                                  "remember_channel_minutes", "vocab_fix_level",
                                                  "require_wow_front", "deck_link",     "start_hidden",
                                                  "item_brackets"};
const std::vector<std::string> CHAT_SETTING_GROUPS = {"talk_speed", "remember", "emotes", "items", "preroll", "vocab"};

namespace {

constexpr double LEARNING_CLOSE_SECONDS = 2.0;
constexpr double JOB_THREAD_JOIN_SECONDS = 2.0;

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A text setting that must be one of a list.
std::string one_of(const Settings& s, const char* key, const std::vector<std::string>& allowed, const char* def) {
    // Anything but a string from the list gives def. The stored value itself is left as it is.
    const Json v = s.get(key);
    if (v.is_string() && contains(allowed, v.get<std::string>())) return v.get<std::string>();
    return def;
}

// Null, false, zero and an empty string, array or object are false, everything else listed here is
// true. The content of a string isn't read, so the text "0" is true.
bool truth(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// The words pass through a set, so one listed in two categories comes out once.
std::vector<std::string> known_emote_words() {
    WordSet all;
    for (const auto& category : command_tables().EMOTE_WORD_CATEGORIES)
        for (const auto& w : category.words) all.insert(w);
    return {all.begin(), all.end()};
}

}  // namespace

// Starts no thread: until start() runs, queued jobs only wait.
PCVoice::PCVoice(Settings& settings, CompanionServer& server, Notify notify, PCVoiceOptions options)
    : settings_(settings), server_(server), notify_(std::move(notify)), options_(std::move(options)) {
    mics_ = options_.microphones ? options_.microphones : std::make_shared<Microphones>();
    server_.set_on_deck_ptt([this](bool held) { _deck_ptt(held); });
    // Must come before the rebuild, which reads only ptt_keys and ptt_pad and would miss a
    // combination still stored under ptt.
    _migrate_ptt();
    rebuild_push_to_talk();
}

PCVoice::~PCVoice() {
    // The callback holds this owner, so it is taken back before anything it uses is torn down.
    server_.set_on_deck_ptt(nullptr);
    stop();
    close_thread_ = NamedThread();  // joins
    ptt_thread_ = NamedThread();
    job_thread_ = NamedThread();
    // A running download uses this owner: it is called off, and waited for, only here.
    cancel_download();
    {
        std::unique_lock lock(runs_mutex_);
        runs_cv_.wait(lock, [&] { return runs_active_ == 0; });
    }
    std::shared_ptr<PCVoiceChat> engine;
    {
        std::lock_guard lock(lock_);
        // Moved out under the lock and shut down after it, so shutdown doesn't run with lock_
        // held. This also reaches an engine that a long build published only after stop() had
        // looked for one.
        engine = std::move(engine_);
    }
    if (engine) engine->shutdown();
}

// Runs on a link thread: only a flag and an event, never the engine.
void PCVoice::_deck_ptt(bool held) {
    // Only the press counts here; a release leaves last_used and the event as they are.
    if (!held) return;
    last_used.set("deck");
    deck_press.set();
    note_input_change();  // the watch may sleep until a press
}

void PCVoice::_migrate_ptt() {
    // Either new key is enough to skip the migration, so a later start doesn't overwrite a changed
    // half with the old value. The old key stays stored.
    if (!settings_.contains("ptt") || settings_.contains("ptt_keys") || settings_.contains("ptt_pad")) return;
    const auto [keyboard, controller] = split_combo(Combo::from_json(settings_.get("ptt")));
    settings_.set("ptt_keys", keyboard.to_json());
    settings_.set("ptt_pad", controller.to_json());
}

// Needed after each change of a stored combination, since the watch works from these derived
// fields and not from the settings. The combos are read and the new object built before the lock
// is taken.
void PCVoice::rebuild_push_to_talk() {
    const Combo keyboard = keyboard_combo();
    const Combo controller = controller_combo();
    KeySet codes = keyboard.keys();
    codes.insert(controller.keys().begin(), controller.keys().end());
    auto fresh = std::make_shared<DualPushToTalk>(keyboard, controller);
    // All four fields change within one hold of the lock, so a reader holding it never pairs new
    // key codes with the old object.
    std::lock_guard lock(lock_);
    ptt_ = std::move(fresh);
    ptt_keys_ = std::move(codes);
    ptt_has_caps_ = keyboard.keys().count(CAPS_LOCK) > 0;
    // A controller part that consists of key codes is covered by ptt_keys_, so its button mask is
    // 0.
    ptt_pad_ = controller.keys().empty() ? controller.pad() : 0;
}

// The caller keeps the object it was given even when a rebuild replaces it meanwhile.
std::shared_ptr<const DualPushToTalk> PCVoice::push_to_talk() const {
    std::lock_guard lock(lock_);
    return ptt_;
}

// ---- settings readings ----

bool PCVoice::enabled() const { return truth(settings_.get("voice_enabled", false)); }

Combo PCVoice::keyboard_combo() const {
    // a stored controller mask leaves the keyboard part empty
    return Combo(Combo::from_json(settings_.get("ptt_keys")).keys());
}

Combo PCVoice::controller_combo() const { return controller_part(Combo::from_json(settings_.get("ptt_pad"))); }

// The keyboard part wins when both are set; with neither set the result is empty.
Combo PCVoice::combo() const {
    Combo k = keyboard_combo();
    return k.empty() ? controller_combo() : k;
}

bool PCVoice::ptt_set() const { return !keyboard_combo().empty() || !controller_combo().empty(); }

std::string PCVoice::model_id() const { return one_of(settings_, "voice_model", MODEL_IDS, DEFAULT_MODEL); }

bool PCVoice::fast_installed() const { return is_installed(FAST_MODEL); }

std::string PCVoice::talk_speed() const { return one_of(settings_, "talk_speed", TALK_SPEEDS, "auto"); }

// Takes an integer, a whole floating number or a string that is a number to its end, and then only
// a value from REMEMBER_MINUTES. So 10.0 gives 10 and "15" gives 15, while 2.5 and 7 both give 5.
int PCVoice::remember_channel_minutes() const {
    const Json v = settings_.get("remember_channel_minutes");
    std::optional<long long> n;
    if (v.is_number_integer() || v.is_number_unsigned()) {
        n = v.get<long long>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == static_cast<double>(static_cast<long long>(d))) n = static_cast<long long>(d);
    } else if (v.is_string()) {
        try {
            std::size_t used = 0;
            const std::string text = v.get<std::string>();
            const long long parsed = std::stoll(text, &used);
            // stoll stops at the first character that isn't part of the number: for "15 min" it
            // reports 2 used of 6, so the text is refused. Text without a number, or one out of
            // range, throws and also ends at 5.
            if (used == text.size()) n = parsed;
        } catch (const std::exception&) {
        }
    }
    if (n && std::find(REMEMBER_MINUTES.begin(), REMEMBER_MINUTES.end(), *n) != REMEMBER_MINUTES.end())
        return static_cast<int>(*n);
    return 5;
}

std::vector<std::string> PCVoice::remember_channels() const {
    const Json v = settings_.get("remember_channels");
    // A null pointer tells the normalisation that nothing was ever stored, which differs from a
    // stored empty list.
    const WordSet set = normalize_remembered_channels(settings_.contains("remember_channels") ? &v : nullptr);
    return {set.begin(), set.end()};
}

std::string PCVoice::vocab_fix_level() const {
    return one_of(settings_, "vocab_fix_level", VOCAB_FIX_LEVELS, DEFAULT_VOCAB_FIX_LEVEL);
}

std::vector<std::string> PCVoice::emote_words() const {
    const Json v = settings_.get("emote_words");
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    // An entry that isn't a string is kept as its JSON text, so a stored 5 becomes "5".
    for (const auto& w : v) out.push_back(w.is_string() ? w.get<std::string>() : w.dump());
    return out;
}

bool PCVoice::emote_words_on() const {
    // While no switch is stored, the word list acts as one: on if it holds any word.
    if (!settings_.contains("emote_words_on")) return !emote_words().empty();
    return truth(settings_.get("emote_words_on"));
}

std::vector<std::string> PCVoice::active_emote_words() const {
    return emote_words_on() ? emote_words() : std::vector<std::string>{};
}

std::string PCVoice::item_brackets() const { return one_of(settings_, "item_brackets", ITEM_BRACKET_MODES, "auto"); }

bool PCVoice::preroll() const {
    const Json v = settings_.get("preroll");
    // Only a stored boolean false turns this off; a missing value or one of another type counts as
    // on, the opposite of enabled() for a missing value.
    return !(v.is_boolean() && !v.get<bool>());
}

std::string PCVoice::mic() const {
    const Json v = settings_.get("mic");
    return v.is_string() ? v.get<std::string>() : std::string();
}

// ---- setters ----

void PCVoice::push_group(const std::string& group) {
    // Without an engine nothing is lost: the value is already stored, and _load_engine pushes
    // every group to the engine it builds.
    if (auto e = engine()) _apply_chat_settings(e.get(), group);
}

void PCVoice::set_enabled(bool on) {
    settings_.set("voice_enabled", on);
    if (on) ensure_engine();
    // The engine asks for the switch through the voice_enabled callback, so the value has to be
    // stored before this call. Switching off keeps the engine. On a first switch-on there is
    // usually none here yet, as ensure_engine only queues the build.
    if (auto e = engine()) e->refresh_preroll();
}

void PCVoice::set_combo(const Combo& combo, std::optional<std::string> kind) {
    // Without a kind, a combo that holds no keys goes to the controller half, an empty combo
    // included. The other half stays as stored.
    if (!kind) kind = combo.keys().empty() ? "controller" : "keyboard";
    if (*kind == "keyboard")
        settings_.set("ptt_keys", Combo(combo.keys()).to_json());
    else
        settings_.set("ptt_pad", controller_part(combo).to_json());
    rebuild_push_to_talk();
}

void PCVoice::clear_combo(const std::string& kind) {
    settings_.set(kind == "keyboard" ? "ptt_keys" : "ptt_pad", Combo().to_json());
    rebuild_push_to_talk();
}

void PCVoice::set_model(const std::string& id) {
    if (!contains(MODEL_IDS, id)) return;
    settings_.set("voice_model", id);
    // The job holds its own pointer to the engine, and jobs run in order, so of two quick choices
    // the later is applied last. With no engine yet, _load_engine compares the stored id with the
    // engine's model.
    if (auto e = engine()) queue_job([this, e, id] { _switch_model(e, id); });
}

void PCVoice::set_talk_speed(const std::string& speed) {
    if (!contains(TALK_SPEEDS, speed)) return;
    settings_.set("talk_speed", speed);
    push_group("talk_speed");
}

void PCVoice::set_remember_minutes(int minutes) {
    if (std::find(REMEMBER_MINUTES.begin(), REMEMBER_MINUTES.end(), minutes) == REMEMBER_MINUTES.end()) return;
    settings_.set("remember_channel_minutes", minutes);
    push_group("remember");
}

void PCVoice::set_remember_channels(const std::vector<std::string>& channels) {
    const Json given = channels;
    const WordSet set = normalize_remembered_channels(&given);
    settings_.set("remember_channels", Json(std::vector<std::string>(set.begin(), set.end())));
    push_group("remember");
}

void PCVoice::set_remember_channel(const std::string& key, bool on) {
    // The change is made to the list in force, so the first toggle also stores the channels that
    // were on only by default.
    auto current = remember_channels();
    WordSet set(current.begin(), current.end());
    if (on) {
        set.insert(key);
    } else {
        set.erase(key);
        // "warning" rides with "alert"; left alone it would bring "alert" back
        if (key == "alert") set.erase("warning");
    }
    set_remember_channels({set.begin(), set.end()});
}

std::vector<RememberChannelRow> PCVoice::remember_channel_list() const {
    const auto current = remember_channels();
    std::vector<RememberChannelRow> rows;
    for (const auto& [key, label] : command_tables().REMEMBER_CHANNEL_CHOICES)
        rows.push_back({key, label, contains(current, key)});
    return rows;
}

void PCVoice::set_vocab_fix_level(const std::string& level) {
    if (!contains(VOCAB_FIX_LEVELS, level)) return;
    settings_.set("vocab_fix_level", level);
    push_group("vocab");
}

std::vector<std::string> PCVoice::set_emote_words(const std::vector<std::string>& words) {
    const auto known = known_emote_words();
    WordSet kept;
    // Unknown words are dropped and repeated ones merged; the caller gets back what was really
    // stored.
    for (const auto& w : words)
        if (contains(known, w)) kept.insert(w);
    // With no stored switch and no words this reads false. Read after the words are stored, it
    // would turn true by itself.
    const bool on = emote_words_on();  // before the change: a missing switch becomes a stored one
    std::vector<std::string> stored(kept.begin(), kept.end());
    settings_.set("emote_words", Json(stored));
    settings_.set("emote_words_on", on);
    push_group("emotes");
    return stored;
}

std::vector<std::string> PCVoice::set_emote_words_on(bool on) {
    // Switching on with no words stored chooses all known ones. Switching off keeps the words, so
    // the next switch-on finds the same choice.
    if (on && emote_words().empty()) settings_.set("emote_words", Json(known_emote_words()));
    settings_.set("emote_words_on", on);
    push_group("emotes");
    return emote_words();
}

std::string PCVoice::set_item_brackets(const std::string& mode) {
    // A refused mode returns the one in force, so the caller can show what really applies.
    if (!contains(ITEM_BRACKET_MODES, mode)) return item_brackets();
    settings_.set("item_brackets", mode);
    push_group("items");
    return mode;
}

void PCVoice::set_preroll(bool on) {
    settings_.set("preroll", on);
    push_group("preroll");
}

// Needs no push: the engine asks for the microphone through the callbacks set in _make_engine,
// which read this setting at each call.
void PCVoice::set_mic(const std::string& name) { settings_.set("mic", name); }

// Reads the settings at the time of the push, so a late push sends the newest values. One try
// covers the whole loop: if a group throws, the groups after it are not applied in this call.
void PCVoice::_apply_chat_settings(PCVoiceChat* engine, std::optional<std::string> which) {
    if (!engine) return;
    try {
        for (const auto& group : CHAT_SETTING_GROUPS) {
            if (which && *which != group) continue;
            if (group == "talk_speed") {
                engine->set_talk_speed(talk_speed());
            } else if (group == "remember") {
                const int minutes = remember_channel_minutes();
                if (minutes > 0)
                    engine->set_remember_last_channel(true, std::nullopt, minutes);
                else
                    engine->set_remember_last_channel(false);
                engine->set_remembered_channels(Json(remember_channels()));
            } else if (group == "emotes") {
                engine->set_emote_words(active_emote_words());
            } else if (group == "items") {
                engine->set_item_brackets(item_brackets());
            } else if (group == "preroll") {
                // The flag and the callback are both in place before refresh_preroll, so the
                // refresh works with the new values.
                engine->preroll_on = preroll();
                engine->voice_enabled = std::function<bool()>([this] { return enabled(); });
                engine->refresh_preroll();
            } else if (group == "vocab") {
                // This level is set through a free function that takes no engine, yet it is
                // reached only when there is one.
                set_fix_level(vocab_fix_level());
            }
        }
    } catch (const std::exception& e) {
        log_line(std::string("Applying chat settings failed: ") + e.what());
    }
}

Json PCVoice::_report_settings() const {
    Json out = Json::object();
    for (const auto& key : REPORT_SETTINGS) out[key] = settings_.get(key);
    // Only the number of words is reported, and below only whether each combination is set, not
    // the words or keys themselves.
    out["emote_words"] = emote_words().size();
    out["emote_words_on"] = emote_words_on();
    out["preroll"] = preroll();
    out["ptt_keyboard"] = !keyboard_combo().empty();
    out["ptt_controller"] = !controller_combo().empty();
    return out;
}

// ---- engine life ----

std::shared_ptr<PCVoiceChat> PCVoice::engine() const {
    std::lock_guard lock(lock_);
    return engine_;
}

std::optional<std::string> PCVoice::engine_error() const {
    std::lock_guard lock(lock_);
    return engine_error_;
}

bool PCVoice::engine_loading() const {
    std::lock_guard lock(lock_);
    return engine_loading_;
}

// Jobs may be queued from any thread, a running job included, because job_loop holds no queue lock
// while it works.
void PCVoice::queue_job(std::function<void()> job) {
    {
        std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
}

void PCVoice::ensure_engine() {
    {
        std::lock_guard lock(lock_);
        // The test and the flag share one hold of the lock, so two callers can't queue two builds.
        // A failed build clears the flag and leaves engine_ null, so the next call tries again.
        if (engine_ || engine_loading_) return;
        engine_loading_ = true;
        engine_error_.reset();
    }
    queue_job([this] { _load_engine(); });
}

std::shared_ptr<PCVoiceChat> PCVoice::_make_engine() {
    (void)use_gpu_pack();
    PCVoiceChatOptions o;
    o.server = link_server_ends(server_);
    o.notify = notify_;
    o.preset = wow_preset();
    o.model_id = model_id();
    o.mic_index = [this] { return mics_->microphone_index(mic()); };
    o.use_gpu = [] { return true; };
    o.mic_bluetooth = [this] { return mics_->microphone_is_bluetooth(mic()); };
    o.models_root = std::nullopt;
    o.config_dir = settings_.folder();
    o.speech_library = options_.speech_library;
    o.audio = mics_->audio();
    o.learning_factory = pc_learning_factory(settings_.folder());
    // Comes after the other options are filled in, so what it changes is what the engine gets.
    if (options_.tune_engine) options_.tune_engine(o);
    auto engine = std::make_shared<PCVoiceChat>(std::move(o));
    engine->init();
    return engine;
}

void PCVoice::_setup_reports(PCVoiceChat& engine) {
    engine.report_version.set(VERSION);
    engine.report_log_dir.set(settings_.folder());
    engine.report_settings = std::function<Json()>([this] { return _report_settings(); });
}

// Runs on the job thread and takes no lock while building, so readers see engine_loading_ true and
// a null engine meanwhile. The engine is published only once settings, report hooks and the
// preroll watch are set up.
void PCVoice::_load_engine() {
    std::shared_ptr<PCVoiceChat> engine;
    try {
        engine = _make_engine();
        _apply_chat_settings(engine.get());
        _setup_reports(*engine);
        engine->start_preroll_watch();
    } catch (const std::exception& e) {
        const std::string text = std::string("Voice could not start: ") + e.what();
        {
            std::lock_guard lock(lock_);
            engine_error_ = text;
            engine_loading_ = false;
        }
        log_line(text);
        // Null if the build itself threw. If a later step did, the engine was never published, so
        // neither stop() nor the destructor would find it to shut it down.
        if (engine) engine->shutdown();
        return;
    }
    {
        std::lock_guard lock(lock_);
        // Set together with the loading flag, so ensure_engine can't find both unset in between
        // and queue a second build.
        engine_ = engine;
        engine_loading_ = false;
    }
    // a setting stored while the engine was being built reaches it now
    _apply_chat_settings(engine.get());
    const std::string chosen = model_id();
    // Catches a model chosen during the build, when set_model found no engine and only stored the
    // id. _switch_model does its own preload, hence the return.
    if (engine->model_size.get() != chosen) {
        _switch_model(engine, chosen);
        return;
    }
    if (is_installed(FAST_MODEL) || is_installed(chosen)) _preload(engine);
}

void PCVoice::_preload(const std::shared_ptr<PCVoiceChat>& engine) {
    try {
        (void)engine->preload_model();
    } catch (const std::exception& e) {
        log_line(std::string("Model preload failed: ") + e.what());
    }
}

void PCVoice::clear_warmed() {
    warmed_models.with([](auto& s) { s.clear(); });
}

void PCVoice::_switch_model(const std::shared_ptr<PCVoiceChat>& engine, const std::string& id) {
    // The record of warmed models belongs to the model being replaced, so it is emptied before the
    // switch.
    clear_warmed();
    try {
        (void)engine->set_model_size(id);
    } catch (const std::exception& e) {
        engine->model_load_error.set(std::string(e.what()));
    }
    // Also reached after a failed switch: if the engine is left without a model and the fast or
    // the wanted one is installed, a preload is still tried.
    if (!engine->model.get() && (is_installed(FAST_MODEL) || is_installed(id))) _preload(engine);
}

void PCVoice::_reload_engine_model() {
    auto engine = this->engine();
    if (!engine) return;
    clear_warmed();
    // The pointer is captured, so the reload works on this engine and keeps it alive until the job
    // is done. A failed preload is only logged.
    queue_job([this, engine] {
        engine->pc_reload();
        if (is_installed(FAST_MODEL)) _preload(engine);
    });
}

void PCVoice::job_loop() {
    while (!stop_.is_set()) {
        std::function<void()> job;
        {
            std::unique_lock lock(jobs_mutex_);
            // Waits for a job only, not for the stop flag; that is why stop() has to queue an
            // empty one.
            jobs_cv_.wait(lock, [&] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The flag may have been set during the wait, in which case the job just taken is dropped
        // rather than begun.
        if (stop_.is_set()) break;
        if (!job) continue;
        // An exception that left the thread function would end the whole program; caught here, it
        // costs only this one job.
        try {
            job();
        } catch (const std::exception& e) {
            log_line(std::string("Voice job failed: ") + e.what());
        } catch (...) {
            log_line("Voice job failed: unknown error");
        }
    }
}

MessageNamesProvider PCVoice::message_names_provider() {
    const MessageNamesProvider from_file = message_names_from_file(settings_.folder());
    return [this, from_file]() -> std::shared_ptr<MessageNameSettings> {
        // Chosen anew at each call, so the provider moves from the file to the learning service
        // once that runs. The returned pointer addresses a member but shares ownership of the
        // whole manager, which therefore lives as long as the caller holds it.
        if (auto e = engine())
            if (auto manager = learning_manager(e->learning()))
                return std::shared_ptr<MessageNameSettings>(manager, &manager->message_names);
        return from_file();
    };
}

void PCVoice::start() {
    try {
        // A failure here is only logged, so voice still starts.
        clear_old_gpu_folders();
    } catch (const std::exception& e) {
        log_line(std::string("Old graphics card pack folders not cleared: ") + e.what());
    }
    if (options_.watch && !ptt_thread_.joinable()) ptt_thread_ = NamedThread("pc-voice-ptt", [this](const StopEvent&) { ptt_loop(); });
    // The joinable tests let a repeated start() leave running threads alone.
    if (!job_thread_.joinable()) job_thread_ = NamedThread("pc-voice-voice", [this](const StopEvent&) { job_loop(); });
    if (enabled()) ensure_engine();
}

void PCVoice::stop() {
    // Must precede the empty job: a loop that took that job with the flag still unset would skip
    // it and wait again on an empty queue.
    stop_.set();
    note_input_change();
    {
        std::lock_guard lock(jobs_mutex_);
        // Cleared before the empty job is added, or that job would be lost too and the loop would
        // stay asleep.
        jobs_.clear();           // queued jobs are dropped
        jobs_.push_back(nullptr);  // wakes the loop
    }
    jobs_cv_.notify_all();
    // A model load can't be cut short: the wait is bounded here, and the destructor joins
    // whatever is still running, so no thread outlives the owner it reads.
    if (job_thread_.joinable()) (void)job_thread_.join_for(JOB_THREAD_JOIN_SECONDS);
    // Read after the bounded wait, so an engine whose build finished during it is closed here as
    // well.
    auto e = engine();
    // A joinable close thread means an earlier stop() has already begun the closing, so it isn't
    // done twice.
    if (e && !close_thread_.joinable()) {
        // the learning service finishes its worker and closes its database
        close_thread_ = NamedThread("pc-voice-close", [e](const StopEvent&) {
            try {
                // The thread owns a pointer to the engine, so it can go on after the bounded wait
                // below has given up. The engine is shut down before the learning service it uses
                // is closed.
                e->shutdown();
                if (auto learning = e->learning()) learning->close();
            } catch (const std::exception&) {
            }
        });
        (void)close_thread_.join_for(LEARNING_CLOSE_SECONDS);
    }
}

}  // namespace nim
