// The side panel and choosing combinations. Choosing runs over the real settings file, the
// real link server on 127.0.0.1 and the PC voice owner's real push-to-talk watch thread,
// with the controller stand-in holding buttons and a test clock under the recorder. The
// side panel runs in real WebKitGTK windows under Xvfb, placed by the real window layer, with
// its real input thread reading keys from the display and buttons from the stand-in.
#include "pc_ui.hpp"

#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "live_shell_rig.hpp"
#include "pc_engine_rig.hpp"
#include "test_support.hpp"
#include "win_input.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <fstream>
#include <thread>

// (the web view's leak suppressions are the pop-up tests', in the same program)

namespace nim::test {
namespace {

constexpr long long OWN_PID = 4242;
constexpr long long BROWSER_PID = 77;

Json pad_json(PadBits bits) { return Combo({}, bits).to_json(); }
Json keys_json(KeySet keys) { return Combo(std::move(keys)).to_json(); }

Json stored(const fs::path& folder, const std::string& key) {
    std::ifstream in(folder / SETTINGS_FILE);
    const Json doc = Json::parse(in, nullptr, false);
    return doc.is_object() && doc.contains(key) ? doc[key] : Json();
}

// The shell with the PC voice owner's watch thread, no windows.
struct ChoiceRig {
    explicit ChoiceRig(Json settings_doc = Json::object()) {
        fs::create_directories(dir / "pc");
        std::ofstream(dir / "pc" / SETTINGS_FILE) << settings_doc.dump();
        set_config_folders(ConfigFolders{dir.path(), dir.path()});
        decisions::set_path(dir / "reports" / "decisions.jsonl");
        (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER);
        settings = std::make_unique<Settings>(dir.path() / "pc");
        CompanionServerOptions o;
        o.tcp_port = 0;
        o.udp_port = 0;
        o.bind_host = o.announce_host = "127.0.0.1";
        o.announce = false;
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(false); },
            [] {}, [] {}, o);
        PCVoiceOptions v;
        v.microphones = std::make_shared<Microphones>(std::make_shared<FakeMic>(),
                                                      [] { return std::vector<CaptureEndpoint>{}; });
        v.speech_library = std::make_shared<ScriptedLibrary>(std::make_shared<ScriptedModel>());
        v.platform.foreground_pid = [] { return std::optional<long long>(OWN_PID); };
        v.platform.own_pid = OWN_PID;
        v.clock = &clock;  // the watch thread runs on its own; the recorder's time is the test's
        voice = std::make_unique<PCVoice>(*settings, *server, [](const std::string&, const std::string&) {}, v);
        app = std::make_unique<UiApp>(*settings, *server, *voice, events, false, false, nullptr, std::nullopt,
                                      UiAppOptions{.monotonic = [this] { return clock.monotonic(); },
                                                   .bios = BiosFields{},
                                                   .detect_pc = [] { return PcInfo{}; }});
    }
    ~ChoiceRig() {
        pretend_valve_pad_bits(0);
        app.reset();
        voice.reset();
        server->stop();
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }
    Json call(const std::string& method, Json args = Json::array()) { return app->api->call(method, args); }
    // Presses buttons on the stand-in long enough for the watch thread to see them, then lets go.
    void press(PadBits bits) {
        pretend_valve_pad_bits(bits);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        pretend_valve_pad_bits(0);
    }
    Json phase_once_done() {
        Json state;
        (void)eventually([&] {
            state = app->_capture_state();
            return state.is_object() && state["phase"] != "listening";
        }, 5);
        return state;
    }

    TempDir dir;
    ScopedEnv no_display{"DISPLAY", nullptr};
    ScopedEnv models_home{"NIMBREL_MODELS_HOME", dir.path().string()};
    FakeClock clock;
    PcDesktop desktop;
    EventQueue events;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PCVoice> voice;
    std::unique_ptr<UiApp> app;
};

