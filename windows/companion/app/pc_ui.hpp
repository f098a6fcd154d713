#pragma once
// The window shell: the main window, the side panel and the pop-up window with their pages,
// the window loop on the main thread, the start step that brings the services up, the app
// event loop, the once-a-second background checks, the main window's place, quitting in
// order, the page sizes and the first-run setup steps; and the page interface object the
// pages call.
#include "companion_core.hpp"
#include "companion_deck_updates.hpp"
#include "companion_instance.hpp"
#include "pc_models.hpp"
#include "pc_ptt.hpp"
#include "pc_status.hpp"
#include "pc_updates.hpp"
#include "pc_voice.hpp"
#include "pc_wake.hpp"
#include "nim_thread.hpp"
#include "social_context.hpp"
#include "win_handheld.hpp"
#include "win_tray.hpp"
#include "win_webview.hpp"
#include "win_windows.hpp"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

// A file address of a local path, each byte outside the plain set percent-encoded.
std::string file_url(const fs::path& path);

using EventQueue = BlockingQueue<std::string>;

// ---- constants --------------------------------------------------------------------------

struct PixelSize {
    int width;
    int height;
};

inline constexpr const char* APP_TITLE = "Nimbrel";
// What the player reads when the windows' engine is missing: what to install and where from.
inline constexpr const char* WEBVIEW_MISSING_TEXT =
    "Nimbrel's window needs the Microsoft Edge WebView2 Runtime, which is missing on this PC.\n\n"
    "Get it free from Microsoft at https://developer.microsoft.com/microsoft-edge/webview2/ "
    "(the Evergreen Runtime), then start Nimbrel again.\n\n"
    "Meanwhile Nimbrel keeps running in the tray: push-to-talk and the Steam Deck link still work.";
inline constexpr const char* PANEL_TITLE = "Nimbrel side panel";
inline constexpr const char* TOAST_TITLE = "Nimbrel message";
inline constexpr const char* PAIR_TITLE = "Nimbrel pairing";
inline constexpr double PANEL_HEIGHT_SHARE = 0.425;
inline constexpr double PANEL_MAX_WIDTH_SHARE = 0.6;
inline constexpr double SIZE_MIN = 0.6;
// (SIZE_MAX itself is the C library's macro)
inline constexpr double SIZE_MAXIMUM = 2.0;
inline constexpr double SIZE_STEP = 0.1;
inline constexpr PixelSize TOAST_SIZE{360, 86};
inline constexpr double CONTROLLER_PANEL_SCALE = 1.5;
inline constexpr double KEYBOARD_PANEL_SCALE = 0.8;
inline constexpr double CONTROLLER_TOAST_SCALE = 2.25;
inline constexpr double TOAST_SCALE = 1.5;
inline constexpr std::array<const char*, 3> SIZE_KINDS = {"window", "panel", "panelpad"};
inline constexpr int TOAST_MARGIN = 16;
inline constexpr double TOAST_SECONDS = 4.0;
inline constexpr double WRAP_UP_SECONDS = 3.0;
inline constexpr const char* WRAP_UP_TITLE = "WRAP IT UP!";
inline constexpr int OFF_SCREEN = -20000;
inline constexpr double INPUT_POLL_SECONDS = 0.02;
// Where the display tells of each press: the input thread's wait while nothing is held and
// nothing is up, and how long it keeps its full rhythm after the last thing held.
inline constexpr double INPUT_IDLE_SECONDS = 1.0;
inline constexpr double INPUT_LIVELY_SECONDS = 1.0;
inline constexpr double PAIR_POLL_SECONDS = 0.03;
inline constexpr std::optional<double> RIGHTS_ASK_SECONDS = std::nullopt;  // no time limit
inline constexpr PixelSize PAIR_ASK_SIZE{440, 470};   // page units
inline constexpr PixelSize RIGHTS_ASK_SIZE{440, 430};
inline constexpr double ASK_SHOWN_SECONDS = 10.0;
inline constexpr double ASK_RELEASE_SECONDS = 3.0;
inline constexpr double ASK_DEADLINE_MARGIN_SECONDS = 2.0;
inline constexpr const char* ASK_NUDGE_SCRIPT = "window.nim && nim.askChanged && nim.askChanged()";
inline constexpr const char* LOG_FILTER = "Chat log (*.txt)";
inline constexpr double PROBLEM_SHOW_SECONDS = 600;
inline constexpr double MIC_CHECK_SECONDS = 10.0;
inline constexpr PixelSize DEFAULT_SIZE{400, 720};
inline constexpr PixelSize MAIN_MIN_SIZE{340, 480};
inline constexpr PixelSize PANEL_SIZE{340, 720};
inline constexpr double MAIN_HEIGHT_SHARE = 0.9;
inline constexpr int MAIN_HEIGHT_MAX = 1080;
inline constexpr int WINDOW_PLACE_VERSION = 2;
inline constexpr const char* WINDOW_BACKGROUND = "#1e2a5a";
inline constexpr double OVERLAY_LOAD_SECONDS = 60.0;
inline constexpr double OVERLAY_SHOWN_SECONDS = 5.0;
inline constexpr double EVENT_WAIT_SECONDS = 0.5;
inline constexpr double CHECK_PERIOD_SECONDS = 1.0;
inline constexpr std::array<const char*, 6> SETUP_STEPS = {"privacy", "where", "models", "ptt", "panel", "done"};
inline constexpr const char* PORTS_TAKEN =
    "Another program is using the ports Nimbrel needs (47800, 47801).";
