// The X11 body on a real X server: Xvfb started here, windows made by the test on a
// connection of its own, placed, hidden, parked far off screen and read back.
#include "win_windows.hpp"

#include "nim_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace nim {
namespace {

namespace fs = std::filesystem;

class WinWindowsX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists("/usr/bin/Xvfb")) return;
        ProcessOptions o;
        o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"};
        server = new ChildProcess(o);
        if (const auto line = server->read_line(20.0); line && !line->empty()) {
            display_name = new std::string(":" + *line);
            env = new test::ScopedEnv("DISPLAY", *display_name);
        }
    }
    static void TearDownTestSuite() {
        delete env;
        env = nullptr;
        if (server) {
            server->terminate();
            if (!server->wait(5.0)) server->kill();
        }
        delete server;
        server = nullptr;
        delete display_name;
        display_name = nullptr;
    }
    void SetUp() override {
        if (!display_name) GTEST_SKIP() << "no Xvfb";
        dpy = XOpenDisplay(display_name->c_str());
        ASSERT_NE(dpy, nullptr);
        windows = std::make_unique<WinWindows>();
    }
    void TearDown() override {
        windows.reset();
        if (dpy) {
            // the root's properties outlive this connection: each test starts from a bare server
            for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_WORKAREA", "RESOURCE_MANAGER"})
                XDeleteProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False));
            XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
            XCloseDisplay(dpy);
        }
    }

    WindowHandle make_window(int x = 10, int y = 10, unsigned w = 200, unsigned h = 100) {
        const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, 0, 0);
        XSync(dpy, False);
        return static_cast<WindowHandle>(win);
    }
    bool mapped(WindowHandle w) {
        XWindowAttributes attrs;
        XGetWindowAttributes(dpy, static_cast<Window>(w), &attrs);
        return attrs.map_state != IsUnmapped;
    }
    std::vector<std::string> states(WindowHandle w) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<std::string> out;
        XGetWindowProperty(dpy, static_cast<Window>(w), XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data);
        for (unsigned long i = 0; data && i < count; ++i) {
            char* name = XGetAtomName(dpy, reinterpret_cast<Atom*>(data)[i]);
            out.emplace_back(name);
            XFree(name);
        }
        if (data) XFree(data);
        return out;
    }
    static bool holds(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }
    void set_root_cardinals(const char* name, Atom type, std::vector<long> values) {
        XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False), type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
        XSync(dpy, False);
    }

    static inline ChildProcess* server = nullptr;
    static inline std::string* display_name = nullptr;
    static inline test::ScopedEnv* env = nullptr;
    Display* dpy = nullptr;
    std::unique_ptr<WinWindows> windows;
};

TEST_F(WinWindowsX11, PlacesShowsAndReadsBack) {
    const WindowHandle w = make_window();
    windows->place_window(w, 100, 50, 300, 200);
    EXPECT_EQ(windows->window_rect(w), (Rect{100, 50, 400, 250}));
    EXPECT_TRUE(windows->is_visible(w));
    // parked far off screen between uses, and brought back
    windows->place_window(w, -20000, -20000, 300, 200);
    EXPECT_EQ(windows->window_rect(w), (Rect{-20000, -20000, -19700, -19800}));
    windows->place_window(w, 1600.7, 900.2, 320, 180);
    EXPECT_EQ(windows->window_rect(w), (Rect{1600, 900, 1920, 1080}));
}

TEST_F(WinWindowsX11, AHiddenWindowMovesAndStaysHidden) {
    const WindowHandle w = make_window();
    windows->place_window(w, 40, 30, 250, 150, {.show = false});
    EXPECT_FALSE(mapped(w));
    EXPECT_FALSE(windows->is_visible(w));
    EXPECT_EQ(windows->window_rect(w), (Rect{40, 30, 290, 180}));
    windows->place_window(w, -20000, -20000, 250, 150, {.topmost = true, .show = false});
    EXPECT_FALSE(mapped(w));
    EXPECT_EQ(windows->window_rect(w), (Rect{-20000, -20000, -19750, -19850}));
}