TEST(ChoosingCombos, PushToTalkRecordedThroughTheWatchThread) {
    ChoiceRig rig({{"voice_enabled", false},
                   {"ptt_keys", keys_json({17, 70})},
                   {"panel_pad", pad_json(PAD_LB | PAD_RB)}});
    rig.voice->start();
    EXPECT_TRUE(rig.app->_capture_state().is_null());

    // the panel's own buttons: recorded, but refused
    ASSERT_TRUE(rig.call("capture", {"ptt", "controller"}).get<bool>());
    EXPECT_TRUE(rig.voice->editing);
    EXPECT_EQ(rig.app->_capture_state()["phase"], "listening");
    EXPECT_TRUE(rig.app->_controller_capture_waits()) << "the controller belongs to the recording";
    rig.press(PAD_LB | PAD_RB);
    Json state = rig.phase_once_done();
    EXPECT_EQ(state, (Json{{"target", "ptt"},
                           {"kind", "controller"},
                           {"phase", "got"},
                           {"text", "LB+RB"},
                           {"problem", "That opens the side panel. Pick something else."}}));
    EXPECT_FALSE(rig.app->_controller_capture_waits()) << "a combination arrived: the page can be driven again";
    EXPECT_EQ(rig.call("capture_save"), Json({{"ok", false}}));
    EXPECT_EQ(stored(rig.dir / "pc", "ptt_pad"), Json()) << "nothing saved";

    // a clean one is saved into companion.json and ends the capture
    ASSERT_TRUE(rig.app->capture_start("ptt", "controller"));
    rig.press(PAD_X | PAD_Y);
    state = rig.phase_once_done();
    EXPECT_EQ(state["phase"], "got");
    EXPECT_EQ(state["problem"], "");
    EXPECT_EQ(rig.call("capture_save"), Json({{"ok", true}}));
    EXPECT_EQ(stored(rig.dir / "pc", "ptt_pad"), pad_json(PAD_X | PAD_Y));
    EXPECT_EQ(stored(rig.dir / "pc", "ptt_keys"), keys_json({17, 70})) << "the other part stays";
    EXPECT_TRUE(rig.app->_capture_state().is_null());
    EXPECT_FALSE(rig.voice->editing);

    // 15 s of nothing on the recorder's clock
    ASSERT_TRUE(rig.app->capture_start("ptt", "controller"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.app->_capture_state()["phase"], "listening");
    rig.clock.advance(15.1);
    state = rig.phase_once_done();
    EXPECT_EQ(state["phase"], "nothing");
    EXPECT_EQ(state["text"], "");
    EXPECT_EQ(rig.call("capture_save"), Json({{"ok", false}}));
    EXPECT_TRUE(rig.call("capture_cancel").get<bool>());
    EXPECT_TRUE(rig.app->_capture_state().is_null());

    // a key capture leaves the controller to the page; Record a button takes a key
    ASSERT_TRUE(rig.app->capture_start("panel", UiApp::CONTROLLER_KEY));
    EXPECT_FALSE(rig.app->_controller_capture_waits());
    {
        std::lock_guard lock(rig.voice->lock());
        ASSERT_TRUE(rig.voice->recorder);
        EXPECT_EQ(rig.voice->recorder->kind(), std::optional<std::string>("keyboard"));
    }
    rig.app->capture_cancel();
    {
        std::lock_guard lock(rig.voice->lock());
        EXPECT_FALSE(rig.voice->recorder);
    }

    // unknown targets and kinds start nothing
    EXPECT_FALSE(rig.call("capture", {"wow", "keyboard"}).get<bool>());
    EXPECT_FALSE(rig.call("capture", {"ptt", "mouse"}).get<bool>());
    EXPECT_TRUE(rig.app->_capture_state().is_null());
    EXPECT_FALSE(rig.voice->editing);
}

TEST(ChoosingCombos, ProblemsFirstMatchWins) {
    ChoiceRig rig({{"ptt_keys", keys_json({17, 70})},          // Ctrl+F
                   {"ptt_pad", pad_json(PAD_A | PAD_X)},
                   {"panel_keys", keys_json({120})},           // F9
                   {"panel_pad", keys_json({124})}});          // F13, sent by the controller's software
    struct Row {
        const char* target;
        const char* kind;
        Combo combo;
        const char* problem;  // "" for none
    };
    const char* OPENS = "That opens the side panel. Pick something else.";
    const char* PTT = "That's your push-to-talk. Pick something else.";
    const char* ALREADY = "That's already your keyboard key here. Pick something else.";
    const Row rows[] = {
        {"ptt", "keyboard", Combo(), ""},
        {"ptt", "keyboard", Combo({17}), "Add a key to Ctrl, Shift or Alt."},
        {"ptt", "keyboard", Combo({70, 71}), "Use one key, optionally with Ctrl, Shift or Alt."},
        {"ptt", "keyboard", Combo({13}), "Enter and Esc are used by WoW's chat box. Pick another key."},
        {"ptt", "controllerkey", Combo({27}), "Enter and Esc are used by WoW's chat box. Pick another key."},
        {"ptt", "controllerkey", Combo({17, 70}), ALREADY},
        {"panel", "controllerkey", Combo({120}), ALREADY},
        {"ptt", "controllerkey", Combo({120}), OPENS},
        {"ptt", "keyboard", Combo({120}), OPENS},
        {"ptt", "controller", Combo({124}), OPENS},
        {"panel", "keyboard", Combo({17, 70}), PTT},
        {"panel", "controller", Combo({}, PAD_A | PAD_X), PTT},
        {"panel", "controller", Combo({}, PAD_A), ""},
        {"ptt", "controller", Combo({}, PAD_LB | PAD_RB), ""},
        {"ptt", "keyboard", Combo({17, 71}), ""},
    };
    for (const Row& r : rows) {
        const auto problem = rig.app->_combo_problem(r.target, r.kind, r.combo);
        EXPECT_EQ(problem.value_or(""), r.problem) << r.target << " " << r.kind << " " << r.combo.describe();
    }
}

TEST(ChoosingCombos, GridClearingHoldAndChangeGrids) {
    ChoiceRig rig({{"ptt_keys", keys_json({17, 70})}, {"panel_pad", pad_json(PAD_LB | PAD_RB)}});
    LogCapture log;
    // bits a page may send that fit no rule
    const Json bad[] = {"768", 1.5, -1, 0, 1e30, Json(UINT64_MAX), true, nullptr, Json::array({768})};
    for (const Json& bits : bad)
        EXPECT_EQ(rig.call("set_pad_combo", {"panel", bits}),
                  (Json{{"ok", false}, {"error", "Tick at least one button."}}))
            << bits.dump();
    EXPECT_EQ(rig.call("set_pad_combo", {"deck", 768})["error"], "Tick at least one button.");
    EXPECT_EQ(rig.call("set_pad_combo", {"ptt", 16777216 | 33554432})["error"],
              "F13 to F16 work on their own. Tick just one.");
    EXPECT_EQ(rig.call("set_pad_combo", {"ptt", 1 | 2 | 4 | 8 | 256 | 512})["error"], "Use at most 5 buttons.");
    EXPECT_EQ(rig.call("set_pad_combo", {"ptt", PAD_LB | PAD_RB})["error"],
              "That opens the side panel. Pick something else.");
    EXPECT_EQ(stored(rig.dir / "pc", "ptt_pad"), Json()) << "nothing refused is saved";

    // saved as the target's controller part; the panel's opener is rebuilt at once
    EXPECT_EQ(rig.call("set_pad_combo", {"panel", 16777216}), Json({{"ok", true}}));
    EXPECT_EQ(stored(rig.dir / "pc", "panel_pad"), keys_json({124}));
    EXPECT_EQ(rig.app->_opener.load()->controller(), Combo({124}));
    EXPECT_EQ(rig.app->_panel_texts(), (Json{{"keyboard", ""}, {"controller", "F13"}}));
    EXPECT_EQ(rig.call("set_pad_combo", {"ptt", static_cast<double>(PAD_A | PAD_B)}), Json({{"ok", true}}));
    EXPECT_EQ(rig.voice->controller_combo(), Combo({}, PAD_A | PAD_B));

    // push-to-talk keeps one part; the panel's parts always clear
    EXPECT_EQ(rig.call("clear_combo", {"ptt", "controller"}), Json({{"ok", true}}));
    const Json keep{{"ok", false}, {"error", "Keep one. Push-to-talk needs a key or buttons."}};
    EXPECT_EQ(rig.call("clear_combo", {"ptt", "keyboard"}), keep);
    EXPECT_EQ(rig.voice->keyboard_combo(), Combo({17, 70}));
    EXPECT_EQ(rig.call("clear_combo", {"panel", "controller"}), Json({{"ok", true}}));
    EXPECT_EQ(stored(rig.dir / "pc", "panel_pad"), (Json{{"keys", Json::array()}, {"pad", 0}}));
    EXPECT_TRUE(rig.app->_opener.load()->empty());

    // Hold to open per part
    EXPECT_EQ(rig.call("set_panel_hold", {"controller", true}), Json({{"ok", true}}));
    EXPECT_TRUE(log.has_line("Side panel controller: Hold to open on"));
    EXPECT_EQ(stored(rig.dir / "pc", "panel_pad_hold"), true);
    EXPECT_TRUE(rig.app->_opener.load()->hold().at("controller"));
    EXPECT_FALSE(rig.app->_opener.load()->hold().at("keyboard"));
    EXPECT_EQ(rig.call("set_panel_hold", {"keyboard", false}), Json({{"ok", true}}));
    EXPECT_TRUE(log.has_line("Side panel keyboard: Hold to open off"));
    EXPECT_EQ(rig.call("set_panel_hold", {"pad", true}), Json({{"ok", false}}));

    // a Change… grid pauses push-to-talk while it is open; only changes are logged
    EXPECT_TRUE(rig.call("editing", {"main", true}).get<bool>());
    rig.app->set_editing("main", true);
    EXPECT_TRUE(rig.voice->editing);
    EXPECT_TRUE(rig.app->choosing());
    rig.app->set_editing("main", false);
    EXPECT_FALSE(rig.voice->editing);
    rig.app->set_editing("x\nFake line", true);
    rig.app->set_editing("x\nFake line", false);
    std::size_t opened = 0;
    for (const auto& line : log.lines()) opened += line == "Change\u2026 opened (main)";
    EXPECT_EQ(opened, 1u);
    EXPECT_TRUE(log.has_line("Change\u2026 closed (main)"));
    EXPECT_TRUE(log.has_line("Change\u2026 opened ('x\\nFake line')")) << "a page's odd name can't start a line";
    EXPECT_THROW(rig.call("editing", {"main", "yes"}), std::invalid_argument);
}

TEST(ChoosingCombos, DamagedPanelSettingsOpenNothing) {
    ChoiceRig rig({{"panel_keys", "F9"},
                   {"panel_pad", {{"keys", "x"}, {"pad", 3}}},
                   {"panel_keys_hold", "yes"},
                   {"panel_pad_hold", 1}});
    const auto opener = rig.app->_opener.load();
    ASSERT_TRUE(opener);
    EXPECT_TRUE(opener->empty());
    EXPECT_FALSE(opener->hold().at("keyboard"));
    EXPECT_FALSE(opener->hold().at("controller"));
    EXPECT_EQ(rig.app->_panel_texts(), (Json{{"keyboard", ""}, {"controller", ""}}));
    // a controller part that is a key must pass the keyboard rules
    rig.settings->set("panel_pad", keys_json({17}));
    rig.app->_rebuild_opener();
    EXPECT_TRUE(rig.app->_opener.load()->empty());
    // no panel window: opening does nothing and closing neither
    rig.app->toggle_panel(true);
    EXPECT_FALSE(rig.app->_panel_open);
    rig.app->close_panel();
}

// ---- the side panel on a display ---------------------------------------------------------

// Holds a key or a mouse button on the test display as a keyboard or a mouse would.
void hold_key(const char* keysym_name, bool down) {
    Display* dpy = XOpenDisplay(process_display().c_str());
    ASSERT_NE(dpy, nullptr);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XStringToKeysym(keysym_name)), down ? True : False, 0);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}
