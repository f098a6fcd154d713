// The window shell: windows, the start step, the app event loop, the background checks,
// the main window's place and quitting in order.
#include "pc_ui.hpp"

#include "companion_sync.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "nim_text.hpp"
#include "tray_choice.hpp"
#include "win_browser.hpp"
#include "win_input.hpp"
#include "win_startup.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

namespace nim {
namespace {


std::string what(const std::exception& e) { return e.what(); }

// Runs one step of a sequence that must go on whatever the step does.
template <class F>
void guarded(const char* failure, F&& step) {
    // Both handlers log and swallow, so a step that throws can't keep the ones after it from
    // running. quit() and _after_start() count on this: one service that fails to stop or start
    // doesn't hold up the others.
    try {
        step();
    } catch (const std::exception& e) {
        log_line(std::string(failure) + e.what());
    } catch (...) {
        log_line(std::string(failure) + "unknown error");
    }
}

}  // namespace

// A file address of a local path, each byte outside the plain set percent-encoded.
std::string file_url(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // The path is made absolute first, since a page address can't depend on the working directory.
    // The byte is taken as unsigned so that values above 127 stay valid for isalnum and for the
    // two table lookups. A space, 0x20, gives c >> 4 = 2 and c & 15 = 0, so it becomes %20.
    for (const unsigned char c : fs::absolute(path).generic_string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

UiApp::UiApp(Settings& settings_, CompanionServer& server_, PCVoice& voice_, EventQueue& events_, bool minimized_,
             bool replaced_, SingleInstance* instance_, std::optional<std::string> start_error_, UiAppOptions options)
    : settings(settings_), server(server_), voice(voice_), events(events_), minimized(minimized_),
      replaced(replaced_), instance(instance_), start_error(std::move(start_error_)),
      api(std::make_shared<UiApi>(*this)), handheld([&] {
          // the setup step comes first, then the handheld (each as the constructor's steps)
          _setup_step.set(_initial_setup_step());
          // The parameter is read here, not options_. Members are initialised in the order of
          // their declaration, so handheld has to be declared before options_, whose move empties
          // the parameter.
          return detect(settings_.get("handheld"), options.bios);
      }()),
      options_(std::move(options)) {
    _rebuild_opener();
    if (handheld) log_line("Handheld: " + *handheld);
    WakeWatch::WallClock wall = options_.wall_clock;
    if (!wall) wall = [] { return system_clock().wall(); };
    _wake = std::make_unique<WakeWatch>([this](double slept) { _after_wake(slept); }, std::move(wall));
    settings_sync = _make_settings_sync();
    try {
        server.set_settings_sync(settings_sync);
    } catch (...) {
        // the app runs without the sync
    }
    // When the placement layer can't be made, windows_ stays null and the shell runs on without
    // it. Code that places windows has to test the pointer first.
    windows_ = options_.windows;
    if (!windows_) {
        try {
            windows_ = std::make_shared<WinWindows>();
        } catch (const std::exception& e) {
            log_line(std::string("No window placement: ") + e.what());
        }
    }
}

UiApp::~UiApp() {
    // The flag goes up before stop_threads(), so add_thread() refuses newcomers by the time the
    // list is taken.
    quitting = true;
    stop_.set();
    stop_threads();
    // The server can outlive this shell, and its connection threads call into it through
    // the sync's bindings.
    try {
        // The sync is detached only if the server still holds this shell's own one; a sync set by
        // someone else since then is left in place.
        if (server.settings_sync() == settings_sync) server.set_settings_sync(nullptr);
    } catch (...) {
    }
}

double UiApp::monotonic() const { return options_.monotonic ? options_.monotonic() : system_clock().monotonic(); }

std::string UiApp::_page(const std::string& kind) const {
    // "main" is the one kind whose page has another name, index.html; "panel" gives panel.html.
    return file_url(resource("ui") / (kind == "main" ? std::string("index.html") : kind + ".html"));
}

std::optional<WindowHandle> UiApp::_hwnd(const std::shared_ptr<WebWindow>& window) const {
    if (!window) return std::nullopt;
    try {
        const auto handle = window->native_handle();
        // A missing window, a handle that is zero or negative and a throwing call all end as
        // nullopt, so callers have one case to test before they touch the window.
        if (!handle || *handle <= 0) return std::nullopt;
        return static_cast<WindowHandle>(*handle);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::array<int, 4>> UiApp::_rect_xywh(WindowHandle handle) {
    if (!windows_) return std::nullopt;
    const auto r = windows_->window_rect(handle);
    if (!r) return std::nullopt;
    // window_rect() gives edges while place_window() takes a size, so the edges are converted:
    // left 100 and right 900 become x 100 and width 800.
    return std::array<int, 4>{r->left, r->top, r->width(), r->height()};
}

// The web-view layer here keeps no browsing data to clear when a window closes, so there
// is no closing step to guard.
void UiApp::_safe_close() {}

void UiApp::run() {
    log_line(std::string("Nimbrel ") + VERSION + " running" + (minimized ? " in the tray" : ""));
    try {
        run_windows();
    } catch (const WebViewMissing& e) {
        // Tells quit() that no window loop is running, so it leaves the windows alone instead of
        // destroying them.
        no_window_loop_ = true;
        log_line(std::string("The windows could not open: ") + e.what() + "; running without them");
        webview_missing_ = true;
        // The loop can also fail after _after_start() has run. The flag keeps the services and the
        // shell's threads from being started a second time. The window pointers are cleared first,
        // so the start step skips the overlays.
        if (!started) {
            main = panel = toast = nullptr;
            _after_start();
        }
        _say_webview_missing();
        while (!quitting) stop_.wait(EVENT_WAIT_SECONDS);
    } catch (const std::exception& e) {
        no_window_loop_ = true;
        // no display (or no web view): the link and voice still serve the player
        log_line(std::string("The windows could not open: ") + e.what() + "; running without them");
        // Without windows the start step still has to run, because it brings up the link server,
        // voice and the tray. Afterwards the wait below keeps run() from returning until quit()
        // sets the flag.
        if (!started) {
            main = panel = toast = ask_window = nullptr;
            _after_start();
        }
        while (!quitting) stop_.wait(EVENT_WAIT_SECONDS);
    }
    // Every window is gone: whatever ended the loop, the shell's threads end with it.
    quitting = true;
    // Wakes the loops that are waiting on stop_, so the join in the next call doesn't have to sit
    // out their full periods.
    stop_.set();
    stop_threads();
}

void UiApp::run_windows() {
    _safe_close();
    // Read once and handed by value to the shown handler as well, so the place used to create the
    // window and the one _style_main() applies come from the same stored value.
    const Json stored = settings.get("window_rect");
    webview_ = options_.make_webview ? options_.make_webview(resource("ui")) : make_webview(resource("ui"));

    // Made at the place it is shown at, so it never opens small and grows.
    std::optional<Rect> place;
    if (windows_) {
        try {
            // _main_place() uses windows_ without testing it, so it may be called only inside this
            // check. There is no window yet, hence no handle, and the default width comes from the
            // screen's scale.
            place = _main_place(stored, std::nullopt);
            if (place->width() <= 0 || place->height() <= 0) place.reset();  // no screen known
        } catch (const std::exception& e) {
            log_line(std::string("Window place not read: ") + e.what());
        }
    }
    main = webview_->create_window({.title = APP_TITLE,
                                    .url = _page("main"),
                                    .api = api,
                                    .width = place ? place->width() : DEFAULT_SIZE.width,
                                    .height = place ? place->height() : DEFAULT_SIZE.height,
                                    .x = place ? std::optional(place->left) : std::nullopt,
                                    .y = place ? std::optional(place->top) : std::nullopt,
                                    .min_width = MAIN_MIN_SIZE.width,
                                    .min_height = MAIN_MIN_SIZE.height,
                                    .resizable = true,
                                    .hidden = minimized,
                                    .background = WINDOW_BACKGROUND,
                                    .text_select = false});
    // The handlers are attached before the loop starts, so the first show already goes through
    // _style_main().
    main->on_closing([this] { return _on_closing(); });
    main->minimized.connect([this] { _on_minimized(); });
    main->shown.connect([this, stored] { _style_main(stored); });

    // Created hidden and off screen with its page loading; open_panel() later slides this same
    // window in, so opening doesn't have to wait for a new page.
    panel = webview_->create_window({.title = PANEL_TITLE,
                                     .url = _page("panel"),
                                     .api = api,
                                     .width = PANEL_SIZE.width,
                                     .height = PANEL_SIZE.height,
                                     .x = OFF_SCREEN,
                                     .y = OFF_SCREEN,
                                     .resizable = false,
                                     .hidden = true,
                                     .frameless = true,
                                     .easy_drag = false,
                                     .on_top = true,
                                     .background = WINDOW_BACKGROUND,
                                     .text_select = false});
    // Like the panel it is made once and parked. It also asks for no focus, so that a pop-up
    // doesn't take the keyboard from the game.
    toast = webview_->create_window({.title = TOAST_TITLE,
                                     .url = _page("toast"),
                                     .api = api,
                                     .width = TOAST_SIZE.width,
                                     .height = TOAST_SIZE.height,
                                     .x = OFF_SCREEN,
                                     .y = OFF_SCREEN,
                                     .resizable = false,
                                     .hidden = true,
                                     .frameless = true,
                                     .easy_drag = false,
                                     .on_top = true,
                                     .focus = false,
                                     .background = WINDOW_BACKGROUND,
                                     .text_select = false});

    // made now and its page loaded, so a question's code shows the moment it comes
    ask_window = webview_->create_window(ask_window_options(PAIR_ASK_SIZE, OFF_SCREEN, OFF_SCREEN, true));

    webview_->allow_file_urls();
    const bool debug = std::find(options_.args.begin(), options_.args.end(), UI_DEBUG_ARG) != options_.args.end();
    // Blocks for as long as the windows live: run() takes its return as the sign that they are
    // gone and then stops the threads. Everything the loop needs must therefore be set up above.
    webview_->start([this] { _after_start(); }, true, debug);
}

void UiApp::_say_webview_missing() {
    // The exchange lets one box be open at a time: a second Open from the tray returns here until
    // the first box is dismissed and the flag is cleared.
    if (missing_box_open_->exchange(true)) return;
    std::function<void(const std::string&, const std::string&)> box =
        options_.message_box ? options_.message_box : show_message_box;
    // Its own thread, let go of: the box waits for the player, and quitting must not wait for it
    // (the process ends with the box).
    std::thread([open = missing_box_open_, box = std::move(box)] {
        // The thread holds the flag and the box function but not this, because it may outlive the
        // shell. The exception is caught here since one that leaves a thread's function ends the
        // process; the flag is cleared afterwards so the box can be shown again.
        try {
            box(APP_TITLE, WEBVIEW_MISSING_TEXT);
        } catch (const std::exception& e) {
            log_line(std::string("Message box failed: ") + e.what());
        }
        *open = false;
    }).detach();
}

void UiApp::stop_threads() {
    std::vector<NamedThread> threads;
    NamedThread keeper;
    {
        // The threads are moved out under the lock and joined after it is released. A thread that
        // calls add_thread() while being joined would otherwise wait for this mutex forever. A
        // second call, from the destructor after run(), finds nothing left to stop.
        std::lock_guard lock(threads_mutex_);
        threads.swap(threads_);
        keeper = std::move(tray_choice_);
    }
    // All of them are asked to stop before the first join, so they wind down side by side rather
    // than one after the other.
    for (auto& t : threads) t.request_stop();
    keeper.request_stop();
    note_input_change();  // the input thread may sleep until a press
    // each loop ends within a wait of its own once quitting is set; joined, never left running
    threads.clear();
}

bool UiApp::add_thread(const std::string& name, std::function<void()> body) {
    std::lock_guard lock(threads_mutex_);
    // Tested under the lock that stop_threads() takes: a new thread is either in the list before
    // it is swapped out, and gets joined, or is refused.
    if (quitting) return false;
    // finished question threads are joined here, so they don't pile up in a long run
    std::erase_if(threads_, [](const NamedThread& t) { return !t.running(); });
    // The thread's own stop event isn't passed on, so a body that loops or waits has to watch
    // quitting or stop_ itself.
    threads_.emplace_back(name, [body = std::move(body)](const StopEvent&) { body(); });
    return true;
}

void UiApp::_after_start() {
    {
        // Pairs with quit(), which sets quitting and then takes this mutex. Either this step sees
        // the flag and starts nothing, or quit() waits until the services are up and then stops
        // them.
        std::lock_guard lock(start_mutex_);
        if (quitting) return;
        // An error handed to the constructor means the server isn't started at all. Of the
        // failures here, only a system error is stored in start_error; any other is just logged,
        // and voice starts in both cases.
        if (!start_error.get()) {
            try {
                server.start();
            } catch (const std::system_error& e) {
                log_line(std::string("Could not listen for the Steam Deck: ") + e.what());
                start_error.set(std::string(PORTS_TAKEN));
            } catch (const std::exception& e) {
                log_line(std::string("Could not listen for the Steam Deck: ") + e.what());
            }
        }
        guarded("Voice did not start: ", [&] { voice.start(); });
        if (_setup_step.get() == "done") guarded("Download not resumed: ", [&] { (void)voice.resume_download(); });
        // Set once the services have been tried, so that a window loop failing later doesn't make
        // run() repeat this step.
        started = true;
        _start_tray();
        // Started hidden for a tray that isn't there: nothing could bring the window back.
        if (minimized && !tray.get() && main) {
            log_line("No tray icon: the window shows instead of starting hidden");
            main->show();
        }

        // Taken only after _start_tray(), which locks the same mutex to store its keeper thread;
        // holding it across that call would deadlock.
        std::lock_guard threads_lock(threads_mutex_);
        threads_.emplace_back("ui-events", [this](const StopEvent&) { _event_loop(); });
        threads_.emplace_back("ui-input", [this](const StopEvent&) { _input_loop(); });
        threads_.emplace_back("ui-toasts", [this](const StopEvent&) { _toast_loop(); });
        threads_.emplace_back("ui-checks", [this](const StopEvent&) { _background_loop(); });
    }
    // Done after start_mutex_ is released: each call may wait for a page to load, and quit() would
    // have to wait along with it.
    prepare_overlay(panel, false, true);
    prepare_overlay(toast, true, false);
    // Set whether or not the preparation worked, because _toast_loop() holds back queued pop-ups
    // until then. The ask window's event is stricter and is set only when its page has loaded.
    _toast_parked.set();
    if (prepare_overlay(ask_window, false, false)) _ask_parked.set();
    if (quitting) return;
    guarded("Could not store the version: ", [&] {
        const Json last = settings.get("last_version");
        const std::string before = last.is_string() ? last.get<std::string>() : "";
        // An unchanged version writes nothing. On a first run no earlier version is stored, so the
        // new one is saved without a notice; the notice also needs the replaced flag.
        if (before == VERSION) return;
        settings.set("last_version", VERSION);
        if (replaced && !before.empty()) notify(APP_TITLE, "Updated to version " + VERSION + ".");
    });
    for (const std::string& call : options_.page_calls)
        guarded("Page call failed: ", [&] { log_line("Page call " + call + ": " + api->call(call, Json::array()).dump()); });
}

void UiApp::_start_tray() {
    try {
        auto icon = std::make_shared<TrayIcon>(TrayOptions{
            .on_event = [this](const std::string& event) { events.put(event); },
            .autostart_checked = [] { return start_with_windows_enabled(); },
            .icon_file = resource("icons/tray.ico"),
            .starts = options_.tray_starts,
        });
        icon->set_tip(APP_TITLE);  // kept for the first add
        // On failure tray stays unset, and other code decides by that: closing the main window
        // then quits instead of hiding, and a hidden start shows the window.
        if (!icon->start(5.0)) {
            icon->stop();
            return;
        }
        tray.set(icon);
        // The keeper thread gets a weak pointer, so it doesn't prolong the icon's life; once the
        // icon is gone, refresh does nothing.
        std::weak_ptr<TrayIcon> weak = icon;
        NamedThread keeper = start_tray_choice(
            TrayChoiceParts{
                .saved = [this] { return settings.get(TRAY_SHOWN_SETTING); },
                .save = [this](bool shown) { settings.set(TRAY_SHOWN_SETTING, shown); },
                .refresh = [weak] {
                    if (auto t = weak.lock()) t->refresh();
                },
                .stopped = [this] { return quitting.load(); },
                .exe = path_utf8(executable()),
                .sleep = [this](double seconds) { stop_.wait(seconds); },
                .now = [this] { return monotonic(); },
            },
            options_.packaged);
        std::lock_guard lock(threads_mutex_);
        tray_choice_ = std::move(keeper);
    } catch (const std::exception& e) {
        server.set_last_error("No tray icon: " + what(e));
        tray.set(nullptr);
    }
}

void UiApp::_event_loop() {
    while (!quitting) {
        // The wait has a time limit so that the loop notices quitting even when no event comes.
        const std::optional<std::string> event = events.get(EVENT_WAIT_SECONDS);
        if (!event) continue;
        try {
            if (*event == "open") {
                show_main();
            } else if (*event == "panel") {
                // The first argument forces opening: a panel that is already open stays open here,
                // where the side-panel button would close it.
                toggle_panel(true, "controller");
            } else if (*event == "panel_close") {
                close_panel();
            } else if (*event == "autostart") {
                (void)set_autostart(!autostart(), start_hidden());
            } else if (*event == "update") {
                (void)restart_to_update();
            } else if (*event == "quit") {
                // quit() runs on this very thread, so it can't join the shell's threads; it
                // returns, the loop ends, and run() does the joining.
                quit();
                return;
            }
        } catch (const std::exception& e) {
            log_line("UI event " + *event + " failed: " + e.what());
        }
    }
}

void UiApp::_background_loop() {
    try {
        _pc.set(options_.detect_pc ? options_.detect_pc() : this_pc());
    } catch (...) {
        // A failed detection leaves default values, and the checks below still start.
        _pc.set(PcInfo{});
    }
    while (!quitting) {
        try {
            _background_round();
        } catch (const std::exception& e) {
            log_line(std::string("Background check failed: ") + e.what());
        }
        // Waits on stop_ rather than sleeping, so quitting cuts the pause short.
        stop_.wait(CHECK_PERIOD_SECONDS);
    }
}

void UiApp::_background_round() {
    _wake->tick();
    const double now = monotonic();
    _check_wow_rights();
    _follow_screen_scale();
    if (voice.enabled() && now - _mics_checked.load() >= MIC_CHECK_SECONDS) {
        // Stamped before the listing, so a listing that fails is not retried until
        // MIC_CHECK_SECONDS have passed.
        _mics_checked = now;
        // a rescan restarts the audio library, which a game in front or the pre-roll would feel
        const bool rescan = !voice.playing_here() && !voice.preroll_holds_mic();
        _mics.set(mics(rescan));
    }
    if (web_updates) {
        // The build last announced is remembered, so the same update isn't announced each round,
        // while a newer build found later gets its own pop-up.
        if (const auto ready = web_updates->ready_update(); ready && _told_about_update.get() != ready->build) {
            _told_about_update.set(ready->build);
            notify("Update ready", "Version " + ready->version + ". Restart Nimbrel to use it.");
        }
    }
    if (const auto icon = tray.get()) icon->set_tip(std::string(APP_TITLE) + ": " + _status().text);
}

void UiApp::_after_wake(double slept) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "Woke from sleep after %.0f s: looking for the microphone, WoW and the Steam Deck again", slept);
    log_line(line);
    if (voice.enabled()) {
        // Counts as the periodic check too, so _background_round() doesn't list the microphones
        // again right after this forced rescan.
        _mics_checked = monotonic();
        _mics.set(mics(true));
    }
    server.after_wake();
}

std::vector<std::string> UiApp::mics(bool rescan) {
    try {
        // The refresh is given one callback to free the microphone and one that tells whether it
        // is in use. Without a rescan the list is read as it stands; a failure in either step
        // gives an empty list.
        if (rescan) voice.microphones().refresh_devices([this] { return voice.free_mic_for_refresh(); },
                                                        [this] { return voice.mic_in_use(); });
        return voice.microphones().list_microphones();
    } catch (const std::exception&) {
        return {};
    }
}

bool UiApp::_needs_answer() {
    // An unfinished setup is enough for a yes. If the privacy state can't be read the answer is
    // no, so a failed read doesn't push the window to the front.
    if (_setup_step.get() != "done") return true;
    try {
        return privacy::needs_screen();
    } catch (...) {
        return false;
    }
}

void UiApp::_style_main(const Json& stored_place) {
    try {
        const auto handle = _hwnd(main);
        if (!handle || !windows_) return;
        windows_->style_title_bar(*handle, DEFAULT_CAPTION_COLOR, DEFAULT_CAPTION_TEXT_COLOR,
                                  resource("icons/mark-white.ico"));
        // read before the version is stored: a place stored under another one is dropped
        const Rect rect = _main_place(stored_place, handle);
        if (settings.get("window_place_version") != Json(WINDOW_PLACE_VERSION))
            settings.set("window_place_version", WINDOW_PLACE_VERSION);
        // Started minimized, the window gets its place but is neither shown nor activated, so it
        // is right when the tray first opens it.
        windows_->place_window(*handle, rect.left, rect.top, rect.width(), rect.height(),
                               {.topmost = false, .activate = !minimized, .show = !minimized});
        if (!minimized && _needs_answer()) {
            windows_->bring_to_front(*handle);
            if (const auto xywh = _rect_xywh(*handle)) {
                const auto [x, y, w, h] = *xywh;
                windows_->place_window(*handle, x, y, w, h, {.topmost = false, .activate = true, .show = true});
            }
        }
    } catch (const std::exception& e) {
        log_line(std::string("Window look not applied: ") + e.what());
    }
}

Rect UiApp::_main_place(const Json& stored_place, std::optional<WindowHandle> handle) {
    Json place = stored_place;
    if (settings.get("window_place_version") != Json(WINDOW_PLACE_VERSION)) place = nullptr;
    // The four numbers are left, top, right and bottom, as _save_place() writes them: [100, 50,
    // 1300, 850] is a window 1200 wide and 800 high. Anything of another shape falls through to
    // the default place.
    if (place.is_array() && place.size() == 4 &&
        std::all_of(place.begin(), place.end(), [](const Json& n) {
            // numbers a window can stand on, not huge ones that overflow a coordinate
            return n.is_number() && std::isfinite(n.get<double>()) && std::fabs(n.get<double>()) < 1e6;
        })) {
        const Rect r{static_cast<int>(place[0].get<double>()), static_cast<int>(place[1].get<double>()),
                     static_cast<int>(place[2].get<double>()), static_cast<int>(place[3].get<double>())};
        // A place on a monitor that is no longer connected fails this test, so the window doesn't
        // open where nobody can see it.
        if (r.width() > 0 && r.height() > 0 && windows_->on_some_screen(r)) return r;
    }
    const screen_info screen = windows_->screen_of(handle);
    const auto now = handle ? windows_->window_rect(*handle) : std::nullopt;
    // A live window's width is taken as it is; only the default is multiplied by the screen's
    // scale, so a scale of 1.5 makes it half as wide again. main_window_place() returns a position
    // and size, turned back into edges below.
    const double width = now ? now->width() : DEFAULT_SIZE.width * screen.scale;
    const auto [x, y, w, h] = main_window_place(screen.screen, screen.work, screen.scale, width);
    return Rect{x, y, x + w, y + h};
}

void UiApp::_save_place() {
    try {
        const auto handle = _hwnd(main);
        // A hidden window keeps the place saved earlier, so quitting from the tray doesn't
        // overwrite it.
        if (!handle || !windows_ || !windows_->is_visible(*handle)) return;
        const auto r = windows_->window_rect(*handle);
        if (!r) return;
        settings.set("window_rect", Json::array({r->left, r->top, r->right, r->bottom}));
    } catch (...) {
    }
}

bool UiApp::_on_closing() {
    // Returning true lets the window close, which the destroy calls in quit() need. Before that
    // each close is refused, and the window hides or a quit event is queued.
    if (quitting) return true;
    if (!tray.get()) {
        events.put("quit");  // quitting destroys the windows
        return false;
    }
    _hide_main();
    return false;
}

void UiApp::_on_minimized() {
    // Without a tray icon an ordinary minimize stays one, since a hidden window would have no icon
    // to bring it back.
    if (tray.get() && !quitting) _hide_main();
}

void UiApp::_hide_main() {
    // Must come before hide(), because _save_place() skips a window that isn't visible.
    _save_place();
    if (main) main->hide();
    if (!_told_about_tray.exchange(true))
        notify(APP_TITLE, "Still running in the tray. Right-click the icon to quit.");
}

void UiApp::show_main() {
    if (!main) {
        // the tray's Open without windows says why there is none
        if (webview_missing_) _say_webview_missing();
        return;
    }
    // Guarded apart from the placement below, so a failing show or restore doesn't stop the window
    // from being brought to the front.
    try {
        main->show();
        main->restore();
    } catch (...) {
    }
    try {
        const auto handle = _hwnd(main);
        if (!handle || !windows_) return;
        windows_->bring_to_front(*handle);
        if (const auto xywh = _rect_xywh(*handle)) {
            const auto [x, y, w, h] = *xywh;
            // Placed at its own current rectangle: the call is there to show and activate the
            // window, not to move it.
            windows_->place_window(*handle, x, y, w, h, {.topmost = false, .activate = true, .show = true});
        }
    } catch (...) {
    }
}

void UiApp::quit() {
    // Only the first caller goes on; later calls return at once. The exchange also makes
    // add_thread() and the start step refuse new work from here on.
    if (quitting.exchange(true)) return;
    if (options_.on_quit) options_.on_quit();
    stop_.set();
    // a start step still bringing the services up finishes first, so nothing starts after this
    std::lock_guard lock(start_mutex_);
    // Saved while the window still exists; after the destroy calls below there would be no
    // rectangle to read.
    guarded("Could not save the window place: ", [&] { _save_place(); });
    guarded("Stopping voice failed: ", [&] { voice.stop(); });
    guarded("Stopping the link server failed: ", [&] { server.stop(); });
    guarded("Stopping the tray icon failed: ", [&] {
        if (auto icon = tray.get()) icon->stop();
    });
    guarded("Closing the control port failed: ", [&] {
        if (instance) instance->close();
    });
    if (webview_ && !no_window_loop_) {
        std::vector<std::shared_ptr<WebWindow>> open;
        guarded("Listing the windows failed: ", [&] { open = webview_->windows(); });
        // Destroying the windows is what ends the loop run_windows() blocks in. Each is guarded on
        // its own, so one that fails doesn't leave the rest open.
        for (auto& w : open) guarded("Closing a window failed: ", [&] { w->destroy(); });
    }
    log_line("Nimbrel quit");
}

bool UiApp::prepare_overlay(const std::shared_ptr<WebWindow>& window, bool no_activate, bool square) {
    if (!window) return false;
    try {
        // the page load is waited for in slices, so a quit meanwhile ends the wait
        const double until = monotonic() + OVERLAY_LOAD_SECONDS;
        while (!quitting && !window->loaded.is_set() && monotonic() < until) window->loaded.wait(0.1);
        if (quitting) return false;
        const auto handle = _hwnd(window);
        if (!handle || !windows_) return false;
        windows_->keep_off_taskbar(*handle, no_activate);
        if (square) {
            windows_->square_edges(*handle);
        } else {
            windows_->round_corners(*handle);
        }
        // Showing the window can take the keyboard focus, so the window in front is noted first
        // and gets it back afterwards.
        const auto before = windows_->foreground_window();
        window->show();
        // the keyboard goes back to where it was, unless an ask pop-up came up meanwhile and took it
        if (before && *before != *handle && !pair_window.get()) windows_->set_foreground_window(before);
        // parked again once shown: a window manager may have pulled it onto the screen
        (void)window->shown.wait(OVERLAY_SHOWN_SECONDS);
        const auto rect = windows_->window_rect(*handle);
        // If the size can't be read, 1 x 1 is used so that the window is still parked off screen.
        const auto [w, h] = rect ? std::pair{rect->width(), rect->height()} : std::pair{1, 1};
        windows_->place_window(*handle, OFF_SCREEN, OFF_SCREEN, w, h, {.topmost = false, .activate = false, .show = false});
        // A page that didn't load in time still gets its window styled and parked, but the caller
        // learns of it through false.
        return window->loaded.is_set();
    } catch (const std::exception& e) {
        log_line(std::string("Window set-up failed: ") + e.what());
        return false;
    }
}

bool UiApp::open_manual(const std::string& name) {
    const auto it = std::find_if(MANUAL_URLS.begin(), MANUAL_URLS.end(), [&](const auto& row) { return row.first == name; });
    if (it == MANUAL_URLS.end()) return false;
    try {
        // Thrown so that an entry without an address takes the same path as a browser that fails
        // to open: logged, then false. A name not in the table returns false above without a log
        // line.
        if (it->second.empty()) throw std::runtime_error("no address configured");
        return options_.open_url ? options_.open_url(it->second) : open_in_browser(it->second);
    } catch (const std::exception& e) {
        log_line("Opening the " + name + " manual failed: " + e.what());
        return false;
    }
}

}  // namespace nim
