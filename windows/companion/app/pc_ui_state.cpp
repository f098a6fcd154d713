// The ui_state document every page polls, built afresh from the live objects at each call,
// and the small guarded calls the pages make through the shell: the learning lists, the
// engine's test and report buttons, the Emote words document.
#include "pc_ui.hpp"

#include "companion_forwarding.hpp"
#include "nim_commands.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "pc_social_source.hpp"
#include "pc_voice_learning.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace nim {

// Gathers what the pages show into one JSON document and runs their small requests against the
// voice engine and the learning service. state() takes a snapshot, the engine and the current
// download, and passes them to helpers that each build one section. Many engine reads go through
// engine_value, which replaces an exception with a fallback so that one failing read doesn't cost
// the page the whole document. The request methods log a failure and answer with null, false or an
// empty list. The learning service is found through the engine's hooks, so without an engine there
// is none.
std::shared_ptr<SocialContextManager> social_context_of(const PCVoiceChat* engine) {
    if (!engine) return nullptr;
    const auto hooks = engine->learning();
    if (const auto* source = dynamic_cast<const SocialContextSource*>(hooks.get())) return source->social_context();
    return learning_manager(hooks);  // the app's own learning service
}

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

bool file_exists(const fs::path& path) {
    // The error_code overload doesn't throw for file system errors; a path that can't be checked
    // counts as missing.
    std::error_code ec;
    return fs::exists(path, ec);
}

// Done over total, never above the whole: a download may report more bytes than it announced.
double share_of(long long done, long long total) {
    // An unknown total shows as no progress and keeps the division away from zero. 120 of 100
    // bytes gives 1.0.
    if (total <= 0) return 0.0;
    return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
}

// Load seconds in the shortest general form: 4.2, and 12 for 12.0.
std::string seconds_text(double seconds) {
    // Rounding comes first, so 11.96 becomes 12.0 and prints as 12, while 4.23 prints as 4.2. The
    // finite and size checks keep the cast to long long within range.
    const double v = py_round(seconds, 1);
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
        return std::to_string(static_cast<long long>(v));
    return format_float(v);
}

// 1-based positions of item in the queue.
std::vector<int> positions(const download_record& run, const std::string& item) {
    // An item may stand in the queue more than once, so every position is kept: in A, B, A the
    // item A gives 1 and 3.
    std::vector<int> out;
    for (std::size_t i = 0; i < run.queue.size(); ++i)
        if (run.queue[i] == item) out.push_back(static_cast<int>(i) + 1);
    return out;
}

// from is a 1-based step like the positions. Passing the current step includes the item being
// fetched; passing step + 1 leaves only those still waiting.
bool at_or_after(const download_record& run, const std::string& item, int from) {
    const auto at = positions(run, item);
    return std::any_of(at.begin(), at.end(), [&](int p) { return p >= from; });
}

// The fallback has the type read() returns, so both paths give the same type. Any exception is
// swallowed without a log line, which suits a call that is repeated at every poll.
template <class F>
auto engine_value(F&& read, decltype(read()) fallback) -> decltype(read()) {
    try {
        return read();
    } catch (...) {
        return fallback;
    }
}

}  // namespace

std::shared_ptr<SocialContextManager> UiApp::_social_context() const { return social_context_of(voice.engine().get()); }

Json UiApp::state() {
    // status, gear and rows from one snapshot, so they always agree
    const Json snap = _snapshot();
    const status_line_t line = status_line(snap);
    // The shared pointer keeps this engine alive while the document is built, even if voice lets
    // go of it meanwhile, and the voice and model sections describe the same one.
    const auto engine = voice.engine();
    const auto run = voice.download();

    Json doc = Json::object();
    doc["started"] = snap["started"];
    doc["setup_step"] = _setup_step.get();
    doc["status"] = line.to_json();
    doc["gear_warn"] = gear_warn(snap, line);
    doc["rows"] = Json{{"thispc", this_pc_row(snap, line).to_json()},
                       {"deck", deck_row(snap).to_json()},
                       {"ptt", ptt_row(snap).to_json()}};
    doc["version"] = VERSION;
    doc["copyright"] = _copyright_line();
    doc["unsupported"] = web_updates ? engine_value([&] { return web_updates->unsupported(); }, false) : false;
    doc["update_message"] = web_updates ? engine_value([&] { return web_updates->message(); }, std::string()) : "";
    doc["update_ready"] = snap["update_ready"];
    doc["voice"] = _voice_state(engine);
    doc["model"] = _model_state(engine, run);
    doc["pc"] = _pc_state();
    // These come from the snapshot, which _pc_state() doesn't get. They must follow the assignment
    // of doc["pc"], which would overwrite them.
    doc["pc"]["wow_needs_rights"] = snap["wow_needs_rights"];
    doc["pc"]["rights_off"] = snap["rights_off"];
    doc["pc"]["update_check"] = web_updates ? engine_value([&] { return web_updates->check_state(); }, std::string()) : "";
    doc["deck"] = _deck_state();
    doc["test"] = engine ? engine_value([&] { return engine->test_status(); }, Json::object()) : Json::object();
    doc["report"] = engine ? engine_value([&] { return engine->report_status(); }, Json::object()) : Json::object();
    // The level counts only while recording; otherwise the meter reads zero instead of a leftover
    // value.
    doc["mic_level"] = engine && voice.recording.load() ? engine->mic_level.load() : 0.0;
    doc["panel_open"] = _panel_open.load();
    doc["sizes"] = Json{{"window", size("window")}, {"panel", size("panel")}, {"panelpad", size("panelpad")}};
    doc["handheld"] = text_or_null(handheld);
    return doc;
}