inline constexpr const char* UI_DEBUG_ARG = "--ui-debug";
inline constexpr const char* AFTER_UPDATE_ARG = "--after-update";

// The help pages a page may open, by the name it sends (the addresses are build settings).
extern const std::vector<std::pair<std::string, std::string>> MANUAL_URLS;

// ---- helpers ----------------------------------------------------------------------------

// A resource file or folder: in the app's resource folder (beside the executable), else in
// the source tree; the resource folder's path when neither has it.
fs::path resource(const std::string& name);
// The folder resource looks in first (set once at start; until then the folder of the
// program's own file), and the source tree it falls back to.
fs::path resource_folder();
void set_resource_folder(std::optional<fs::path> folder);
fs::path source_resource_folder();
// The link server's last error as one sentence a player understands.
std::string plain_problem(std::string_view error);
// Gigabytes as "145 MB" or "1.5 GB" (decimal units).
std::string _mb(double gb);
// The side panel's width in pixels on a screen (left, top, right, bottom) at a page size.
int panel_width(const Rect& screen, double size);
// (x, y, width, height) of the main window's default place, centred in the work area.
std::array<int, 4> main_window_place(const Rect& screen, const Rect& work, double scale, double width);
// A page size between 0.6 and 2.0 with one decimal; 1.0 for anything that is no number.
double clamp_size(const Json& value);
std::string _copyright_line();
bool is_setup_step(std::string_view step);

// ---- the shell --------------------------------------------------------------------------

class UiApp;

// The one object every page calls: each method converts its arguments and calls one
// operation of the shell.
class UiApi : public PageApi {
public:
    explicit UiApi(UiApp& app) : _app(app) {}
    Json call(const std::string& method, const Json& args) override;

    using Row = std::function<Json(UiApp&, const Json&)>;
    // The rows over the learning lists, privacy, voice, models, reports and the Deck link.
    static const std::unordered_map<std::string, Row>& more_rows();

private:
    UiApp& _app;
};

// The page calls of the side panel and of choosing combinations; none when the method is
// not one of them.
std::optional<Json> panel_page_call(UiApp& app, const std::string& method, const Json& args);