void hold_mouse_back(bool down) {
    Display* dpy = XOpenDisplay(process_display().c_str());
    ASSERT_NE(dpy, nullptr);
    XTestFakeButtonEvent(dpy, 8, down ? True : False, 0);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// Another program's window: the game the panel slides over.
class GameWindow {
public:
    GameWindow() : dpy_(XOpenDisplay(process_display().c_str())) {
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, 0, 0);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
    }
    ~GameWindow() {
        XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    WindowHandle handle() const { return window_; }
    void focus() {
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    Window window_;
};

struct PanelSetup {
    Json settings = Json::object();
    bool fake_clock = false;
};

// The live shell with its side panel's moves kept in the page.
class PanelRig : public LiveShell {
public:
    explicit PanelRig(PanelSetup setup = {}) : LiveShell(shell_setup(setup)) {}
    ~PanelRig() override { pretend_valve_pad_bits(0); }

    // Runs the shell until steps return, then quits it.
    void run(const std::function<void()>& steps) {
        LiveShell::run([&] {
            // the page's moves, kept in the page
            app->panel->evaluate_js(
                "window.moves = []; nim.nav = function (m, how) { moves.push(how ? m + ':' + how : m); };");
            steps();
        });
    }

    std::optional<Rect> panel_rect() { return windows->window_rect(*app->_hwnd(app->panel)); }
    Json moves() {
        const auto got = app->panel->evaluate_js_result("window.moves", 5);
        return got ? *got : Json();
    }
    Json page_mode() {
        const auto got = app->panel->evaluate_js_result("document.documentElement.dataset.mode || ''", 5);
        return got ? *got : Json();
    }
    // Presses a repeating button once: held for less than the repeat delay, so however late
    // the input thread or the page answers, it makes one move; then waits for done.
    bool tap(PadBits bits, const std::function<bool()>& done) {
        pretend_valve_pad_bits(bits);
        ::usleep(static_cast<useconds_t>(REPEAT_DELAY * 0.8 * 1e6));
        pretend_valve_pad_bits(0);
        const bool ok = eventually(done, 10);
        ::usleep(300000);
        return ok;
    }
    // Holds buttons until done answers true (at most 10 s), then lets go.
    bool hold_until(PadBits bits, const std::function<bool()>& done) {
        pretend_valve_pad_bits(bits);
        const bool ok = eventually(done, 10);
        pretend_valve_pad_bits(0);
        ::usleep(300000);  // the release seen before whatever comes next
        return ok;
    }

private:
    static LiveShellSetup shell_setup(const PanelSetup& setup) {
        Json doc{{"setup_step", "done"}, {"voice_enabled", false}};
        doc.update(setup.settings);
        return {.settings = doc, .fake_clock = setup.fake_clock, .tray_starts = true};
    }
};

class SidePanel : public ::testing::Test {
protected:
    void SetUp() override {
        if (process_display().empty()) GTEST_SKIP() << "no Xvfb";
    }
    void TearDown() override {
        pretend_valve_pad_bits(0);
        if (!process_display().empty()) {
            hold_key("F9", false);
            hold_mouse_back(false);
        }
    }
};

std::vector<Rect> slide_in(int width) {
    std::vector<Rect> out;
    for (int k = 1; k <= 6; ++k) out.push_back({1920 - width * k / 6, 0, 1920 - width * k / 6 + width, 1080});
    return out;
}

TEST_F(SidePanel, SlidesInFromTheRightInBothLooksAndParksWhenClosed) {
    PanelRig rig({.settings = {{"panel_keys", keys_json({120})}}});  // F9
    LogCapture log;
    rig.run([&] {
        GameWindow game;
        game.focus();
        // the tray's entry: the controller look, whatever part exists
        ASSERT_TRUE(rig.app->tray.get());
        rig.app->tray.get()->deliver("panel");
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load(); }, 10));
        EXPECT_EQ(rig.slides(), slide_in(688));
        const std::vector<int> lefts{1920 - 114, 1920 - 229, 1920 - 344, 1920 - 458, 1920 - 573, 1920 - 688};
        EXPECT_EQ(slide_in(688)[2].left, lefts[2]);
        EXPECT_EQ(rig.panel_rect(), std::optional<Rect>(Rect{1232, 0, 1920, 1080}));
        EXPECT_TRUE(log.has_line("Side panel opened (688 x 1080)"));
        EXPECT_EQ(rig.windows->foreground_window(), rig.app->_hwnd(rig.app->panel)) << "the panel takes the keyboard";
        EXPECT_TRUE(eventually([&] { return rig.page_mode() == "controller"; }, 5));
        ::usleep(500000);
        EXPECT_TRUE(rig.app->panel->save_snapshot(screenshot_dir() / "side_panel_controller.png", 10));

        // talking starts and stops: the open panel is told at once, each time
        rig.app->panel->evaluate_js("window.refreshes = 0; nim.refresh = function () { refreshes += 1; };");
        ::usleep(100000);
        rig.voice->recording = true;
        EXPECT_TRUE(eventually([&] { return rig.app->panel->evaluate_js_result("window.refreshes", 5) == Json(1); }, 5));
        rig.voice->recording = false;
        EXPECT_TRUE(eventually([&] { return rig.app->panel->evaluate_js_result("window.refreshes", 5) == Json(2); }, 5));

        // the tray's entry leaves an open panel open; a size change follows at once
        rig.app->tray.get()->deliver("panel");
        ::usleep(200000);
        EXPECT_TRUE(rig.app->_panel_open);
        EXPECT_TRUE(rig.slides().empty());
        EXPECT_DOUBLE_EQ(rig.app->change_size("panelpad", 1), 1.1);
        EXPECT_EQ(rig.panel_rect(), std::optional<Rect>(Rect{1920 - 757, 0, 1920, 1080}));
        EXPECT_DOUBLE_EQ(rig.app->change_size("panelpad", -1), 1.0);

        // closed from the page: four steps out, parked, the game given the keyboard back
        EXPECT_TRUE(rig.app->api->call("panel_close", Json::array()).get<bool>());
        ASSERT_TRUE(eventually([&] { return !rig.app->_panel_open && rig.page_mode() == ""; }, 10));
        EXPECT_TRUE(eventually([&] { return rig.panel_rect() == std::optional<Rect>(Rect{-20000, -20000, -19660, -19280}); }, 5));
        const std::vector<Rect> out{{1232 + 172, 0, 1920 + 172, 1080}, {1232 + 344, 0, 1920 + 344, 1080},
                                    {1232 + 516, 0, 1920 + 516, 1080}, {1232 + 688, 0, 1920 + 688, 1080}};
        EXPECT_EQ(rig.slides(), out);
        EXPECT_EQ(rig.windows->foreground_window(), std::optional<WindowHandle>(game.handle()));

        // the keyboard part opens the keyboard look
        hold_key("F9", true);
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load(); }, 10));
        hold_key("F9", false);
        EXPECT_TRUE(log.has_line("Side panel button pressed (keyboard)"));
        EXPECT_EQ(rig.voice->last_used.get(), std::optional<std::string>("pc"));
        EXPECT_EQ(rig.slides(), slide_in(367));
        EXPECT_TRUE(log.has_line("Side panel opened (367 x 1080)"));
        EXPECT_TRUE(eventually([&] { return rig.page_mode() == "keyboard"; }, 5));
        ::usleep(500000);
        EXPECT_TRUE(rig.app->panel->save_snapshot(screenshot_dir() / "side_panel_keyboard.png", 10));
        // the same key closes it again
        hold_key("F9", true);
        ASSERT_TRUE(eventually([&] { return !rig.app->_panel_open; }, 10));
        hold_key("F9", false);
    });
}