// engine may be null: settings such as the microphone and the push-to-talk combos come from voice
// and are reported without it, while the engine's own values take fallbacks.
Json UiApp::_voice_state(const std::shared_ptr<PCVoiceChat>& engine) {
    const Combo keyboard = voice.keyboard_combo();
    const Combo controller = voice.controller_combo();
    const auto words = [&](const Combo& c) { return c.empty() ? std::string() : voice.combo_text(c); };
    const bool ptt_set = voice.ptt_set();
    const Combo panel_pad = panel_controller_part();

    Json v = Json::object();
    v["on"] = voice.enabled();
    v["engine_ready"] = engine != nullptr;
    v["ptt"] = Json{{"keyboard", words(keyboard)},
                    {"controller", words(controller)},
                    {"text", voice.combo_text()},
                    {"hold", ptt_set ? voice.hold_text() : std::string()}};
    v["panel"] = _panel_texts();
    v["ptt_bits"] = Json{{"controller", grid_bits(controller)}};
    v["panel_bits"] = Json{{"controller", grid_bits(panel_pad)}};
    v["panel_hold"] = Json{{"keyboard", panel_hold("keyboard")}, {"controller", panel_hold("controller")}};
    v["capture"] = _capture_state();
    v["mic"] = voice.mic();
    v["talk_speed"] = voice.talk_speed();
    v["preroll"] = voice.preroll();
    // The learned limit is rounded to whole seconds; 16 is shown when there is no engine or the
    // read throws.
    v["record_auto"] =
        engine ? engine_value([&] { return static_cast<long long>(py_round(engine->talk_speed_learner.learned_limit_seconds())); },
                              16LL)
               : 16LL;
    v["remember_minutes"] = voice.remember_channel_minutes();
    v["item_brackets"] = voice.item_brackets();
    v["vocab_fix_level"] = voice.vocab_fix_level();
    v["recording"] = voice.recording.load();
    v["busy"] = voice.busy.load();
    v["record_left"] = engine ? engine_value([&] { return engine->record_limit_remaining(); }, 0.0) : 0.0;
    v["deck_listens"] = voice.deck_connected();
    return v;
}