// Argument conversions of the page calls; each throws std::invalid_argument on a value
// that can't be converted, which fails the page's call.
namespace page_args {
std::string text(const Json& args, std::size_t at, bool or_empty = false);
long long whole(const Json& args, std::size_t at);
bool truth(const Json& args, std::size_t at);
Json list(const Json& args, std::size_t at);
}  // namespace page_args

// What tests put in place of the platform.
struct UiAppOptions {
    // The web-view layer over the page folder; none: this platform's.
    std::function<std::unique_ptr<WebView>(const fs::path& page_root)> make_webview;
    // Window placement and looks; none: opened on the display, skipped when there is none.
    std::shared_ptr<WinWindows> windows;
    std::optional<bool> tray_starts;              // what the tray's start answers; none: the system's
    WakeWatch::WallClock wall_clock;              // none: the system's
    std::function<double()> monotonic;            // none: the system's
    std::function<bool(const std::string&)> open_url;  // none: the default web browser
    std::optional<BiosFields> bios;               // none: the firmware's
    std::function<PcInfo()> detect_pc;            // none: this_pc
    std::vector<std::string> args;                // the process arguments ("--ui-debug")
    bool packaged = false;                        // the tray choice keeper runs only then
    // The pop-up's showing time passes here; none: a wait that quitting ends.
    std::function<void(double seconds)> sleep;
    // The side panel's pauses between slide steps pass here; none: a plain sleep.
    std::function<void(double seconds)> slide_pause;
    // (accept held, decline held) for the ask pop-up; none: the answer keys of the system.
    std::function<std::pair<bool, bool>()> answer_keys;
    std::optional<fs::path> executable;           // none: this process's executable
    // Called once as quitting starts (the entry arms the process's deadline); none: nothing.
    std::function<void()> on_quit;
    // A native message box (title, text) that returns when closed; none: the system's.
    std::function<void(const std::string&, const std::string&)> message_box;
    // Starts the executable as an independent copy; none: this platform's.
    std::function<bool(const fs::path& exe, const std::vector<std::string>& args)> start_copy;
    // Page calls (names, no arguments) made once the app is up, as their buttons make them:
    // how a development build's tests press a button where no page can open.
    std::vector<std::string> page_calls;
};

// A combination being chosen, from capture_start to its save or cancel.
struct CaptureRecord {
    std::string target;                  // "ptt" or "panel"
    std::string kind;                    // "keyboard", "controller" or "controllerkey"
    std::optional<Combo> combo;          // none while the recording runs
    std::optional<std::string> problem;  // why the combination can't be saved
};

// One question of the ask pop-up. The asker waits on `event`; the "ui-pair" thread owns the
// progress; clicks and the page's reads come from the web view's threads, so the answer
// fields are under `mutex`.
struct AskRecord {
    // set before the record is claimed, never changed after
    long long id = 0;  // tells one question from the next to a page that shows them all
    std::string kind;  // "pair" or "rights"
    std::string deck;
    std::string code;
    double deadline = 0.0;  // monotonic; infinite without a time limit
    HoldToAnswer hold;      // safe from any thread
    std::optional<WindowHandle> previous;  // set before "ui-pair" starts, read only by it then
    StopEvent event;
    std::shared_ptr<WebWindow> window;  // set before "ui-pair" starts, read only by it then

    mutable std::mutex mutex;
    std::optional<bool> answer;     // under mutex
    bool answered = false;          // under mutex
    double release_deadline = 0.0;  // under mutex
    std::string message;            // under mutex
    // The window is on screen; then the page has drawn the question with its code there.
    // No answer counts before that: a player must see the code before allowing a Deck.
    bool shown = false;             // under mutex
    bool drawn = false;             // under mutex
};

class UiApp {
public:
    inline static constexpr const char* CONTROLLER_KEY = "controllerkey";