std::size_t count_lines(const LogCapture& log, std::string_view fragment) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(fragment) != std::string::npos;
    return n;
}

TEST_F(SidePanel, TheInputThreadOpensClosesAndMovesThePage) {
    PanelRig rig({.settings = {{"panel_pad", pad_json(PAD_A | PAD_B)}, {"panel_keys", keys_json({5})}}});
    LogCapture log;
    rig.run([&] {
        GameWindow game;
        game.focus();
        // the panel's buttons held while it opens press nothing on the page
        ASSERT_TRUE(rig.hold_until(PAD_A | PAD_B, [&] { return rig.app->_panel_open.load(); }));
        EXPECT_TRUE(log.has_line("Side panel button pressed (controller)"));
        EXPECT_EQ(rig.moves(), Json::array());
        EXPECT_TRUE(rig.hold_until(PAD_A, [&] { return rig.moves() == Json::array({"select"}); })) << rig.moves();

        // a page whose nav throws: one failure line, and the loop goes on
        rig.app->panel->evaluate_js("window.nav_was = nim.nav; nim.nav = function () { throw new Error('broken page'); };");
        ASSERT_TRUE(rig.tap(PAD_DOWN, [&] { return log.contains("Controller input failed: "); }));
        rig.app->panel->evaluate_js("nim.nav = window.nav_was;");
        ::usleep(1300000);
        EXPECT_TRUE(rig.tap(PAD_UP, [&] { return rig.moves().size() == 2; })) << rig.moves();
        EXPECT_EQ(rig.moves(), Json::array({"select", "up"}));
        EXPECT_EQ(count_lines(log, "Controller input failed: "), 1u);
        EXPECT_TRUE(log.contains("broken page"));

        // another program in front: closed within a tick, and the keyboard is not taken back
        rig.foreground = BROWSER_PID;
        ASSERT_TRUE(eventually([&] { return !rig.app->_panel_open; }, 2));
        EXPECT_TRUE(log.has_line("Side panel closed: another window came to the front"));
        EXPECT_NE(rig.windows->foreground_window(), std::optional<WindowHandle>(game.handle()));
        EXPECT_TRUE(rig.hold_until(PAD_A | PAD_B, [&] {
            return log.has_line("Side panel not opened: WoW isn't the active window");
        }));
        EXPECT_FALSE(rig.app->_panel_open);

        // mouse button 4 as the panel button opens without going back a page; pressed
        // again on the open panel it is a page button: back, not closed
        rig.foreground = OWN_PID;
        hold_mouse_back(true);
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load(); }, 10));
        ::usleep(300000);
        hold_mouse_back(false);
        EXPECT_TRUE(log.has_line("Side panel button pressed (keyboard)"));
        ::usleep(1000000);  // the release seen before the next press, on a busy machine too
        EXPECT_EQ(rig.moves(), Json::array({"select", "up"}));
        hold_mouse_back(true);
        EXPECT_TRUE(eventually([&] { return rig.moves().size() == 3; }, 10));
        hold_mouse_back(false);
        EXPECT_EQ(rig.moves(), Json::array({"select", "up", "back:mouse"}));
        EXPECT_TRUE(log.has_line("Side panel button ignored: it's a button the pages use, so it doesn't close the panel"));
        EXPECT_TRUE(rig.app->_panel_open);
    });
}

