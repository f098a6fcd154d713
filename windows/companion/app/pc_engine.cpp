// The PC engine's construction and its PC ends of the voice service: WoW, keys and text
// through the link server, the microphone, toasts as pop-ups and the learning session.
#include "pc_engine.hpp"

#include "companion_forwarding.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "nim_text.hpp"
#include "pc_models.hpp"
#include "pc_updates.hpp"
#include "social_wow_client.hpp"
#include "vad_whisper_library.hpp"

#include <exception>
#include <stdexcept>

namespace nim {

const std::vector<std::pair<int, char>> PC_LINUX_LETTERS = {{30, 'A'}, {46, 'C'}, {47, 'V'},
                                                            {45, 'X'}, {21, 'Y'}, {44, 'Z'}};

const std::vector<std::pair<std::string, std::string>> PC_WORDING = {
    {"Open it in the Quick Access Menu", "Open the Nimbrel window on your PC"},
    {"Start WoW, or play it on your PC with the Nimbrel PC app.", "Start WoW first."},
    {"Playing on a PC? Set up ⚙ → PC", "Start WoW first."},
};

namespace {

class LinkServerEnds : public PcServerEnds {
public:
    explicit LinkServerEnds(CompanionServer& server) : server_(server) {}
    std::optional<pc_wow_record> wow() override { return server_.wow(); }
    std::optional<fs::path> chat_log_path() override { return server_.chat_log().chat_log_path(); }
    Desktop& desktop() override { return server_.desktop(); }
    input_result do_input(std::string_view kind, const std::string& value) override {
        return server_.do_input(kind, value);
    }

private:
    CompanionServer& server_;
};

}  // namespace

std::shared_ptr<PcServerEnds> link_server_ends(CompanionServer& server) {
    return std::make_shared<LinkServerEnds>(server);
}

std::optional<named_key> key_name_for(const key_events& events) {
    if (events == key_events{{KEY_ENTER_CODE, 1}, {KEY_ENTER_CODE, 0}}) return named_key("ENTER");
    std::vector<int> down;
    for (const auto& [code, value] : events)
        if (value == 1) down.push_back(code);
    if (down.size() != 2 || down[0] != KEY_LEFTCTRL_CODE) return std::nullopt;
    for (const auto& [code, letter] : PC_LINUX_LETTERS)
        if (code == down[1]) return named_key("CTRL+") + letter;
    return std::nullopt;
}

std::string key_events_repr(const key_events& events) {
    std::string out = "(";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) out += ", ";
        out += "(" + std::to_string(events[i].first) + ", " + std::to_string(events[i].second) + ")";
    }
    if (events.size() == 1) out += ",";
    return out + ")";
}

// ---- construction ----

VoiceOptions PCVoiceChat::voice_options(const PCVoiceChatOptions& o) {
    VoiceOptions v;
    v.context_file = path_utf8((o.config_dir ? *o.config_dir : fs::path()) / "wow_context.json");
    v.lazy_load = true;
    v.preset = o.preset;
    v.model_size = o.model_id;
    v.transcription_language = "en";
    v.remember_last_channel = true;
    v.remember_channel_minutes = 5;
    v.talk_speed = "auto";
    v.audio = o.audio;
    v.clock = o.clock;
    // Without one given, the engine's own: the speech engine behind the voice-activity filter.
    v.speech_library = o.speech_library ? o.speech_library : std::make_shared<speech::WhisperLibrary>();
    v.talk_speed_file = o.talk_speed_file;
    v.learning_factory = o.learning_factory;
    return v;
}

PCVoiceChat::PCVoiceChat(PCVoiceChatOptions options)
    : VuRUraruZari(voice_options(options)), pc_(std::move(options)) {
    if (!pc_.server) throw std::invalid_argument("the PC engine needs the link server");
    wow_only = true;
    if (!pc_.gpu_pack_installed) pc_.gpu_pack_installed = [] { return gpu_pack_installed(); };
    if (!pc_.cuda_usable) pc_.cuda_usable = [] { return cuda_usable(); };
    upgrades_shared_->engine = this;

    privacy_pending = [] { return privacy::blocks_talk(); };
    privacy_changed = [] { return privacy::notice_changed(); };
    version_unsupported = [] { return unsupported_now(); };
    update_waiting = [] { return waiting_version(); };
}

PCVoiceChat::~PCVoiceChat() { shutdown(); }

void PCVoiceChat::init() {
    VuRUraruZari::init();
    if (auto service = learning()) {
        try {
            {
                std::lock_guard lock(session_source_->mutex);
                session_source_->engine = this;
            }
            service->set_remote_session_provider([source = session_source_]() -> std::optional<wow_session_record> {
                std::lock_guard lock(source->mutex);
                if (!source->engine) return std::nullopt;
                return source->engine->_pc_session();
            });
        } catch (const std::exception& e) {
            log_line(std::string("SocialContext warning: ") + e.what());
        }
    }
}

void PCVoiceChat::shutdown() {
    if (pc_shut_down_.exchange(true)) return;
    {
        std::lock_guard lock(session_source_->mutex);
        session_source_->engine = nullptr;
    }
    stop_upgrades();
    VuRUraruZari::shutdown();
}

// ---- toasts ----

void PCVoiceChat::_show_companion_message(const std::string& text) {
    VuRUraruZari::_show_companion_message(text);
    try {
        if (pc_.notify) pc_.notify("Nimbrel", text);
    } catch (...) {
    }
}

void PCVoiceChat::_show_voice_toast(const std::string& title, const std::string& body, bool critical) {
    std::string shown = body;
    for (const auto& [deck, pc] : PC_WORDING) {
        if (body == deck) {
            shown = pc;
            break;
        }
    }
    VuRUraruZari::_show_voice_toast(title, shown, critical);
    try {
        if (pc_.notify) pc_.notify(title, shown);
    } catch (const std::exception& e) {
        log_line(std::string("Notification failed: ") + e.what());
    } catch (...) {
        log_line("Notification failed: unknown error");
    }
}