TEST_F(WinWindowsX11, OnlyAnActivatingPlacementTakesTheFocus) {
    const WindowHandle game = make_window();
    windows->place_window(game, 0, 0, 800, 600, {.activate = true});
    EXPECT_EQ(windows->foreground_window(), game);
    const WindowHandle panel = make_window();
    windows->place_window(panel, 1500, 0, 420, 1080, {.topmost = true});
    EXPECT_TRUE(windows->is_visible(panel));
    EXPECT_EQ(windows->foreground_window(), game);
    windows->place_window(panel, 1500, 0, 420, 1080, {.topmost = true, .activate = true});
    EXPECT_EQ(windows->foreground_window(), panel);
    windows->set_foreground_window(game);
    EXPECT_EQ(windows->foreground_window(), game);
    windows->set_foreground_window(std::nullopt);
    windows->set_foreground_window(0);
    EXPECT_EQ(windows->foreground_window(), game);
}

TEST_F(WinWindowsX11, TopmostFollowsEveryPlacement) {
    const WindowHandle w = make_window();
    windows->place_window(w, 0, 0, 100, 100, {.topmost = true});
    EXPECT_TRUE(holds(states(w), "_NET_WM_STATE_ABOVE"));
    windows->place_window(w, 0, 0, 100, 100, {.topmost = false});
    EXPECT_FALSE(holds(states(w), "_NET_WM_STATE_ABOVE"));
    // in front over the game: shown, above and focused, and an ordinary window again at the next placement
    const WindowHandle ask = make_window();
    windows->bring_to_front(ask);
    EXPECT_TRUE(windows->is_visible(ask));
    EXPECT_TRUE(holds(states(ask), "_NET_WM_STATE_ABOVE"));
    EXPECT_EQ(windows->foreground_window(), ask);
    windows->place_window(ask, 10, 10, 100, 100, {.topmost = false, .activate = true});
    EXPECT_FALSE(holds(states(ask), "_NET_WM_STATE_ABOVE"));
}

TEST_F(WinWindowsX11, TheScreenItsWorkAreaAndScale) {
    const screen_info whole{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0};
    EXPECT_EQ(windows->screen_of(), whole);  // nothing in front: the primary monitor
    const WindowHandle w = make_window();
    windows->place_window(w, 500, 500, 100, 100);
    EXPECT_EQ(windows->screen_of(w), whole);

    // a window manager's panels leave a work area; the scale comes from Xft.dpi
    set_root_cardinals("_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(w)});
    set_root_cardinals("_NET_WORKAREA", XA_CARDINAL, {0, 32, 1920, 1000});
    const char* resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
    XChangeProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources), static_cast<int>(std::strlen(resources)));
    XSync(dpy, False);
    EXPECT_EQ(windows->screen_of(w), (screen_info{{0, 0, 1920, 1080}, {0, 32, 1920, 1032}, 1.5}));
    const char* unreadable = "Xft.dpi:\tlarge\n";
    XChangeProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(unreadable), static_cast<int>(std::strlen(unreadable)));
    XSync(dpy, False);
    EXPECT_EQ(windows->screen_of(w).scale, 1.0);
}

TEST_F(WinWindowsX11, ARectangleOnePixelOnTheScreenCounts) {
    EXPECT_TRUE(windows->on_some_screen({1919, 1079, 2400, 1400}));
    EXPECT_TRUE(windows->on_some_screen({-300, -300, 1, 1}));
    EXPECT_FALSE(windows->on_some_screen({1920, 0, 2400, 600}));  // a monitor since unplugged
    EXPECT_FALSE(windows->on_some_screen({-20000, -20000, -19700, -19800}));
}

