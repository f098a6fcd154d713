// The speech self-test and the window self-test of the built executable.
#include "pc_selftest.hpp"

#include "nim_files.hpp"
#include "nim_legal.hpp"
#include "nim_log.hpp"
#include "nim_text.hpp"
#include "pc_engine.hpp"
#include "pc_mics.hpp"
#include "pc_models.hpp"
#include "pc_ui.hpp"
#include "pc_voice_learning.hpp"
#include "win_webview.hpp"
#include "win_windows.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <typeinfo>

namespace nim::pc_selftest {

// Pairs of resource folder and file name. run_ui looks for each on disk, and one that isn't found
// fails the window self-test even when every page loads.
const std::vector<std::pair<std::string, std::string>> RESOURCE_FILES = {
    {"ui", "index.html"}, {"ui", "panel.html"}, {"ui", "toast.html"},   {"ui", "pair.html"},
    {"ui", "app.js"},     {"ui", "app.css"},    {"ui", "texts.js"},     {"ui", "fonts/Inter-Regular.woff2"},
    {"icons", "mark-white.ico"},                {"icons", "tray.ico"},
};

namespace {

// Measured on the steady clock, so a change of the system time during a long download can't
// distort the duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Shortens a C++ type name for the result file, for example "std::runtime_error" to
// "runtime_error". If demangling fails, the raw type name is used.
std::string kind_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer that the caller owns, hence std::free as the
    // deleter.
    std::unique_ptr<char, void (*)(void*)> full(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && full ? full.get() : type.name();
    // std::throw_with_nested wraps the thrown type; the kind is the wrapped one
    const std::string wrapper = "std::_Nested_exception<";
    if (name.rfind(wrapper, 0) == 0 && name.back() == '>') name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    const std::size_t plain = name.find('<');
    // Looks for the last "::" before the template arguments only: "a::B<c::D>" must become
    // "B<c::D>", not "D>".
    const std::size_t colons = name.rfind("::", plain == std::string::npos ? std::string::npos : plain);
    if (colons != std::string::npos && (plain == std::string::npos || colons < plain)) name = name.substr(colons + 2);
    return name;
}

// Each error of a chain, the outermost first, as "<kind>: <message>".
void describe(const std::exception_ptr& error, std::vector<std::string>& lines) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // typeid on the reference gives the type actually thrown, not std::exception.
        lines.push_back(kind_name(typeid(e)) + ": " + e.what());
        try {
            // Does nothing for an error without a nested one, which ends the recursion. Otherwise
            // the inner error is thrown and described by the handler below, so lines runs from the
            // outermost error to the root cause.
            std::rethrow_if_nested(e);
        } catch (...) {
            describe(std::current_exception(), lines);
        }
    } catch (...) {
        lines.push_back("unknown error: no message");
    }
}

// A failed write becomes a log line and false, which both callers turn into exit code 1.
bool write_result(const fs::path& path, const Json& doc) {
    try {
        write_file_atomic(path, dump_json_file(doc, 2));
        return true;
    } catch (const std::exception& e) {
        log_line("Could not write the self-test result " + path.string() + ": " + e.what());
        return false;
    }
}

fs::path folder_of(const fs::path& result) {
    std::error_code ec;
    // A bare "result.json" has an empty parent path, so the path is made absolute first. If that
    // fails, the path is used as given.
    const fs::path full = fs::absolute(result, ec);
    return (ec ? result : full).parent_path();
}

// The speech self-test's server: no WoW, no Deck, no chat log, and no typing.
class MinimalServer final : public PcServerEnds {
public:
    std::optional<pc_wow_record> wow() override { return std::nullopt; }
    std::optional<fs::path> chat_log_path() override { return std::nullopt; }
    Desktop& desktop() override { return desktop_; }
    // Refuses every request with the same reason, so a transcribed text can't end up as typing
    // during the test.
    input_result do_input(std::string_view, const std::string&) override {
        return input_result::refused("wow_not_running");
    }

private:
    Desktop desktop_;
};