    UiApp(Settings& settings, CompanionServer& server, PCVoice& voice, EventQueue& events, bool minimized = false,
          bool replaced = false, SingleInstance* instance = nullptr,
          std::optional<std::string> start_error = std::nullopt, UiAppOptions options = {});
    ~UiApp();
    UiApp(const UiApp&) = delete;
    UiApp& operator=(const UiApp&) = delete;

    // ---- fields, in the order the constructor sets them ----
    Settings& settings;
    CompanionServer& server;
    PCVoice& voice;
    EventQueue& events;
    const bool minimized;
    const bool replaced;
    SingleInstance* instance;
    Guarded<std::optional<std::string>> start_error;
    std::shared_ptr<UiApi> api;
    Guarded<std::shared_ptr<TrayIcon>> tray;
    std::atomic<bool> started{false};
    std::atomic<bool> quitting{false};
    // Set by run before the window loop starts, read by every thread after it.
    std::shared_ptr<WebWindow> main, panel, toast;
    // The ask pop-up's window, made and prepared at the start so a question's code shows at
    // once (null when it could not be made); pair_window is the window of the showing question.
    std::shared_ptr<WebWindow> ask_window;
    Guarded<std::shared_ptr<WebWindow>> pair_window;
    std::atomic<long long> _ask_count{0};
    std::atomic<bool> _told_about_tray{false};
    Guarded<std::optional<long long>> _told_about_update;
    Guarded<std::pair<std::optional<std::string>, double>> _problem_seen{{std::nullopt, 0.0}};
    Guarded<std::optional<PcInfo>> _pc;
    Guarded<std::optional<std::vector<std::string>>> _mics;
    std::atomic<double> _mics_checked{0.0};
    std::optional<CaptureRecord> _capture;         // under _lock
    std::map<std::string, bool> _editing;          // under _lock: a Change… grid is open there
    MouseBack _mouse_back;                         // only the input thread
    BlockingQueue<std::tuple<std::string, std::string, double>> _toasts;
    // Set once the start step has shown the pop-up window for its web view and parked it
    // again (or could not): a pop-up placed before then would be moved off under it.
    StopEvent _toast_parked;
    // Set once the start step has prepared the ask pop-up's window and parked it again (not
    // when it could not): questions before then get a window of their own.
    StopEvent _ask_parked;
    // Set at the end of opening and cleared at the start of closing, under _panel_lock;
    // read anywhere. _panel_lock comes before _lock when both are held.
    std::atomic<bool> _panel_open{false};
    std::optional<WindowHandle> _panel_previous;   // under _panel_lock
    std::mutex _panel_lock;                        // held through a slide's pauses
    std::string _panel_mode = "controller";        // under _panel_lock
    std::optional<Json> _panel_mark;               // only the input thread
    Guarded<PadNavigator> _navigator;
    // Replaced whole after every change of its settings; fed only by the input thread.
    std::atomic<std::shared_ptr<PressToToggle>> _opener;
    Guarded<std::shared_ptr<AskRecord>> _pair;  // the one question slot
    Guarded<std::optional<std::tuple<double, int, int>>> _main_scale;
    WebUpdates* web_updates = nullptr;  // set by start-up
    DeckUpdates* deck_updates = nullptr;  // set by start-up
    Guarded<std::optional<std::pair<long long, std::string>>> _rights_checked;  // (pid, started)
    bool _asking_rights = false;  // under _lock
    std::atomic<bool> rights_off{false};
    std::recursive_mutex _lock;
    Guarded<std::string> _setup_step;
    const std::optional<std::string> handheld;
    std::unique_ptr<WakeWatch> _wake;
    std::shared_ptr<SettingsSync> settings_sync;