TEST_F(WinWindowsX11, OffTheTaskbar) {
    const WindowHandle popup = make_window();
    windows->keep_off_taskbar(popup, true);
    EXPECT_TRUE(holds(states(popup), "_NET_WM_STATE_SKIP_TASKBAR"));
    XWMHints* hints = XGetWMHints(dpy, static_cast<Window>(popup));
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);

    const WindowHandle panel = make_window();
    windows->keep_off_taskbar(panel);
    EXPECT_TRUE(holds(states(panel), "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_EQ(XGetWMHints(dpy, static_cast<Window>(panel)), nullptr);
    // a second call adds nothing twice
    windows->keep_off_taskbar(panel);
    const auto after = states(panel);
    EXPECT_EQ(std::count(after.begin(), after.end(), "_NET_WM_STATE_SKIP_TASKBAR"), 1);
}

TEST_F(WinWindowsX11, HandlesThatAreNoneGoneOrNotWindows) {
    const WindowHandle gone = make_window();
    XDestroyWindow(dpy, static_cast<Window>(gone));
    XSync(dpy, False);
    const WindowHandle not_a_window = static_cast<WindowHandle>(XInternAtom(dpy, "NIM_NOT_A_WINDOW", False));
    for (const WindowHandle h : {WindowHandle{0}, gone, not_a_window, WindowHandle{0x7fffffff}}) {
        EXPECT_EQ(windows->window_rect(h), std::nullopt) << h;
        EXPECT_FALSE(windows->is_visible(h)) << h;
        EXPECT_NO_THROW(windows->place_window(h, 0, 0, 10, 10, {.topmost = true, .activate = true})) << h;
        EXPECT_NO_THROW(windows->bring_to_front(h)) << h;
        EXPECT_NO_THROW(windows->set_foreground_window(h)) << h;
        EXPECT_NO_THROW(windows->style_title_bar(h, "", "zzzzzz", fs::path("/nonexistent.ico"))) << h;
        EXPECT_NO_THROW(windows->round_corners(h)) << h;
        EXPECT_NO_THROW(windows->square_edges(h)) << h;
        EXPECT_EQ(windows->screen_of(h).screen, (Rect{0, 0, 1920, 1080})) << h;
        EXPECT_THROW(windows->keep_off_taskbar(h), std::system_error) << h;
    }
    // the connection still serves after the errors
    const WindowHandle w = make_window();
    windows->place_window(w, 5, 6, 70, 80);
    EXPECT_EQ(windows->window_rect(w), (Rect{5, 6, 75, 86}));
}

// The developer command moves a window another client made, parks it and leaves a hidden one unmapped.
TEST_F(WinWindowsX11, TheDeveloperCommandPlacesAndReadsBack) {
    const fs::path program = test::build_dir() / "nim_desktop";
    if (!fs::exists(program)) GTEST_SKIP() << "nim_desktop not built";
    auto run = [&](std::vector<std::string> args) {
        ProcessOptions o;
        o.argv = {program.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        return run_process(o, "", 20.0);
    };
    const WindowHandle w = make_window();
    const std::string id = std::to_string(w);
    EXPECT_EQ(run({"place", id, "300", "200", "640", "480"}).exit_code, 0);
    EXPECT_EQ(windows->window_rect(w), (Rect{300, 200, 940, 680}));
    EXPECT_TRUE(mapped(w));
    EXPECT_EQ(run({"rect", id}).out, "300 200 940 680\n");
    EXPECT_EQ(run({"place", id, "-20000", "-20000", "640", "480"}).exit_code, 0);
    EXPECT_EQ(run({"rect", id}).out, "-20000 -20000 -19360 -19520\n");

    const WindowHandle hidden = make_window();
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(hidden));
    EXPECT_EQ(run({"place", hex, "10", "20", "100", "50", "--hide"}).exit_code, 0);
    EXPECT_FALSE(mapped(hidden));
    EXPECT_EQ(windows->window_rect(hidden), (Rect{10, 20, 110, 70}));

    XDestroyWindow(dpy, static_cast<Window>(hidden));
    XSync(dpy, False);
    const auto gone = run({"rect", hex});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.out, "gone\n");
    EXPECT_EQ(run({"place", id, "1", "2"}).exit_code, 2);
    EXPECT_EQ(run({"rect", "window"}).exit_code, 2);
}

}  // namespace
}  // namespace nim