// The window self-test's page interface: one operation.
class PingApi final : public PageApi {
public:
    Json call(const std::string& method, const Json&) override {
        // window_check compares this exact answer, so the two texts must be changed together.
        if (method == "ping") return "pong";
        throw std::invalid_argument("no such call: " + method);
    }
};


double page_wait_seconds() {
#ifndef NIM_PACKAGED
    // The override can only shorten the wait: it counts when the whole text is a number above 0
    // and below PAGE_LOAD_SECONDS. "5s", "0" and "nan" fall through to the default.
    if (const char* v = std::getenv(PAGE_WAIT_OVERRIDE); v && *v) {
        char* end = nullptr;
        const double s = std::strtod(v, &end);
        if (end && *end == '\0' && s > 0 && s < PAGE_LOAD_SECONDS) return s;
    }
#endif
    return PAGE_LOAD_SECONDS;
}

// The result document, shared by the main thread and the layer's start thread.
class Document {
public:
    // Setting a key again replaces its value, so a later error takes the place of an earlier one.
    void set(const std::string& key, Json value) {
        std::lock_guard lock(mutex_);
        doc_[key] = std::move(value);
    }
    // Returns a copy made under the lock, so the caller can read and write it out while the other
    // thread may still be setting values.
    Json get() const {
        std::lock_guard lock(mutex_);
        return doc_;
    }

private:
    mutable std::mutex mutex_;
    Json doc_ = Json::object();
};

using WindowSet = std::array<std::pair<const char*, std::shared_ptr<WebWindow>>, 3>;

// A missing, zero or negative handle becomes nullopt, so the callers have one case to test before
// they touch the native window.
std::optional<WindowHandle> handle_of(const std::shared_ptr<WebWindow>& window) {
    const auto h = window->native_handle();
    if (!h || *h <= 0) return std::nullopt;
    return static_cast<WindowHandle>(*h);
}

// As the app prepares its overlays: off the taskbar, its edges, shown off screen without
// taking the foreground.
void prepare_overlay(WinWindows* windows, const std::shared_ptr<WebWindow>& window, bool no_activate, bool square) {
    const auto handle = handle_of(window);
    // Without a handle or without window placement the page is still shown, since the page checks
    // that follow don't depend on placement.
    if (!handle || !windows) {
        window->show();
        return;
    }
    windows->keep_off_taskbar(*handle, no_activate);
    if (square) {
        windows->square_edges(*handle);
    } else {
        windows->round_corners(*handle);
    }
    // Read before show(), which may move the foreground. It is given back afterwards, unless this
    // window already had it.
    const auto before = windows->foreground_window();
    window->show();
    if (before && *before != *handle) windows->set_foreground_window(before);
}

Json answer(const std::shared_ptr<WebWindow>& window, const std::string& script) {
    // No value within SCRIPT_ANSWER_SECONDS becomes JSON null, which equals none of the expected
    // texts, so a silent page is recorded instead of stopping the check.
    const auto value = window->evaluate_js_result(script, SCRIPT_ANSWER_SECONDS);
    return value ? *value : Json();
}

void settle() { std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS)); }

