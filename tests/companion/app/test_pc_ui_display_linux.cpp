// The window shell's steps that need windows on a display: plain X windows on a private
// Xvfb display, placed and scaled by the real window layer.
#include "pc_ui.hpp"

#include "shell_rig.hpp"
#include "test_support.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <mutex>
#include <thread>

namespace nim::test {
namespace {

TEST(ShellSteps, MainWindowKeepsItsSizeToTheEyeOnAScreenWithOtherScaling) {
    XvfbDisplay xvfb("1920x1080x24");
    if (xvfb.name().empty()) GTEST_SKIP() << "no Xvfb";
    Display* dpy = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(dpy, nullptr);
    const Window root = DefaultRootWindow(dpy);
    const auto set_dpi = [&](int dpi) {
        const std::string db = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(dpy, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(db.data()), static_cast<int>(db.size()));
        XSync(dpy, False);
    };
    const auto size_of = [&](Window w) {
        XWindowAttributes a;
        XGetWindowAttributes(dpy, w, &a);
        return std::pair{a.width, a.height};
    };
    set_dpi(96);
    const Window w = XCreateSimpleWindow(dpy, root, 100, 100, 400, 720, 0, 0, 0);
    XMapWindow(dpy, w);
    XSync(dpy, False);

    std::shared_ptr<WinWindows> windows;
    {
        ScopedEnv display("DISPLAY", xvfb.name());
        windows = std::make_shared<WinWindows>();
    }
    ShellRig rig({.windows = windows});
    rig.app->main = std::make_shared<PlainWindow>(static_cast<std::int64_t>(w));
    ASSERT_TRUE(eventually([&] { return windows->is_visible(w); }));
    rig.app->_follow_screen_scale();
    EXPECT_EQ(rig.app->_main_scale.get(), (std::tuple{1.0, 400, 720}));
    set_dpi(144);  // dragged onto a 150 % screen
    rig.app->_follow_screen_scale();
    EXPECT_EQ(size_of(w), (std::pair{600, 1080}));
    EXPECT_EQ(rig.app->_main_scale.get(), (std::tuple{1.5, 600, 1080}));
    rig.app->_follow_screen_scale();
    EXPECT_EQ(size_of(w), (std::pair{600, 1080})) << "the same scale again changes nothing";

    // moved back and resized by hand at once: the new size stays
    set_dpi(96);
    XResizeWindow(dpy, w, 700, 1000);
    XSync(dpy, False);
    rig.app->_follow_screen_scale();
    EXPECT_EQ(size_of(w), (std::pair{700, 1000}));
    EXPECT_EQ(rig.app->_main_scale.get(), (std::tuple{1.0, 700, 1000}));
    rig.app->main.reset();
    XCloseDisplay(dpy);
}

// A pop-up window over a plain X window whose page loads when the test says: what the shell
// did to it, in order.
class HeldPageWindow : public PlainWindow {
public:
    using PlainWindow::PlainWindow;
    void show() override {
        note("show");
        shown.set([](const std::function<void()>& fn) { fn(); });
    }
    void evaluate_js(const std::string& script) override {
        if (script.find("showToast") == std::string::npos) return;
        if (fails) throw std::runtime_error("the page is gone");
        note("showToast");
    }
    void load() { loaded.set([](const std::function<void()>& fn) { fn(); }); }
    std::vector<std::string> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    std::atomic<bool> fails{false};

private:
    void note(const std::string& step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(step);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

// A private display with one plain X window for the shell's pop-up, and the shell's window
// placement on that display.
struct PopUpScreen {
    PopUpScreen() {
        if (xvfb.name().empty()) return;
        dpy = XOpenDisplay(xvfb.name().c_str());
        if (!dpy) return;
        window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), OFF_SCREEN, OFF_SCREEN, 360, 86, 0, 0, 0);
        XSync(dpy, False);
        ScopedEnv display("DISPLAY", xvfb.name());
        windows = std::make_shared<WinWindows>();
    }
    ~PopUpScreen() {
        if (dpy) XCloseDisplay(dpy);
    }
    std::shared_ptr<HeldPageWindow> toast() const {
        return std::make_shared<HeldPageWindow>(static_cast<std::int64_t>(window));
    }
    // where a pop-up sits on this 100 % screen before any controller push-to-talk
    static constexpr Rect PLACE{1920 - 540 - 24, 1080 - 129 - 24, 1920 - 24, 1080 - 24};

    XvfbDisplay xvfb{"1920x1080x24"};
    Display* dpy = nullptr;
    Window window = 0;
    std::shared_ptr<WinWindows> windows;
};

TEST(ShellSteps, APopUpRaisedWhileTheAppStartsWaitsUntilItsWindowIsParked) {
    PopUpScreen screen;
    if (!screen.windows) GTEST_SKIP() << "no Xvfb";
    ShellRig rig({.windows = screen.windows});
    rig.foreground = ShellRig::OWN_PID;  // this app in front: pop-ups show
    const auto toast = screen.toast();
    rig.app->toast = toast;
    // the start step waits for the pop-up's page, with the pop-up thread already running
    std::thread start([&] { rig.app->_after_start(); });
    rig.app->notify("Download failed", "Fast didn't download. " + PLAIN_PROBLEMS[0]);
    ASSERT_TRUE(eventually([&] { return rig.app->started.load(); }));
    ::usleep(300000);  // time enough for a pop-up thread that does not wait to show it now
    EXPECT_TRUE(toast->steps().empty()) << testing::PrintToString(toast->steps());
    toast->load();
    start.join();
    ASSERT_TRUE(eventually([&] { return rig.log.has_line("Pop-up shown for 4 s: Download failed"); }));
    EXPECT_EQ(toast->steps(), (std::vector<std::string>{"show", "showToast"}))
        << "shown for its web view and parked by the start, then the pop-up";
    EXPECT_EQ(screen.windows->window_rect(screen.window), std::optional<Rect>(PopUpScreen::PLACE));
}

TEST(ShellSteps, APopUpThatFailsIsLoggedAndTheNextOneShows) {
    PopUpScreen screen;
    if (!screen.windows) GTEST_SKIP() << "no Xvfb";
    ShellRig rig({.windows = screen.windows, .sleep = [](double) {}});
    rig.foreground = ShellRig::OWN_PID;
    const auto toast = screen.toast();
    toast->load();
    rig.app->toast = toast;
    rig.app->_after_start();
    toast->fails = true;
    rig.app->notify("Nimbrel", "first");
    ASSERT_TRUE(eventually([&] { return rig.log.has_line("Pop-up failed: the page is gone"); }));
    toast->fails = false;
    rig.app->notify("Nimbrel", "second");
    // the shell's clock stands still here
    ASSERT_TRUE(eventually([&] { return rig.log.has_line("Pop-up gone after 0.0 s: Nimbrel"); }));
    EXPECT_EQ(toast->steps(), (std::vector<std::string>{"show", "showToast"}));
    const auto lines = rig.log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pop-up shown for 4 s: Nimbrel"), 1) << "only the second";
    EXPECT_EQ(screen.windows->window_rect(screen.window)->left, OFF_SCREEN) << "parked after it";
}

}  // namespace
}  // namespace nim::test
