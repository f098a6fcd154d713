// The voice service's Deck hooks around the link client: building it, the push-to-talk
// hand-off, pairing texts and pairing by voice, where WoW runs, the line held while an
// automatic pairing waits, the PC-app hint, the "only type into WoW" block and the
// panel's PC page.
#include "wow_voice_chat_deck.hpp"

#include "nim_log.hpp"
#include "nim_text.hpp"
#include "social_wow_client.hpp"

#include <exception>

namespace nim {

namespace {

// A test that must never reach the caller: any failure answers `failed`.
template <class F, class R = bool>
R guarded(F&& test, R failed = R()) {
    // Only exceptions derived from std::exception are turned into `failed`. Callers pick the value
    // that suits a failed test: _wow_only_blocks passes true so that an error counts as reachable.
    try {
        return test();
    } catch (const std::exception&) {
        return failed;
    }
}

}  // namespace

ConfigFolders apply_deck_config_folders() {
    ConfigFolders folders = deck_config_folders(DECK_HOME());
    set_config_folders(folders);
    return folders;
}

// The returned factory owns `tune` and runs it on fresh options at each call, so `tune` must bear
// being called more than once.
std::function<std::shared_ptr<VoiceLearning>()> deck_learning_factory(std::function<void(SocialContextOptions&)> tune) {
    return [tune = std::move(tune)]() -> std::shared_ptr<VoiceLearning> {
        SocialContextOptions o;
        if (tune) tune(o);
        return std::make_shared<DeckLearning>(SocialContextManager::create(std::move(o)));
    };
}

namespace {

// Fills in the Deck's factory only where the caller gave none, so an injected one wins.
VoiceOptions with_learning(VoiceOptions voice) {
    if (!voice.learning_factory) voice.learning_factory = deck_learning_factory();
    return voice;
}

}  // namespace

// The order of initialisation matters: the base takes its copy of options.voice before options is
// moved into deck_, and the delivery's options are then built from deck_. The caller's logger and
// diagnostic hook are kept when present.
DeckVoiceChat::DeckVoiceChat(DeckVoiceOptions options)
    : VuRUraruZari(with_learning(options.voice)), deck_(std::move(options)), delivery_([this] {
          DeckDeliveryOptions d = deck_.delivery;
          if (!d.logger) d.logger = &routing_logger;
          if (!d.report_diagnostic) d.report_diagnostic = [this](const std::string& name) { _report_diagnostic(name); };
          return d;
      }()) {
    // before init() starts any thread that could read the environment
    set_audio_environment_once(deck_.uid_of);
    // A bug report carries the newest logs of the settings folder, scrubbed.
    if (!report_log_dir.get()) report_log_dir.set(config_dir());
}

// Shut down here rather than left to the base destructor, where virtual calls would no longer
// reach this class's overrides.
DeckVoiceChat::~DeckVoiceChat() { shutdown(); }

// stopping_ is set before anything is torn down, so _start_companion makes no new client and
// _register_remote_session hands none to the learning service from then on.
void DeckVoiceChat::_stop_platform() {
    stopping_ = true;
    NamedThread reminders;
    {
        // The thread is moved out under the lock and stopped after it is released, so
        // reminder_lock_ isn't held while the thread is being ended.
        std::lock_guard lock(reminder_lock_);
        reminders = std::move(reminder_thread_);
    }
    reminders.request_stop();
    reminders = NamedThread();
    // The learning service may outlive the client: its session look-ups end here, after one
    // that runs now.
    {
        std::lock_guard lock(session_source_->mutex);
        session_source_->client = nullptr;
    }
    // The client's threads call back into this service: they end before it goes.
    if (CompanionClient* c = client_.load()) c->close();
}

// An injected finder replaces the process scan entirely.
bool DeckVoiceChat::local_wow() {
    if (deck_.find_local_wow) return deck_.find_local_wow();
    return find_local_wow_process().has_value();
}

bool DeckVoiceChat::stream_socket_present() { return delivery_.stream_socket().present(nullptr); }

// ---- hooks, in the service's order ----

void DeckVoiceChat::_start_companion() {
    // Held through the whole build, so two callers can't each make a client; the second finds
    // companion_ set and leaves.
    std::lock_guard make(companion_make_lock_);
    if (companion_ || stopping_) return;
    if (deck_.companion_unavailable) {
        log_line("Windows companion unavailable: " + *deck_.companion_unavailable);
        return;
    }
    try {
        CompanionClientOptions o;
        o.local_wow_running = [this] { return local_wow(); };
        o.on_message = [this](const std::string& text) { _show_companion_message(text); };
        o.on_pair_result = [this](bool paired) { _on_companion_pair_result(paired); };
        // One folder for every file of the service, the link client's included.
        const ConfigFolders folders = config_folders();
        // The legacy folder is passed on only when the service's own folders are in use and the
        // two differ. tune_client runs afterwards, so it can override this and the callbacks
        // above.
        if (!deck_.companion_dir && folders.legacy != folders.dir) o.legacy_dir = folders.legacy;
        if (deck_.tune_client) deck_.tune_client(o);
        const std::filesystem::path folder = deck_.companion_dir ? *deck_.companion_dir : folders.dir;
        companion_ = std::make_unique<CompanionClient>(folder, std::move(o));
    } catch (const std::exception& e) {
        log_line(std::string("Windows companion disabled: ") + e.what());
        companion_.reset();
        return;
    }
    // Published only after construction succeeded; the other methods load this pointer and treat
    // null as no companion. It must come before _register_remote_session, which returns early
    // without it.
    client_ = companion_.get();
    delivery_.companion = companion_.get();
    _register_remote_session();
    companion_->set_settings_sync(sync_for_client());
    if (const auto pc = companion_->paired_pc()) log_line("Windows companion: paired with " + repr_cut(json_string(*pc, "pc_name")));
}

std::optional<Json> DeckVoiceChat::_paired_pc_wow() {
    CompanionClient* c = client_.load();
    return c ? c->pc_wow() : std::nullopt;
}

// Needs both a client and a learning service. The provider captures the shared session source
// instead of `this`, so it can outlive this object; once _stop_platform has cleared the pointer it
// answers nullopt.
void DeckVoiceChat::_register_remote_session() {
    CompanionClient* c = client_.load();
    auto service = learning();
    if (!c || !service) return;
    {
        std::lock_guard lock(session_source_->mutex);
        // Checked under the same mutex _stop_platform takes after setting stopping_. Either the
        // flag is seen here, or the pointer stored below is cleared by the shutdown that follows.
        if (stopping_) return;
        session_source_->client = c;
    }
    try {
        service->set_remote_session_provider([source = session_source_]() -> std::optional<wow_session_record> {
            std::lock_guard lock(source->mutex);
            return source->client ? source->client->remote_session() : std::nullopt;
        });
    } catch (const std::exception& e) {
        log_line(std::string("SocialContext remote session warning: ") + e.what());
    }
}

void DeckVoiceChat::_tell_pc_ptt(bool held) {
    if (CompanionClient* c = client_.load()) c->ptt(held);
}

void DeckVoiceChat::_show_companion_message(const std::string& text) { VuRUraruZari::_show_companion_message(text); }

void DeckVoiceChat::_start_companion_pairing() {
    CompanionClient* c = client_.load();
    if (!c) {
        _show_companion_message("Windows companion is not available");
        return;
    }
    _show_companion_message("Companion pairing: looking for the PC...");
    c->request_pairing();
}

bool DeckVoiceChat::_unpair_companion() {
    CompanionClient* c = client_.load();
    if (!c) {
        _show_companion_message("Windows companion is not available");
        return false;
    }
    if (!c->unpair()) {
        _show_companion_message("Companion: no PC is paired");
        return false;
    }
    return true;
}

// Answers "deck", "pc" or "" for neither or unknown. WoW on the Deck wins over an active PC
// connection. With a client its own answer is used; the cached scan below serves only when there
// is none, and any std::exception gives "".
std::string DeckVoiceChat::wow_location() {
    try {
        if (CompanionClient* c = client_.load()) {
            if (c->local_wow_running()) return "deck";
            return c->is_active() ? "pc" : "";
        }
        if (deck_.companion_unavailable) return "";
        const double now = clock().monotonic();
        // Held during the scan too, so callers arriving together wait for one scan and share its
        // answer.
        std::lock_guard lock(local_wow_lock_);
        if (!local_wow_at_ || now - *local_wow_at_ >= LOCAL_WOW_CACHE_SECONDS) {
            local_wow_at_ = now;
            local_wow_answer_ = false;  // a failing scan counts as no WoW until the next one
            local_wow_answer_ = local_wow();
        }
        return local_wow_answer_ ? "deck" : "";
    } catch (const std::exception&) {
        return "";
    }
}

// True means the text has been dealt with here: refused, sent ahead of the pairing, or held. False
// leaves it to the normal sending path, which is also the outcome when a check throws.
// sending_first_ makes a nested call, started by the send below, return false at once.
bool DeckVoiceChat::_hold_for_companion_pairing(const std::string& text) {
    CompanionClient* c = client_.load();
    if (!c || sending_first_) return false;
    try {
        // Spoken pair and unpair commands must pass, or they could be held behind the very pairing
        // they control.
        if (_is_companion_pair_action(text) || _is_companion_unpair_action(text)) return false;
        _maybe_hint_pc_app(*c);
        bool waiting = false;
        {
            std::lock_guard lock(companion_lock_);
            waiting = !held_.empty();
        }
        // the client is asked outside the lock: its own threads take that lock for the result
        if (waiting && (c->pairing() || c->pairing_requested())) {
            log_line("Companion: not sent, pairing is still waiting on the PC");
            _show_voice_toast("Not sent: pairing with your PC", "Hold A on the PC to allow, then speak again.");
            return true;
        }
        if (!c->should_auto_pair()) return false;
        // A present stream socket offers a way to deliver now, so the text goes out first and
        // pairing is requested after it, even if the send failed.
        if (stream_socket_present()) {
            sending_first_ = true;
            try {
                send_to_wow_chat(text);
            } catch (const std::exception& e) {
                log_line(std::string("Companion: sending before pairing failed: ") + e.what());
            }
            sending_first_ = false;
            c->request_pairing(true);
            return true;
        }
        {
            // Queued before pairing is requested, so a result that comes back at once finds the
            // message. The time lets _on_companion_pair_result drop it when it has grown too old.
            std::lock_guard lock(companion_lock_);
            held_.emplace_back(text, clock().monotonic());
        }
        log_line("Companion: holding the message until the PC answers the pairing");
        c->request_pairing(true);
        return true;
    } catch (const std::exception& e) {
        log_line(std::string("Companion: pairing hold failed: ") + e.what());
        return false;
    }
}

// Hints only when no route to WoW shows: no paired PC, no pairing under way, no WoW here, no
// stream socket. It also stays quiet when an automatic pairing is about to start. A failing check
// means no hint.
void DeckVoiceChat::_maybe_hint_pc_app(CompanionClient& c) {
    try {
        if (c.paired_pc() || c.pairing() || c.local_wow_running() || stream_socket_present()) return;
        if (auto service = learning(); service && service->wow_running().value_or(false)) return;
        const bool on = c.enabled();
        if (on && c.should_auto_pair()) return;
        // With the companion turned off but a PC app nearby, a more specific toast is shown. It
        // records the toast time, which holds back the general toast below, and leaves the panel's
        // hint flag alone.
        if (!on && c.pc_app_nearby()) {
            pc_hint_toast_at_ = clock().wall();
            _show_voice_toast("PC app found", "Turn on ⚙ → PC to pair with your PC.", true);
            return;
        }
    } catch (const std::exception&) {
        return;
    }
    // Once pc_hint_seen() has run, the panel hint isn't raised again; the toast below still is, at
    // most once per PC_HINT_TOAST_SECONDS.
    if (!pc_hint_seen_) pc_hint_ = true;
    const double now = clock().wall();
    if (now - pc_hint_toast_at_.load() >= PC_HINT_TOAST_SECONDS) {
        pc_hint_toast_at_ = now;
        _show_voice_toast("WoW isn't running",
                          wow_only ? "Start WoW, or play it on your PC with the Nimbrel PC app."
                                   : "Playing on a PC? Set up ⚙ → PC",
                          true);
    }
}

// The failed value is true, so a client whose state can't be read counts as active and no hint
// appears.
void DeckVoiceChat::_maybe_hint_pc_app() {
    CompanionClient* c = client_.load();
    if (!c || guarded([&] { return c->is_active(); }, true)) return;
    _maybe_hint_pc_app(*c);
}

// Returns true when the text must not be typed. It applies only with wow_only on, and a failing
// check counts as reachable, so an error lets the text through instead of losing it.
bool DeckVoiceChat::_wow_only_blocks() {
    if (!wow_only) return false;
    CompanionClient* c = client_.load();
    const bool reachable = guarded(
        [&] {
            if (_companion_active() || stream_socket_present()) return true;
            return c ? c->local_wow_running() : local_wow();
        },
        true);
    if (reachable) return false;
    // A paired, enabled PC means WoW is probably expected there, so the message points at the PC
    // app rather than at starting WoW.
    if (c && guarded([&] { return c->paired_pc().has_value() && c->enabled(); })) {
        log_line("Only type into WoW: not sent, PC app not connected");
        _show_voice_toast("PC app not connected", "Open the Nimbrel PC app on your PC.");
        return true;
    }
    log_line("Only type into WoW: not sent, WoW isn't running");
    // Skips the toast when a PC hint was shown within the last two seconds. After a hint at 100.0,
    // a block at 101.5 is only logged, while one at 102.5 shows the toast.
    if (clock().wall() - pc_hint_toast_at_.load() > 2.0)
        _show_voice_toast("WoW isn't running", "Start WoW, or play it on your PC with the Nimbrel PC app.");
    return true;
}

// Takes the whole queue under the lock and sends after releasing it, because a send can lead back
// to _hold_for_companion_pairing, which takes the same lock. Swapping also means a second result
// finds nothing to send twice.
void DeckVoiceChat::_on_companion_pair_result(bool paired) {
    std::vector<std::pair<std::string, double>> held;
    {
        std::lock_guard lock(companion_lock_);
        held.swap(held_);
    }
    if (held.empty()) return;
    const double now = clock().monotonic();
    std::vector<std::string> fresh;
    for (const auto& [line, at] : held)
        if (now - at <= COMPANION_HELD_MESSAGE_SECONDS) fresh.push_back(line);
    // A refused pairing drops everything, and so does a successful one when each line is too old.
    // In a mixed queue the old lines are left out and the rest go in the order spoken.
    if (!paired || fresh.empty()) {
        log_line("Companion: dropped " + std::to_string(held.size()) + " held message(s)");
        return;
    }
    // Each line has its own try, so one failed send doesn't stop those after it.
    for (const auto& line : fresh) {
        try {
            send_to_wow_chat(line);
        } catch (const std::exception& e) {
            log_line(std::string("Companion: held message not sent: ") + e.what());
        }
    }
}

// ---- the panel's PC page ----

bool DeckVoiceChat::set_companion_enabled(bool on) {
    CompanionClient* c = client_.load();
    if (!c) return false;
    c->set_enabled(on);
    return true;
}

std::string DeckVoiceChat::update_companion_pc() {
    CompanionClient* c = client_.load();
    return c ? c->request_pc_update() : "unavailable";
}

// Builds the panel's full set of keys even without a client or a paired PC. The guarded look-ups
// fall back one by one, so a failing one leaves its own default and the others still report.
Json DeckVoiceChat::companion_status() {
    CompanionClient* c = client_.load();
    std::optional<Json> pc;
    bool enabled = false, pc_wow = false, connected = false;
    if (c) {
        pc = guarded([&] { return c->paired_pc(); }, std::optional<Json>());
        enabled = guarded([&] { return c->enabled(); });
        pc_wow = guarded([&] { return c->pc_wow().has_value(); });
        connected = c->connected();
    }
    // Stands in for the missing PC record, so the json_string and json_int reads below need no
    // separate case.
    const Json none = Json::object();
    const Json& p = pc ? *pc : none;
    Json j = Json::object();
    j["companion_paired"] = pc.has_value();
    j["companion_enabled"] = enabled;
    j["companion_pc_wow"] = pc_wow;
    j["companion_pc_hint"] = pc_hint_.load();
    j["companion_pc_name"] = json_string(p, "pc_name");
    j["companion_connected"] = connected;
    j["companion_pc_version"] = json_string(p, "pc_version");
    j["companion_pc_build"] = json_int(p, "pc_build", 0);
    j["companion_newest_version"] = json_string(p, "newest_version");
    j["companion_newest_build"] = json_int(p, "newest_build", 0);
    const auto [id, text] = companion_message_state();
    j["companion_message_id"] = id;
    j["companion_message"] = text;
    j["wow_location"] = wow_location();
    return j;
}

void DeckVoiceChat::pc_hint_seen() {
    // Set before the hint is cleared, so a check starting after this line can't raise it again.
    pc_hint_seen_ = true;
    pc_hint_ = false;
}

// ---- the settings sync ----

std::optional<CompanionSync> DeckVoiceChat::sync_for_client() const {
    auto sync = settings_sync();
    if (!sync) return std::nullopt;
    // Both callbacks capture the shared pointer by value, which keeps this sync object alive for
    // as long as the client holds them, even after set_settings_sync has replaced it.
    CompanionSync s;
    s.connected = [sync](std::function<bool(const Json&)> send) { sync->connected(std::move(send)); };
    s.receive = [sync](const Json& message) { sync->receive(message); };
    return s;
}

void DeckVoiceChat::set_settings_sync(std::shared_ptr<SettingsSync> sync) {
    {
        // The inner scope must end before sync_for_client() runs, since that takes sync_lock_
        // again through settings_sync(). Without a client the sync is just stored, and
        // _start_companion passes it on later.
        std::lock_guard lock(sync_lock_);
        settings_sync_ = std::move(sync);
    }
    if (CompanionClient* c = client_.load()) c->set_settings_sync(sync_for_client());
}

std::shared_ptr<SettingsSync> DeckVoiceChat::settings_sync() const {
    // Returns a shared copy taken under the lock, so the caller's object stays valid if another
    // thread swaps the member.
    std::lock_guard lock(sync_lock_);
    return settings_sync_;
}

}  // namespace nim
