// The side panel in real WebKitGTK windows under Xvfb, placed by the real window layer, with
// its real input thread reading keys from the display and buttons from the controller
// stand-in.
#include "pc_ui.hpp"

#include "nim_log.hpp"
#include "live_shell_rig.hpp"
#include "test_support.hpp"
#include "win_input.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <thread>
#include <unistd.h>

// (the web view's leak suppressions are the pop-up tests', in the same program)

namespace nim::test {
namespace {

constexpr long long OWN_PID = 4242;
constexpr long long BROWSER_PID = 77;

Json pad_json(PadBits bits) { return Combo({}, bits).to_json(); }
Json keys_json(KeySet keys) { return Combo(std::move(keys)).to_json(); }

// ---- the side panel on a display ---------------------------------------------------------

// Holds the mouse's back button on the test display as a mouse would.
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
        const auto got = app->panel->evaluate_js_result("window.moves", 30);
        return got ? *got : Json();
    }
    Json page_mode() {
        const auto got = app->panel->evaluate_js_result("document.documentElement.dataset.mode || ''", 30);
        return got ? *got : Json();
    }
    // The buttons the input thread last read.
    PadBits seen() {
        PadBits bits = 0;
        app->_navigator.with([&](PadNavigator& n) { bits = n.seen(); });
        return bits;
    }
    // Presses a repeating button once: let go as soon as the input thread has read it down,
    // then waits until it has read it up, so it is seen held far less than the repeat delay
    // however busy the machine is; then waits for done.
    bool tap(PadBits bits, const std::function<bool()>& done) {
        pretend_valve_pad_bits(bits);
        const bool down = eventually([&] { return (seen() & bits) == bits; }, 30);
        pretend_valve_pad_bits(0);
        const bool up = eventually([&] { return (seen() & bits) == 0; }, 30);
        return down && up && eventually(done, 30);
    }
    // Holds buttons until done answers true (at most 30 s), then lets go.
    bool hold_until(PadBits bits, const std::function<bool()>& done) {
        pretend_valve_pad_bits(bits);
        const bool ok = eventually(done, 30);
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
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load(); }, 30));
        EXPECT_EQ(rig.slides(), slide_in(688));
        const std::vector<int> lefts{1920 - 114, 1920 - 229, 1920 - 344, 1920 - 458, 1920 - 573, 1920 - 688};
        EXPECT_EQ(slide_in(688)[2].left, lefts[2]);
        EXPECT_EQ(rig.panel_rect(), std::optional<Rect>(Rect{1232, 0, 1920, 1080}));
        EXPECT_TRUE(log.has_line("Side panel opened (688 x 1080)"));
        EXPECT_EQ(rig.windows->foreground_window(), rig.app->_hwnd(rig.app->panel)) << "the panel takes the keyboard";
        EXPECT_TRUE(eventually([&] { return rig.page_mode() == "controller"; }, 30));
        ::usleep(500000);
        EXPECT_TRUE(rig.app->panel->save_snapshot(screenshot_dir() / "side_panel_controller.png", 10));

        // talking starts and stops: the open panel is told at once, each time
        rig.app->panel->evaluate_js("window.refreshes = 0; nim.refresh = function () { refreshes += 1; };");
        const auto refreshes = [&] { return rig.app->panel->evaluate_js_result("window.refreshes", 30).value_or(Json()); };
        ASSERT_EQ(refreshes(), Json(0));  // the counter is in place before talking starts
        rig.voice->recording = true;
        EXPECT_TRUE(eventually([&] { return refreshes() == Json(1); }, 30)) << dump_json(refreshes());
        rig.voice->recording = false;
        EXPECT_TRUE(eventually([&] { return refreshes() == Json(2); }, 30)) << dump_json(refreshes());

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
        ASSERT_TRUE(eventually([&] { return !rig.app->_panel_open && rig.page_mode() == ""; }, 30));
        EXPECT_TRUE(eventually([&] { return rig.panel_rect() == std::optional<Rect>(Rect{-20000, -20000, -19660, -19280}); }, 30));
        const std::vector<Rect> out{{1232 + 172, 0, 1920 + 172, 1080}, {1232 + 344, 0, 1920 + 344, 1080},
                                    {1232 + 516, 0, 1920 + 516, 1080}, {1232 + 688, 0, 1920 + 688, 1080}};
        EXPECT_EQ(rig.slides(), out);
        EXPECT_EQ(rig.windows->foreground_window(), std::optional<WindowHandle>(game.handle()));

        // the keyboard part opens the keyboard look
        hold_key("F9", true);
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load(); }, 30));
        hold_key("F9", false);
        EXPECT_TRUE(log.has_line("Side panel button pressed (keyboard)"));
        EXPECT_EQ(rig.voice->last_used.get(), std::optional<std::string>("pc"));
        EXPECT_EQ(rig.slides(), slide_in(367));
        EXPECT_TRUE(log.has_line("Side panel opened (367 x 1080)"));
        EXPECT_TRUE(eventually([&] { return rig.page_mode() == "keyboard"; }, 30));
        ::usleep(500000);
        EXPECT_TRUE(rig.app->panel->save_snapshot(screenshot_dir() / "side_panel_keyboard.png", 10));
        // the same key closes it again
        hold_key("F9", true);
        ASSERT_TRUE(eventually([&] { return !rig.app->_panel_open; }, 30));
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
        ASSERT_TRUE(eventually([&] { return !rig.app->_panel_open; }, 30));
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
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load(); }, 30));
        ::usleep(300000);
        hold_mouse_back(false);
        EXPECT_TRUE(log.has_line("Side panel button pressed (keyboard)"));
        ::usleep(1000000);  // the release seen before the next press, on a busy machine too
        EXPECT_EQ(rig.moves(), Json::array({"select", "up"}));
        hold_mouse_back(true);
        EXPECT_TRUE(eventually([&] { return rig.moves().size() == 3; }, 30));
        // held until the combination's read sees it too: a tick can read the button between
        // the two reads, and a player holds it longer than a tick anyway
        EXPECT_TRUE(eventually([&] {
            return log.has_line("Side panel button ignored: it's a button the pages use, so it doesn't close the panel");
        }, 30));
        hold_mouse_back(false);
        EXPECT_EQ(rig.moves(), Json::array({"select", "up", "back:mouse"}));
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
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load() || (rig.clock.advance(0.01), false); }, 30));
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
        }, 30));
        pretend_valve_pad_bits(0);
        EXPECT_TRUE(eventually([&] { return rig.moves() == Json::array({"back"}); }, 30)) << rig.moves();
        EXPECT_TRUE(rig.app->_panel_open);

        // while a combination is being chosen the button does nothing
        rig.app->set_editing("main", true);
        hold_key("F9", true);
        ::usleep(300000);
        hold_key("F9", false);
        EXPECT_TRUE(eventually([&] { return log.has_line("Side panel button ignored: a combination is being chosen"); }, 30));
        EXPECT_TRUE(rig.app->_panel_open);
        rig.app->set_editing("main", false);
        ::usleep(1000000);  // the release seen before the next press, on a busy machine too

        // the keyboard part, without Hold to open, acts on the press
        hold_key("F9", true);
        ASSERT_TRUE(eventually([&] { return !rig.app->_panel_open; }, 30));
        hold_key("F9", false);
        ::usleep(1000000);  // the release seen by a tick of a busy machine before the next press
        hold_key("F9", true);
        ASSERT_TRUE(eventually([&] { return rig.app->_panel_open.load(); }, 30));
        hold_key("F9", false);
        EXPECT_TRUE(log.has_line("Side panel opened (367 x 1080)"));
    });
}

}  // namespace
}  // namespace nim::test