    // ---- the shell ----
    // Holds the main thread until every window is destroyed.
    void run();
    void quit();
    void show_main();
    void _after_start();
    void _start_tray();
    void _event_loop();
    void _background_loop();
    void _background_round();  // one round of the checks; throws what a step threw
    void _after_wake(double slept);
    void _style_main(const Json& stored_place);
    // The main window's place: the stored one while a screen still shows it, else the
    // default one on the window's screen (the primary one before the window exists).
    Rect _main_place(const Json& stored_place, std::optional<WindowHandle> handle);
    bool _on_closing();
    void _on_minimized();
    void _hide_main();
    void _save_place();
    bool _needs_answer();
    std::optional<WindowHandle> _hwnd(const std::shared_ptr<WebWindow>& window) const;
    // The missing-runtime box is on screen (a second one is not shown meanwhile).
    bool _missing_box_open() const { return *missing_box_open_; }
    std::optional<std::array<int, 4>> _rect_xywh(WindowHandle handle);
    // Shows a window off screen once its page loaded, and parks it there; true when it is ready.
    bool prepare_overlay(const std::shared_ptr<WebWindow>& window, bool no_activate = false, bool square = false);
    void _safe_close();
    std::string _page(const std::string& kind) const;
    // ---- status ----
    Json _snapshot();
    status_line_t _status();
    static std::optional<std::string> _model_label(const std::string& id);

    // ---- pop-ups and app toggles ----
    // From any thread: reworded, logged and queued for the pop-up thread.
    void notify(const std::string& title, const std::string& body);
    void _toast_loop();
    bool start_hidden();
    bool autostart();
    bool set_autostart(bool on, bool hidden);
    bool restart_to_update();
    bool choose_log();

    // ---- the ask pop-up and WoW's administrator rights ----
    std::optional<bool> ask_allow(const std::string& deck_label, const std::string& code);
    std::optional<bool> _ask(const std::string& kind, const std::string& deck, const std::string& code,
                             std::optional<double> timeout, PixelSize size);
    void _pair_loop(const std::shared_ptr<AskRecord>& record);
    void _finish_pair(AskRecord& record, std::optional<bool> answer);
    void pair_answer(bool allow);
    Json pair_state();
    // The page drew question `id` on screen: its answers count from now. False for a
    // question that no longer shows or isn't on screen yet.
    bool pair_drawn(long long id);
    // Puts the ask pop-up's window away after a question: the prepared one parked off screen
    // for the next, one made for the question destroyed.
    void _put_away_ask(const std::shared_ptr<WebWindow>& window);
    // The ask pop-up's window: size in page units, place in page units.
    WindowOptions ask_window_options(PixelSize size, int x, int y, bool hidden) const;
    void _check_wow_rights();
    bool _start_rights_question();
    bool ask_rights_again();
    bool give_rights();
    void _rights_voice_off();
    // Where the background loop's microphone list comes from.
    std::vector<std::string> mics(bool rescan = false);

    // ---- the ui_state document and the pages' guarded calls (pc_ui_state.cpp) ----
    // Built afresh at every call, without a lock.
    Json state();
    Json _voice_state(const std::shared_ptr<PCVoiceChat>& engine);
    Json _model_state(const std::shared_ptr<PCVoiceChat>& engine, const std::shared_ptr<const download_record>& run);
    Json _pc_state();
    Json _deck_state();
    std::vector<std::string> _problems(const std::shared_ptr<PCVoiceChat>& engine);
    // The running learning service, or null.
    std::shared_ptr<SocialContextManager> _social_context() const;
    // The answer of one operation of the learning service; null without it or when it throws.
    Json social(const std::string& method, const std::function<Json(SocialContextManager&)>& operation);
    // One engine operation by name ("arm_test", "cancel_test", "cancel_report"); false
    // without an engine or when it throws.
    bool engine_call(const std::string& name);
    Json emote_words();
    std::optional<std::string> _filling_label();

    // ---- the settings sync (pc_settings_sync.cpp) ----
    std::shared_ptr<SettingsSync> _make_settings_sync();
    // The player changed these synced keys on a page.
    void sync_changed(const std::vector<std::string>& keys);
    std::shared_ptr<MessageNameSettings> _message_names();