// Runs on the layer's start thread.
void window_check(Document& doc, const WindowSet& set, WinWindows* windows) {
    const auto& toast = set[2].second;
    try {
        const double wait = page_wait_seconds();
        bool loaded = true;
        for (const auto& [key, window] : set) {
            // The wait applies to each window in turn, so three slow pages can take up to three
            // times as long. The first page that fails ends the loop, and the checks are skipped
            // but the windows are still destroyed.
            if (!window->loaded.wait(wait)) {
                doc.set("error", std::string("the ") + key + " page didn't load");
                loaded = false;
                break;
            }
        }
        if (loaded) {
            // Differing on purpose: the panel may be activated and gets square edges, the toast
            // must not be activated and gets round corners.
            prepare_overlay(windows, set[1].second, false, true);
            prepare_overlay(windows, toast, true, false);
            settle();
            doc.set("url", toast->url());
            // Yields the types of three globals as one text. ui_passed expects
            // "object,string,object", so a script that failed to load shows up as "undefined" in
            // its place.
            doc.set("page", answer(toast, "typeof nim + ',' + typeof LOGO_SVG + ',' + typeof MANUAL"));
            // The font answer is recorded for the reader of the result; ui_passed doesn't judge
            // it.
            doc.set("font", answer(toast, "document.fonts.load('16px Inter').then(f => f.length > 0 ? 'Inter' : 'missing')"));
            Json bridges = Json::object();
            bool all_pong = true;
            for (const auto& [key, window] : set) {
                // Each page calls ping through its own bridge to its own PingApi. One answer other
                // than "pong", null included, makes the overall verdict "failed".
                bridges[key] = answer(window, std::string(PAGE_BRIDGE_NAME) + ".api.ping()");
                all_pong = all_pong && bridges[key] == "pong";
            }
            doc.set("bridges", bridges);
            doc.set("bridge", all_pong ? "pong" : "failed");
            // Starts at 1 to leave the main window where it is. The two overlays are brought from
            // off screen to the corner, on top but without activation.
            for (std::size_t i = 1; i < set.size(); ++i) {
                const auto handle = handle_of(set[i].second);
                if (handle && windows)
                    windows->place_window(*handle, 0, 0, 340, 400, {.topmost = true, .activate = false, .show = true});
            }
            // The new placement needs time to take effect before the visibility is read.
            settle();
            // Two separate views of the same question: "visible" is what the page believes,
            // "forms_visible" is what the window system says. Without a handle or placement the
            // latter is false.
            Json visible = Json::object(), forms = Json::object();
            for (const auto& [key, window] : set) visible[key] = answer(window, "document.visibilityState");
            for (const auto& [key, window] : set) {
                const auto handle = handle_of(window);
                forms[key] = handle && windows && windows->is_visible(*handle);
            }
            doc.set("visible", visible);
            doc.set("forms_visible", forms);
        }
    } catch (...) {
        doc.set("error", error_line(std::current_exception()));
    }
    // Runs after success, a failed load and an exception alike. Each window has its own try block,
    // so one that can't be destroyed doesn't keep the others open.
    for (const auto& [key, window] : set) {
        try {
            window->destroy();
        } catch (...) {
        }
    }
}

bool ui_passed(const Json& doc) {
    // Gives empty text for a key that is absent or not text. The contains() test has to come
    // first, because operator[] on a const document requires the key to exist.
    const auto text = [&](const char* key) {
        return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
    };
    // The list must be there and be empty; a document that lacks it doesn't pass.
    if (!doc.contains("missing") || !doc["missing"].empty()) return false;
    if (text("page") != "object,string,object" || text("bridge") != "pong") return false;
    if (!doc.contains("forms_visible") || !doc.contains("visible")) return false;
    for (const char* key : {"main", "panel", "toast"})
        if (doc["forms_visible"].value(key, false) != true) return false;
    // The overlays are compared with the main page, not with a fixed word: "visible" for main and
    // "hidden" for the panel fails, the same state on all three passes.
    const Json& visible = doc["visible"];
    const Json main = visible.value("main", Json());
    return visible.value("panel", Json()) == main && visible.value("toast", Json()) == main;
}

}  // namespace

// Only the outermost error of the chain, for the short "error" field; trace gives the whole chain.
std::string error_line(const std::exception_ptr& error) {
    std::vector<std::string> lines;
    describe(error, lines);
    return lines.empty() ? std::string("unknown error: no message") : lines.front();
}