Json UiApp::_model_state(const std::shared_ptr<PCVoiceChat>& engine, const std::shared_ptr<const download_record>& run) {
    const std::string chosen = voice.model_id();
    // Every later use of *run is guarded by running, since run may be null. A record with an empty
    // what counts as no download.
    const bool running = run && !run->what.empty();
    // Queue positions start at 1, so a step not yet set is treated as the first.
    const int step = running && run->step > 0 ? run->step : 1;
    const auto pc = _pc.get();
    // Stays empty until the PC's data is known, and an empty optional equals no id, so no model is
    // marked as suited. in_use works the same way without an engine.
    const std::optional<std::string> suits = pc ? std::optional<std::string>(recommended_model(*pc)) : std::nullopt;
    const std::optional<std::string> in_use = engine ? engine->pc_model_in_use() : std::nullopt;

    Json models = Json::array();
    // Stays false when the chosen id isn't in MODELS, so the line below reports it as not
    // downloaded.
    bool chosen_installed = false;
    for (const Model& m : MODELS) {
        const bool installed = is_installed(m.id);
        if (m.id == chosen) chosen_installed = installed;
        // With A, B queued and A running as step 1, A is downloading and B, at position 2, is
        // queued because it reaches step + 1.
        models.push_back(Json{{"id", m.id},
                              {"label", m.label},
                              {"good_for", m.good_for},
                              {"size", _mb(m.size_gb)},
                              {"installed", installed},
                              {"suited", suits == m.id},
                              {"required", m.id == FAST_MODEL},
                              {"chosen", m.id == chosen},
                              {"in_use", in_use == m.id},
                              {"downloading", running && run->what == m.id},
                              {"queued", running && at_or_after(*run, m.id, step + 1)},
                              {"needs_gpu", m.needs_gpu}});
    }

    const std::string label = _model_label(chosen).value_or(chosen);
    std::string line = label;
    const auto loaded = engine ? engine_value([&] { return engine->pc_load_seconds(); }, {}) : std::map<std::string, double>{};
    // The order decides the text: a chosen model already in use shows its load time, then a
    // missing one shows its download, and only an installed one can show as loading. If none
    // applies, the plain label stays.
    if (engine && in_use == chosen && loaded.count(chosen)) {
        line = label + " (loaded in " + seconds_text(loaded.at(chosen)) + " s)";
    } else if (!chosen_installed) {
        // Uses step, not step + 1, so a chosen model that is still waiting its turn also reads as
        // downloading.
        line = label + (running && at_or_after(*run, chosen, step) ? " (downloading)" : " (not downloaded)");
    } else if (engine && engine_value([&] { return engine->pc_filling_in().has_value(); }, false)) {
        line = label + " (loading\u2026)";
    } else if (engine && engine->model_loading.load()) {
        line = label + " (loading\u2026)";
    }

    // Stays null when nothing is running, as gpu does below without a known graphics card.
    Json download;
    if (running) {
        // Keeps the page from showing 105 of 100 MB. With an unknown total the raw count is shown,
        // while the share stays at 0.
        const long long done = run->total > 0 ? std::min(run->done, run->total) : run->done;
        download = Json{{"what", run->what},
                        {"label", download_label(run->what)},
                        {"share", share_of(run->done, run->total)},
                        {"done_mb", static_cast<long long>(py_round(static_cast<double>(done) / 1e6))},
                        {"total_mb", static_cast<long long>(py_round(static_cast<double>(run->total) / 1e6))},
                        {"step", step},
                        {"steps", run->steps > 0 ? run->steps : 1}};
    }

    Json gpu;
    if (pc && pc->gpu && !pc->gpu->empty()) {
        // Read once, so the device and the model tested below belong to the same answer.
        // Installing the pack isn't enough for in_use: a model has to be loaded on "cuda".
        const auto use = engine ? engine->model_in_use() : nullptr;
        gpu = Json{{"name", *pc->gpu},
                   {"pack", gpu_pack_installed()},
                   {"coming", running && at_or_after(*run, "gpu", step)},
                   {"in_use", use && use->device == "cuda" && use->model != nullptr}};
    }

    return Json{{"models", models},
                {"line", line},
                {"chosen", chosen},
                {"download", download},
                {"gpu", gpu},
                {"pc_known", pc.has_value()},
                {"error", text_or_null(voice.last_download_error.get())}};
}

// The log text has three cases: no path, a path whose file doesn't exist yet, and a file that is
// there. log_found is already true in the second, since it only asks for the path.
Json UiApp::_pc_state() {
    ChatLogForwarder& forwarder = server.chat_log();
    const auto path = forwarder.chat_log_path();
    std::string log = "Not found yet. It's found once WoW is running.";
    if (path && !file_exists(*path)) {
        log = "Found. WoW writes it after you log in.";
    } else if (path) {
        log = "Found.";
        const long long sent = forwarder.lines_forwarded();
        // One line gives "Found. 1 line sent to the Steam Deck." and two give "2 lines". At zero
        // the sentence is left out.
        if (sent > 0) log += " " + std::to_string(sent) + " line" + (sent == 1 ? "" : "s") + " sent to the Steam Deck.";
    }
    const Json chosen = settings.get("log_path");

    Json update;
    // An update that is ready hides any progress. Otherwise the progress from deck_updates goes
    // before that from web_updates, and update stays null if neither has one.
    if (const auto ready = web_updates ? web_updates->ready_update() : std::nullopt) {
        update = Json{{"version", ready->version}, {"ready", true}};
    } else {
        auto progress = deck_updates ? deck_updates->update_progress() : std::nullopt;
        if (!progress && web_updates) progress = web_updates->progress();
        if (progress) update = Json{{"version", progress->first}, {"ready", false}, {"share", progress->second}};
    }

    return Json{{"log", log},
                {"log_found", path.has_value()},
                {"log_chosen", chosen.is_string() && !chosen.get<std::string>().empty()},
                {"autostart", autostart()},
                {"start_hidden", start_hidden()},
                {"update", update},
                {"errors", _problems(voice.engine())}};
}

