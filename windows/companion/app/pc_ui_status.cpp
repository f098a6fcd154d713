// The flat snapshot the status rules read, made afresh from the live objects at each call.
#include "pc_ui.hpp"

#include "nim_local.hpp"
#include "nim_privacy.hpp"
#include "pc_updates.hpp"

#include <algorithm>

namespace nim {

// Gathers the state of the voice owner, the server, the settings, the microphones and the updater
// into one Json object, which _status hands to status_line. The sources are read one after
// another, so two fields may describe slightly different moments. The engine, the chosen model and
// the download record are fetched once at the top and reused, so the fields drawn from them agree.
// An absent optional value becomes Json null; a model id without a label, "gpu" among them, is
// such a case.
std::optional<std::string> UiApp::_model_label(const std::string& id) {
    if (id.empty() || id == "gpu") return std::nullopt;
    for (const Model& m : MODELS)
        if (m.id == id) return m.label;
    return std::nullopt;
}

Json UiApp::_snapshot() {
    // Null until the job thread has published an engine, so each use below tests it. The shared
    // pointer keeps the engine alive until the snapshot is done.
    const auto engine = voice.engine();
    const std::string chosen = voice.model_id();
    const auto run = voice.download();

    Json download;
    if (run && !run->what.empty()) {
        const std::string& what = run->what;
        // The pack always counts as needed, and so does any item while the fast model is absent.
        // Once that is installed, only the chosen or the fast model does: a third model
        // downloading gives false.
        const bool needed = what == "gpu" || !voice.fast_installed() || what == chosen || what == FAST_MODEL;
        const auto label = _model_label(what);
        download = Json{{"what", what},
                        {"needed", needed},
                        {"label", label ? Json(*label) : Json()},
                        // a download may report more bytes than it announced: never past the whole
                        {"share", run->total > 0 ? std::clamp(static_cast<double>(run->done) /
                                                                  static_cast<double>(run->total),
                                                              0.0, 1.0)
                                                 : 0.0}};
    }

    // The first cause found wins: a failed engine build, then a failed model load, then "missing".
    // A download record holds "missing" back, since a model may be on its way.
    std::optional<std::string> model_error = voice.engine_error();
    if (!model_error && engine) model_error = engine->model_load_error.get();
    if (!model_error && !run && !is_installed(FAST_MODEL) && !is_installed(chosen)) model_error = "missing";

    std::optional<std::string> filling;
    if (engine)
        if (const auto id = engine->pc_filling_in()) filling = _model_label(*id);

    const auto deck = settings.deck_info();
    // mic_missing needs a list that is present and empty, so an unset list doesn't read as a PC
    // without microphones.
    const auto mics = _mics.get();
    const auto last = voice.last_used.get();
    const auto error = start_error.get();
    bool privacy_pending = true;  // a failing rule counts as not answered
    try {
        privacy_pending = privacy::blocks_talk();
    } catch (const std::exception&) {
    }
    return Json{{"start_error", error ? Json(*error) : Json()},
                {"started", started.load()},
                {"privacy_pending", privacy_pending},
                {"voice_on", voice.enabled()},
                {"deck_paired", deck.has_value()},
                {"deck_connected", server.connection() != nullptr},
                {"last_ptt", last ? Json(*last) : Json()},
                {"deck_link_on", server.deck_link_on()},
                {"deck_version", deck ? Json(deck->version) : Json()},
                {"download", download},
                {"ptt_set", voice.ptt_set()},
                {"ptt_text", voice.combo_text()},
                {"engine_loading", voice.engine_loading()},
                {"model_loading", engine && engine->model_loading.load()},
                {"model_ready", engine && engine->model.get() != nullptr},
                {"model_error", model_error ? Json(*model_error) : Json()},
                {"mic_missing", mics.has_value() && mics->empty()},
                {"filling", filling ? Json(*filling) : Json()},
                {"wow", server.wow().has_value()},
                {"wow_needs_rights", voice.wow_needs_rights.load()},
                {"rights_off", rights_off.load()},
                {"recording", voice.recording.load()},
                {"busy", voice.busy.load()},
                {"update_ready", web_updates && web_updates->ready_update().has_value()},
                {"version", VERSION}};
}

status_line_t UiApp::_status() { return status_line(_snapshot()); }

}  // namespace nim