// For a nested error in the step "load" the text has three lines: "failed at: load", then
// "runtime_error: ..." and then "caused by: ..." with the inner error.
std::string trace(const std::string& step, const std::exception_ptr& error) {
    std::vector<std::string> lines;
    describe(error, lines);
    std::string out = "failed at: " + step;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "\n" : "\ncaused by: ") + lines[i];
    return out;
}

int run(const fs::path& wav, const fs::path& result, const std::string& model_id) {
    Json doc = Json::object();
    // Stays 1 until the last step has succeeded, so leaving the try block by any exception means
    // failure.
    int code = 1;
    // Updated before each stage begins, so the handler can name the stage that threw.
    std::string step = "models folder";
    // Declared outside the try block so that shutdown() is reached even when a later stage throws.
    std::shared_ptr<PCVoiceChat> engine;
    const fs::path folder = folder_of(result);
    std::error_code ec;
    // Checked before any work, because the models and the engine's settings go into this folder
    // too, and without it no result could be written after a long download.
    if (!fs::is_directory(folder, ec)) {
        // nothing is made there: not even the models folder
        log_line("Could not write the self-test result " + result.string() + ": no folder " + folder.string());
        return 1;
    }
    try {
        const fs::path root = folder / MODELS_FOLDER;
        doc["model"] = model_id;

        step = "download";
        auto began = std::chrono::steady_clock::now();
        // A model already in the folder isn't fetched again, and "download_s" then holds only the
        // time of the check.
        if (!is_installed(model_id, root)) download_model(model_id, {}, nullptr, root);
        doc["download_s"] = py_round(seconds_since(began), 1);

        step = "microphones";
        doc["microphones"] = Microphones().list_microphones().size();
        step = "graphics card";
        const PcInfo pc = this_pc();
        // Null when no graphics card was found, so the key is present either way.
        doc["gpu"] = pc.gpu ? Json(*pc.gpu) : Json();

        step = "engine";
        PCVoiceChatOptions o;
        o.server = std::make_shared<MinimalServer>();
        // The notice and microphone callbacks are stand-alone: notices go nowhere and no
        // microphone is chosen, since the audio comes from the wav file.
        o.notify = [](const std::string&, const std::string&) {};
        o.preset = wow_preset();
        o.model_id = model_id;
        o.mic_index = [] { return std::optional<int>(); };
        o.use_gpu = [] { return true; };
        o.models_root = root;
        o.config_dir = folder;
        o.learning_factory = pc_learning_factory();
        engine = std::make_shared<PCVoiceChat>(std::move(o));
        engine->init();

        step = "load";
        began = std::chrono::steady_clock::now();
        // A refused load is reported by return value, so it is turned into an exception here to
        // take the same path as every other failed stage.
        if (!engine->preload_model())
            throw std::runtime_error("model didn't load: " + engine->model_load_error.get().value_or("no reason given"));
        doc["load_s"] = py_round(seconds_since(began), 1);
        doc["device"] = engine->device_in_use();

        step = "transcribe";
        began = std::chrono::steady_clock::now();
        const std::string text = engine->transcribe_audio(wav);
        doc["text"] = text;
        doc["transcribe_s"] = py_round(seconds_since(began), 2);

        step = "close";
        // Closing belongs to the test: an error here still fails it, unlike one in shutdown()
        // below, which is only logged.
        if (auto learning = engine->learning()) learning->close();
        code = 0;
    } catch (...) {
        const auto error = std::current_exception();
        doc["error"] = error_line(error);
        doc["traceback"] = trace(step, error);
        log_line("Self-test failed: " + doc["error"].get<std::string>());
    }
    // Null when a stage before the engine's creation failed.
    if (engine) {
        try {
            engine->shutdown();
        } catch (const std::exception& e) {
            log_line(std::string("Self-test: the engine did not stop cleanly: ") + e.what());
        }
    }
    // A pass that can't be written counts as a failure, since whoever started the test reads the
    // file.
    if (!write_result(result, doc)) return 1;
    if (code == 0) log_line("Self-test passed: " + doc["text"].get<std::string>());
    return code;
}