// Returns the texts in a fixed order, start error first and server error last; an empty list means
// nothing to show. Only the server error expires with time.
std::vector<std::string> UiApp::_problems(const std::shared_ptr<PCVoiceChat>& engine) {
    std::vector<std::string> out;
    if (const auto error = start_error.get(); error && !error->empty()) out.push_back(*error);
    if (voice.engine_error()) out.push_back("Voice on this PC couldn't start. Restart Nimbrel.");
    // A load error is reported only while no model is loaded, so a failed load stays quiet when
    // another model is still there to work with.
    if (engine && engine->model_load_error.get() && !engine->model.get())
        out.push_back("The speech model didn't load. Pick Fast, or restart Nimbrel.");
    const auto error = server.last_error();
    if (error && !error->empty()) {
        const double now = monotonic();
        // compared and replaced in one step: concurrent builds agree on when a text was first seen
        const double first = _problem_seen.with([&](std::pair<std::optional<std::string>, double>& seen) {
            if (seen.first != *error) seen = {*error, now};
            return seen.second;
        });
        if (now - first < PROBLEM_SHOW_SECONDS) out.push_back(plain_problem(*error));
    }
    return out;
}

// Paired and connected are separate: a paired deck that is switched off keeps its name and version
// here while connected is false. A paired deck without a name is shown as "Steam Deck".
Json UiApp::_deck_state() {
    const auto deck = settings.deck_info();
    const Json address = settings.get("deck_address");
    return Json{{"paired", deck.has_value()},
                {"name", deck ? (deck->name.empty() ? std::string("Steam Deck") : deck->name) : std::string()},
                {"version", deck ? deck->version : std::string()},
                {"connected", server.connection() != nullptr},
                {"link_on", server.deck_link_on()},
                {"address", address.is_string() ? address.get<std::string>() : std::string()}};
}

// The method name serves only the log. Null means no service or a failed operation, so a caller
// can't tell these apart from the result. The local shared pointer keeps the service alive while
// the operation uses its reference.
Json UiApp::social(const std::string& method, const std::function<Json(SocialContextManager&)>& operation) {
    try {
        const auto service = _social_context();
        if (!service) return nullptr;
        return operation(*service);
    } catch (const std::exception& e) {
        log_line("Learning lists: " + method + " failed: " + e.what());
    } catch (...) {
        log_line("Learning lists: " + method + " failed: unknown error");
    }
    return nullptr;
}

// The name is matched against a fixed list and never used to look anything up. True means the call
// returned without throwing, not that a test or report has finished.
bool UiApp::engine_call(const std::string& name) {
    const auto engine = voice.engine();
    if (!engine) return false;
    try {
        if (name == "arm_test") {
            engine->arm_test();
        } else if (name == "cancel_test") {
            engine->cancel_test();
        } else if (name == "cancel_report") {
            engine->cancel_report();
        } else {
            // Caught just below, so an unknown name is logged and returns false like any other
            // failure.
            throw std::invalid_argument("no such operation");
        }
        return true;
    } catch (const std::exception& e) {
        log_line(name + " failed: " + e.what());
        return false;
    }
}

Json UiApp::emote_words() {
    try {
        const CommandTables& tables = command_tables();
        // Read once, so every word is checked against the same set of ticks.
        const auto ticked = voice.emote_words();
        Json categories = Json::array();
        for (const EmoteWordCategory& c : tables.EMOTE_WORD_CATEGORIES) {
            Json words = Json::array();
            for (const std::string& w : c.words) {
                // find() gives a null pointer for a word without an entry; the word is still
                // listed, with an empty emote.
                const std::string* emote = tables.WOW_EMOTE_ALL_ACTIONS.find(w);
                words.push_back(Json{{"word", w},
                                     {"emote", emote ? *emote : std::string()},
                                     {"on", std::find(ticked.begin(), ticked.end(), w) != ticked.end()}});
            }
            categories.push_back(Json{{"key", c.key}, {"label", c.label}, {"words", words}});
        }
        return Json{{"on", voice.emote_words_on()}, {"categories", categories}};
    } catch (const std::exception& e) {
        log_line(std::string("Emote words unavailable: ") + e.what());
        // Keeps the categories key as an empty array, so a page can loop over it as usual; the
        // "on" key is absent here.
        return Json{{"categories", Json::array()}};
    }
}

// Empty without an engine, when no model is filling in, or when the read throws, so a caller has
// one case to handle.
std::optional<std::string> UiApp::_filling_label() {
    const auto engine = voice.engine();
    if (!engine) return std::nullopt;
    try {
        const auto id = engine->pc_filling_in();
        return id ? _model_label(*id) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace nim