void PCVoiceChat::_start_companion_pairing() {
    _show_voice_toast("Pairing", "On the PC, pairing starts from the Steam Deck.");
}

// The PC unpairs from its window; the command only points there.
bool PCVoiceChat::_unpair_companion() {
    _show_voice_toast("Pairing", "Unpair the Steam Deck in the Nimbrel window.");
    return false;
}

// ---- WoW ----

std::string PCVoiceChat::wow_location() { return pc_.server->wow() ? "pc" : ""; }

bool PCVoiceChat::_wow_front() { return in_front(pc_.server->wow()); }

bool PCVoiceChat::in_front(const std::optional<pc_wow_record>& w) {
    try {
        return w && pc_.server->desktop().wow_in_front(w->pid);
    } catch (...) {
        return false;
    }
}

bool PCVoiceChat::_wow_only_blocks() {
    const auto w = pc_.server->wow();  // once: the watch thread may replace it meanwhile
    if (!w) {
        log_line("Not sent: WoW isn't running");
        _show_voice_toast("WoW isn't running", "Start WoW first.");
        return true;
    }
    if (!in_front(w)) {
        log_line("Not sent: WoW isn't the active window");
        _show_voice_toast("Not sent", "Click into WoW first, then use push-to-talk.");
        return true;
    }
    return false;
}

std::string PCVoiceChat::_wow_client_folder() {
    const auto w = pc_.server->wow();
    if (!w) return "";
    return wow_client_folder({w->folder, w->log_path});
}

bool PCVoiceChat::_wow_link_addon() {
    // The record always carries the server's own look at the client folder.
    const auto w = pc_.server->wow();
    return w && w->link_addon;
}

std::optional<wow_session_record> PCVoiceChat::_pc_session() {
    const auto w = pc_.server->wow();
    if (!w) return std::nullopt;
    wow_session_record s;
    s.pid = w->pid;
    s.start_ticks = 0;
    s.cmdline = w->exe.empty() ? "WoW" : w->exe;
    s.token = "pc:" + std::to_string(w->pid) + ":" + w->started;
    std::optional<fs::path> log;
    try {
        log = pc_.server->chat_log_path();
    } catch (const std::exception& e) {
        log_line(std::string("Chat log path unknown: ") + e.what());
    }
    if (log) {
        s.log_path = log->string();
    } else if (!w->log_path.empty()) {
        s.log_path = w->log_path;
    }
    s.remote = false;
    return s;
}

// ---- microphone ----

std::optional<int> PCVoiceChat::_get_pipewire_input_device() {
    if (!pc_.mic_index) return std::nullopt;
    try {
        return pc_.mic_index();
    } catch (const std::exception& e) {
        log_line(std::string("Microphone choice unreadable, using the system default: ") + e.what());
    } catch (...) {
        log_line("Microphone choice unreadable, using the system default");
    }
    return std::nullopt;
}

bool PCVoiceChat::_mic_is_bluetooth(std::optional<int> device) {
    const double now = clock().monotonic();
    const auto cached = bluetooth_cache_.load();
    if (cached && cached->device == device && now - cached->at < BLUETOOTH_CACHE_SECONDS) return cached->answer;
    bool answer = false;
    try {
        answer = pc_.mic_bluetooth && pc_.mic_bluetooth();
    } catch (...) {
        answer = false;
    }
    bluetooth_cache_.store(std::make_shared<const BluetoothAnswer>(BluetoothAnswer{now, answer, device}));
    return answer;
}

// ---- keys and text ----

bool PCVoiceChat::_pc_input(std::string_view kind, const std::string& value, LeveledLogger& logger,
                            std::string_view label) {
    input_result r = input_result::refused("no answer");
    try {
        r = pc_.server->do_input(kind, value);
    } catch (const std::exception& e) {
        r = input_result::refused(e.what());
    }
    if (r.ok) return true;
    logger.error(std::string(label) + " not sent on the PC: " + r.error.value_or(""));
    return false;
}

bool PCVoiceChat::_press_keys(const key_events& events, LeveledLogger& logger, std::string_view label) {
    const std::size_t taps = events.size() / 2;
    bool backspaces = taps >= 1 && events.size() == 2 * taps;
    for (std::size_t i = 0; backspaces && i < taps; ++i)
        backspaces = events[2 * i] == std::pair{PC_LINUX_BACKSPACE, 1} &&
                     events[2 * i + 1] == std::pair{PC_LINUX_BACKSPACE, 0};
    if (backspaces) {
        for (std::size_t i = 0; i < taps; ++i)
            if (!_pc_input("key", "BACKSPACE", logger, label)) return false;
        return true;
    }
    const auto name = key_name_for(events);
    if (!name) {
        logger.error(std::string(label) + " not sent: no PC key for " + key_events_repr(events));
        return false;
    }
    return _pc_input("key", *name, logger, label);
}

std::optional<std::string> PCVoiceChat::_inject_text(const std::string& text, LeveledLogger& logger, double, double,
                                                     double) {
    if (_pc_input("type", text, logger, "Text")) return std::string("pc");
    _report_diagnostic("text_injection.failed");
    return std::nullopt;
}

bool PCVoiceChat::_send_voice_key(const std::string& key_action, LeveledLogger& logger) {
    return _pc_input("key", key_action, logger, key_action);
}

bool PCVoiceChat::_paste_deck_clipboard(LeveledLogger& logger) { return _pc_input("key", "CTRL+V", logger, "Paste"); }

}  // namespace nim