    // ---- side panel ----
    void _rebuild_opener();
    void toggle_panel(bool force_open = false, const std::string& mode = "controller");
    void open_panel(const std::string& mode = "controller");
    void close_panel(bool give_back = true);
    void _resize_open_panel();
    void _nudge_panel();
    void _input_loop();
    // One tick of the input thread; throws what a step threw. True while the next tick must
    // come at the full rhythm (something held, the panel, a question or a capture up).
    bool _input_tick();
    // The side panel's parts as used: the keys of `panel_keys`, the controller part of `panel_pad`.
    Combo panel_keyboard_part();
    Combo panel_controller_part();
    bool panel_hold(const std::string& kind);
    // {"keyboard", "controller"}: the side panel's parts in words, empty text for an empty part.
    Json _panel_texts();

    // ---- choosing combinations ----
    bool capture_start(const std::string& target, const std::string& kind);
    // The capture as the pages see it ({target, kind, phase, text, problem}), or null; takes
    // a finished recording into the capture first.
    Json _capture_state();
    Json capture_save();
    void capture_cancel();
    std::optional<std::string> _combo_problem(const std::string& target, const std::string& kind, const Combo& combo);
    Json set_pad_combo(const std::string& target, const Json& bits);
    Json clear_combo(const std::string& target, const std::string& kind);
    Json set_panel_hold(const std::string& kind, bool on);
    void set_editing(const std::string& where, bool on);
    // A capture runs or a Change… grid is open somewhere.
    bool choosing();
    // A controller capture waits for its buttons: the controller belongs to the recording.
    bool _controller_capture_waits();

    // ---- sizes and first-run setup ----
    void set_pref(const std::string& key, const Json& value);
    double size(const std::string& kind);
    double change_size(const std::string& kind, long long step);
    double panel_scale(const std::string& mode);
    std::string panel_mode_for(const std::string& mode) const;
    double toast_scale();
    void _follow_screen_scale();
    std::string _initial_setup_step();
    std::string setup_step() const { return _setup_step.get(); }
    void set_setup_step(const std::string& step);
    void after_privacy();
    bool setup_where(const std::string& choice);
    bool setup_models(const std::vector<std::string>& models, bool gpu_pack);
    bool open_manual(const std::string& name);

    // The platform the shell runs on (null windows: no display).
    WinWindows* windows() const { return windows_.get(); }
    WebView* webview() const { return webview_.get(); }
    double monotonic() const;

private:
    void run_windows();  // throws when the windows can't open
    // Tells the player, in a native message box, that the web-view runtime is missing and
    // where it comes from; one box at a time, never holding the caller.
    void _say_webview_missing();
    void stop_threads();
    // A thread of the shell, joined at the end; false once quitting.
    bool add_thread(const std::string& name, std::function<void()> body);
    fs::path executable() const;
    void sleep(double seconds);
    void slide_pause();
    void _save_part(const std::string& target, const std::string& kind, const Combo& combo);
    // Runs a script in a page and throws when the page's script threw.
    void _page_call(const std::shared_ptr<WebWindow>& window, const std::string& script);

    UiAppOptions options_;
    std::shared_ptr<WinWindows> windows_;
    std::unique_ptr<WebView> webview_;
    std::mutex start_mutex_;  // the start step's service starts, and quit's stops
    std::mutex threads_mutex_;
    std::vector<NamedThread> threads_;  // under threads_mutex_
    NamedThread tray_choice_;           // under threads_mutex_
    StopEvent stop_;                    // set at quit: ends every wait of the shell's threads
    std::atomic<bool> webview_missing_{false};
    // The window loop never ran: its windows can't be listed or destroyed (that would wait on it).
    std::atomic<bool> no_window_loop_{false};
    // shared with the box's thread, which may outlive the shell
    std::shared_ptr<std::atomic<bool>> missing_box_open_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace nim