TEST_F(SidePanel, HoldToOpenForTheControllerPartOnly) {
    PanelRig rig({.settings = {{"panel_pad", pad_json(PAD_B)}, {"panel_pad_hold", true}, {"panel_keys", keys_json({120})}},
                  .fake_clock = true});
    LogCapture log;
    rig.run([&] {
        // B alone, held: opens only after half a second
        pretend_valve_pad_bits(PAD_B);
        ::usleep(150000);
        rig.clock.advance(0.4);
        ::usleep(150000);
        EXPECT_FALSE(rig.app->_panel_open) << "held 0.4 s";
        // the clock keeps moving while waiting: a press the loop saw late still opens
        rig.clock.advance(0.2);
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load() || (rig.clock.advance(0.01), false); }, 10));
        pretend_valve_pad_bits(0);
        ::usleep(200000);
        EXPECT_EQ(rig.moves(), Json::array()) << "the B that opened it goes back nowhere";

        // held again on the open panel: it is a page button, so the panel stays and B goes back
        pretend_valve_pad_bits(PAD_B);
        ::usleep(150000);
        rig.clock.advance(0.6);
        ASSERT_TRUE(eventually([&] {
            return log.has_line("Side panel button ignored: it's a button the pages use, so it doesn't close the panel") ||
                   (rig.clock.advance(0.01), false);
        }, 10));
        pretend_valve_pad_bits(0);
        EXPECT_TRUE(eventually([&] { return rig.moves() == Json::array({"back"}); }, 5)) << rig.moves();
        EXPECT_TRUE(rig.app->_panel_open);

        // while a combination is being chosen the button does nothing
        rig.app->set_editing("main", true);
        hold_key("F9", true);
        ::usleep(300000);
        hold_key("F9", false);
        EXPECT_TRUE(eventually([&] { return log.has_line("Side panel button ignored: a combination is being chosen"); }, 5));
        EXPECT_TRUE(rig.app->_panel_open);
        rig.app->set_editing("main", false);
        ::usleep(1000000);  // the release seen before the next press, on a busy machine too

        // the keyboard part, without Hold to open, acts on the press
        hold_key("F9", true);
        ASSERT_TRUE(eventually([&] { return !rig.app->_panel_open; }, 10));
        hold_key("F9", false);
        ::usleep(1000000);  // the release seen by a tick of a busy machine before the next press
        hold_key("F9", true);
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load(); }, 10));
        hold_key("F9", false);
        EXPECT_TRUE(log.has_line("Side panel opened (367 x 1080)"));
    });
}

}  // namespace
}  // namespace nim::test