int run_ui(const fs::path& result) {
    // The check may outlive this call when the layer gives up waiting for it.
    auto doc = std::make_shared<Document>();
    Json missing = Json::array();
    for (const auto& [folder, name] : RESOURCE_FILES) {
        std::error_code ec;
        // Only the name is listed, without its folder. The check goes on after a miss, so the
        // result names all missing files at once.
        if (!fs::is_regular_file(resource(folder) / name, ec)) missing.push_back(name);
    }
    // the licence pages' texts, found as those pages find them
    for (const std::string& name : {legal::LICENCE_FILE, legal::NOTICES_FILE})
        if (!legal::find_file(name)) missing.push_back(name);
    doc->set("missing", missing);
    try {
        std::unique_ptr<WebView> webview = make_webview(resource("ui"));
        // Stays null when the constructor throws. The pages are then still loaded and questioned,
        // but "forms_visible" is false for them, so the run ends as failed with the details on
        // record.
        std::shared_ptr<WinWindows> windows;
        try {
            windows = std::make_shared<WinWindows>();
        } catch (const std::exception& e) {
            log_line(std::string("Window self-test: no window placement: ") + e.what());
        }
        const auto page = [](const char* file) { return file_url(resource("ui") / file); };
        // The order is fixed: window_check takes the panel from index 1 and the toast from index
        // 2, and ui_passed looks for these three keys. The overlays start hidden and off screen,
        // so nothing flashes up before they are prepared.
        WindowSet set = {{
            {"main", webview->create_window({.title = "Nimbrel check",
                                             .url = page("index.html"),
                                             .api = std::make_shared<PingApi>(),
                                             .width = DEFAULT_SIZE.width,
                                             .height = DEFAULT_SIZE.height,
                                             .background = WINDOW_BACKGROUND})},
            {"panel", webview->create_window({.title = "Nimbrel check panel",
                                              .url = page("panel.html"),
                                              .api = std::make_shared<PingApi>(),
                                              .width = PANEL_SIZE.width,
                                              .height = PANEL_SIZE.height,
                                              .x = OFF_SCREEN,
                                              .y = OFF_SCREEN,
                                              .resizable = false,
                                              .hidden = true,
                                              .frameless = true,
                                              .easy_drag = false,
                                              .on_top = true})},
            {"toast", webview->create_window({.title = "Nimbrel check pop-up",
                                              .url = page("toast.html"),
                                              .api = std::make_shared<PingApi>(),
                                              .width = TOAST_SIZE.width,
                                              .height = TOAST_SIZE.height,
                                              .x = OFF_SCREEN,
                                              .y = OFF_SCREEN,
                                              .resizable = false,
                                              .hidden = true,
                                              .frameless = true,
                                              .easy_drag = false,
                                              .on_top = true,
                                              .focus = false})},
        }};
        webview->allow_file_urls();
        // The lambda copies the shared pointers, so the document, the windows and the placement
        // object live as long as the check does, even after this function has returned.
        webview->start([doc, set, windows] { window_check(*doc, set, windows.get()); }, true, false);
    } catch (...) {
        // Covers errors in creating or starting the windows on this thread; window_check catches
        // its own and stores them in the same document.
        const auto error = std::current_exception();
        doc->set("error", error_line(error));
        doc->set("traceback", trace("windows", error));
    }
    // One copy serves the verdict, the file and the log line, so they agree even if the check is
    // still writing.
    const Json out = doc->get();
    const int code = ui_passed(out) ? 0 : 1;
    if (!write_result(result, out)) return 1;
    log_line(code == 0 ? std::string("Window self-test passed")
                       : "Window self-test failed" + (out.contains("error") ? ": " + out["error"].get<std::string>()
                                                                             : std::string()));
    return code;
}

}  // namespace nim::pc_selftest
