// The real app under a private Xvfb display: its three windows where they belong, the main
// window's place kept across runs, quitting from outside and by closing the window.
#include "deck/deck_support.hpp"
#include "forked_companion_linux.hpp"
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_process.hpp"
#include "test_support.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <dirent.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace nim::test {
namespace {

struct Seen {
    bool mapped = false;
    int x = 0, y = 0, width = 0, height = 0;
    Window id = 0;
};

// The app's top-level windows by title, read over a connection of the test's own.
class Screen {
public:
    explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        // the app's windows come and go while they are looked at
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Screen() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // Found among the root's children and, under a window manager, inside its frames; the
    // place is in root coordinates.
    std::optional<Seen> window(const std::string& title) {
        XSync(display_, False);
        return find(DefaultRootWindow(display_), title, 0);
    }

    Display* display() const { return display_; }
    void ask_to_close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &ev);
        XFlush(display_);
    }

    // The window's pixels as RGB rows; empty when they can't be read.
    std::vector<unsigned char> pixels(const Seen& w) {
        XImage* image = XGetImage(display_, w.id, 0, 0, static_cast<unsigned>(w.width), static_cast<unsigned>(w.height),
                                  AllPlanes, ZPixmap);
        if (!image) return {};
        std::vector<unsigned char> rgb;
        rgb.reserve(static_cast<std::size_t>(w.width) * w.height * 3);
        for (int y = 0; y < w.height; ++y) {
            for (int x = 0; x < w.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                rgb.push_back(static_cast<unsigned char>((p >> 16) & 0xff));
                rgb.push_back(static_cast<unsigned char>((p >> 8) & 0xff));
                rgb.push_back(static_cast<unsigned char>(p & 0xff));
            }
        }
        XDestroyImage(image);
        return rgb;
    }

private:
    std::optional<Seen> find(Window parent, const std::string& title, int depth) {
        Window root = 0, up = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return std::nullopt;
        std::optional<Seen> found;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name && title == name) {
                XWindowAttributes a;
                XGetWindowAttributes(display_, children[i], &a);
                Window child = 0;
                int x = a.x, y = a.y;
                XTranslateCoordinates(display_, children[i], DefaultRootWindow(display_), 0, 0, &x, &y, &child);
                found = Seen{a.map_state == IsViewable, x, y, a.width, a.height, children[i]};
            }
            if (name) XFree(name);
            if (!found && depth < 2) found = find(children[i], title, depth + 1);
        }
        if (children) XFree(children);
        return found;
    }

    Display* display_;
};

// Runs the companion with its own settings folder, control port and display.
class App {
public:
    App(const fs::path& home, std::string display) : home_(home), display_(std::move(display)), run_(home, free_tcp_port()) {}
    // A copy a failed test left running goes before its display does: without its X server it
    // would be left behind, taking a core.
    ~App() {
        for (pid_t pid : spawned_) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // `game`: the one process this copy may take for WoW (none: no WoW), whatever else runs here.
    pid_t spawn(const std::vector<std::string>& args, long long game = 0) {
        const pid_t pid = run_.spawn(args, home_ / ("out-" + std::to_string(runs_++)), {},
                                     {{"DISPLAY", display_}, {"NO_AT_BRIDGE", "1"},
                                      {"NIMBREL_TEST_WOW_PIDS", std::to_string(game)}});
        if (pid > 0) spawned_.push_back(pid);
        return pid;
    }

    static int wait_exit(pid_t pid, double seconds) { return ForkedCompanion::wait_exit(pid, seconds); }

    int quit_running() { return wait_exit(spawn({"--quit-running"}), 60.0); }

    Json settings() const {
        return parse_json(read_file(home_ / "Nimbrel/companion.json").value_or("")).value_or(Json::object());
    }
    void store(const Json& doc) {
        fs::create_directories(home_ / "Nimbrel");
        write_file_atomic(home_ / "Nimbrel/companion.json", dump_json(doc));
    }

private:
    fs::path home_;
    std::string display_;
    ForkedCompanion run_;
    int runs_ = 0;
    std::vector<pid_t> spawned_;
};

class WindowShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (xvfb.name().empty()) GTEST_SKIP() << "no Xvfb";
        screen = std::make_unique<Screen>(xvfb.name());
        ASSERT_TRUE(screen->ok());
    }
    // The windows once the overlays were prepared (shown, still off screen).
    bool overlays_ready() {
        for (const char* title : OVERLAYS) {
            const auto w = screen->window(title);
            if (!w || !w->mapped) return false;
        }
        return true;
    }
    static constexpr const char* OVERLAYS[] = {"Nimbrel side panel", "Nimbrel message", "Nimbrel pairing"};
    std::optional<Seen> main_window() { return screen->window("Nimbrel"); }

    XvfbDisplay xvfb{"1920x1080x24"};
    std::unique_ptr<Screen> screen;
    TempDir dir;
    App app{dir.path(), xvfb.name()};
};

TEST_F(WindowShell, WindowsWhereTheyBelongAndThePlaceIsKept) {
    // every size a top-level window was made at or given, read back once it stands
    XSelectInput(screen->display(), DefaultRootWindow(screen->display()), SubstructureNotifyMask);
    const pid_t pid = app.spawn({});
    ASSERT_TRUE(eventually([&] { return overlays_ready(); }, 60)) << "the overlays were never prepared";
    for (const char* title : OVERLAYS) {
        const auto w = screen->window(title);
        EXPECT_EQ(w->x, -20000) << title;
        EXPECT_EQ(w->y, -20000) << title;
    }
    EXPECT_EQ(screen->window("Nimbrel side panel")->width, 340);
    EXPECT_EQ(screen->window("Nimbrel message")->width, 360);
    ASSERT_TRUE(eventually([&] {
        const auto m = main_window();
        return m && m->mapped && m->x == 760 && m->y == 54 && m->width == 400 && m->height == 972;
    }, 30)) << "main window at " << main_window()->x << "," << main_window()->y << " " << main_window()->width << "x"
            << main_window()->height;
    // made at its place: never at another size first, so it does not open small and grow
    std::vector<std::pair<int, int>> sizes;
    for (XEvent ev; XPending(screen->display());) {
        XNextEvent(screen->display(), &ev);
        if (ev.type == CreateNotify && ev.xcreatewindow.window == main_window()->id)
            sizes.emplace_back(ev.xcreatewindow.width, ev.xcreatewindow.height);
        if (ev.type == ConfigureNotify && ev.xconfigure.window == main_window()->id)
            sizes.emplace_back(ev.xconfigure.width, ev.xconfigure.height);
    }
    ASSERT_FALSE(sizes.empty());
    for (const auto& [w, h] : sizes) EXPECT_EQ(std::pair(w, h), std::pair(400, 972));

    // the first page drawn: its dark blue ground with white text on it
    std::vector<unsigned char> rgb;
    ASSERT_TRUE(eventually([&] {
        rgb = screen->pixels(*main_window());
        std::size_t ground = 0, text = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
            if (rgb[i] < 0x40 && rgb[i + 1] < 0x50 && rgb[i + 2] > 0x40 && rgb[i + 2] < 0x80) ++ground;
            if (rgb[i] > 0xe0 && rgb[i + 1] > 0xe0 && rgb[i + 2] > 0xe0) ++text;
        }
        return ground > rgb.size() / 3 / 2 && text > 50;
    }, 30)) << "the page was not drawn in the main window";
    write_png(screenshot_dir() / "window_shell_main.png", 400, 972, rgb);

    EXPECT_EQ(app.quit_running(), 0);
    EXPECT_EQ(App::wait_exit(pid, 30), 0);
    const Json stored = app.settings();
    EXPECT_EQ(stored["window_rect"], Json::array({760, 54, 1160, 1026}));
    EXPECT_EQ(stored["window_place_version"], 2);
    EXPECT_EQ(stored["setup_step"], "privacy");

    // a valid place stored under this version is where the next start puts the window
    Json doc = stored;
    doc["window_rect"] = Json::array({100, 80, 500, 780});
    app.store(doc);
    const pid_t again = app.spawn({});
    EXPECT_TRUE(eventually([&] {
        const auto m = main_window();
        return m && m->mapped && m->x == 100 && m->y == 80 && m->width == 400 && m->height == 700;
    }, 60));
    // without a tray icon, closing the main window quits
    screen->ask_to_close(main_window()->id);
    EXPECT_EQ(App::wait_exit(again, 30), 0);
}

TEST_F(WindowShell, BadStoredPlacesGiveTheDefaultPlace) {
    const Json bad[] = {"760,54,1160,1026", Json::array({1, 2, 3}), Json::array({1e12, 1e12, 2e12, 2e12}),
                        Json::array({-5000, -5000, -4600, -4300}), Json::array({100, 80, 500, 780})};
    for (const Json& place : bad) {
        // the last one is a good place, but stored under another version
        const int version = &place == &bad[4] ? 1 : 2;
        app.store({{"window_rect", place}, {"window_place_version", version}});
        const pid_t pid = app.spawn({});
        EXPECT_TRUE(eventually([&] {
            const auto m = main_window();
            return m && m->mapped && m->x == 760 && m->y == 54 && m->width == 400 && m->height == 972;
        }, 60)) << place.dump();
        EXPECT_EQ(app.quit_running(), 0);
        EXPECT_EQ(App::wait_exit(pid, 30), 0) << place.dump();
        EXPECT_EQ(app.settings()["window_place_version"], 2);
    }
}

// This machine has no tray: a start meant for the tray still shows the window, or nothing
// but another start could bring it back.
TEST_F(WindowShell, StartedForATrayThatIsNotThereTheMainWindowShows) {
    const pid_t pid = app.spawn({"--minimized"});
    EXPECT_TRUE(eventually([&] {
        const auto m = main_window();
        return m && m->mapped;
    }, 60)) << "started for the tray without one, the main window stayed hidden";
    ::kill(pid, SIGTERM);  // quits like the tray's Quit, whichever thread the signal reaches
    EXPECT_EQ(App::wait_exit(pid, 30), 0);
}

TEST_F(WindowShell, UnderAWindowManagerParkedWindowsStayOffTheScreenAndThePlaceHolds) {
    WindowManager manager(xvfb.name());
    if (!manager.ok()) GTEST_SKIP() << "no openbox";
    const auto shown = [&] {
        const auto m = main_window();
        return m && m->mapped ? m : std::nullopt;
    };
    std::optional<Seen> first;
    for (int start = 0; start < 3; ++start) {
        const pid_t pid = app.spawn({});
        ASSERT_TRUE(eventually([&] { return shown().has_value(); }, 60)) << "start " << start;
        // the overlays prepared: shown once for their web views, then parked again
        ASSERT_TRUE(eventually([&] { return screen->window("Nimbrel message").has_value(); }, 60));
        ::usleep(3000000);
        for (const char* title : OVERLAYS) {
            const auto w = screen->window(title);
            EXPECT_TRUE(!w || !w->mapped) << title << " on screen at " << w->x << "," << w->y;
        }
        const auto now = shown();
        ASSERT_TRUE(now);
        if (!first) first = now;
        // every start puts the window exactly where the last one left it
        EXPECT_EQ(now->x, first->x) << "start " << start;
        EXPECT_EQ(now->y, first->y) << "start " << start;
        EXPECT_EQ(now->width, first->width);
        EXPECT_EQ(now->height, first->height);
        if (start == 0) {
            const auto rgb = screen->pixels(*now);
            write_png(screenshot_dir() / "window_shell_openbox.png", now->width, now->height, rgb);
        }
        EXPECT_EQ(app.quit_running(), 0);
        EXPECT_EQ(App::wait_exit(pid, 30), 0);
        EXPECT_EQ(app.settings()["window_rect"],
                  Json::array({first->x, first->y, first->x + first->width, first->y + first->height}));
    }
}

// The game as the desktop finds it: a process named Wow.exe whose window, in front, reads
// its key presses back as text.
class Game {
public:
    Game(const std::string& display, const fs::path& folder) {
        ProcessOptions o;
        o.argv = {"/bin/bash", "-c", "exec -a \"$0\" sleep 120", (folder / "_retail_" / "Wow.exe").string()};
        process_ = std::make_unique<ChildProcess>(o);
        XkbIgnoreExtension(True);  // sent the core MappingNotify when the typing remaps keys
        dpy_ = XOpenDisplay(display.c_str());
        XkbIgnoreExtension(False);
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 300, 100, 0, 0, 0);
        const unsigned long pid = static_cast<unsigned long>(process_->pid());
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XStoreName(dpy_, window_, "World of Warcraft");
        XSelectInput(dpy_, window_, KeyPressMask | StructureNotifyMask);
        XMapWindow(dpy_, window_);
        XEvent ev;
        do XWindowEvent(dpy_, window_, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
        focus();
    }
    ~Game() {
        XCloseDisplay(dpy_);
        process_->kill();
    }
    long long pid() const { return process_->pid(); }
    void focus() {
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    // What arrives until a second passes without a press.
    std::string read() {
        std::string out;
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - last < std::chrono::seconds(1)) {
            if (!XPending(dpy_)) {
                ::usleep(1000);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
            } else if (ev.type == KeyPress) {
                last = std::chrono::steady_clock::now();
                char buffer[16];
                KeySym sym = NoSymbol;
                const int n = XLookupString(&ev.xkey, buffer, sizeof buffer, &sym, nullptr);
                if (sym == XK_Return) {
                    out += "\n";
                } else if (n > 0) {
                    out.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        return out;
    }

private:
    std::unique_ptr<ChildProcess> process_;
    Display* dpy_ = nullptr;
    Window window_ = 0;
};

// White pixels in a window: the ask pop-up's code is drawn in white on its ground.
std::size_t white_pixels(const std::vector<unsigned char>& rgb) {
    std::size_t white = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        if (rgb[i] > 0xe0 && rgb[i + 1] > 0xe0 && rgb[i + 2] > 0xe0) ++white;
    return white;
}

TEST_F(WindowShell, APlayersRoadThePairedDecksLineArrivesInTheGame) {
    Game game(xvfb.name(), dir.path());
    app.store({{"deck_link", true}, {"setup_step", "done"}, {"window_place_version", 2}});
    const pid_t pid = app.spawn({}, game.pid());
    // the ask pop-up's window too: prepared off screen before any question
    ASSERT_TRUE(eventually([&] { return overlays_ready(); }, 60));
    int port = 0;
    ASSERT_TRUE(eventually([&] { return (port = loopback_udp_port(pid)) > 0; }, 30)) << "the link never listened";

    TempDir deck_dir;
    Heard heard;
    CompanionClientOptions c = loopback_deck(port, "Player's Deck", std::nullopt);
    c.times.pairing_wait = 60.0;
    heard.hook(c);
    CompanionClient deck(deck_dir.path(), std::move(c));
    game.focus();

    // a machine so busy that the pages can't draw: the pop-up comes, but no code shows
    const auto engines = web_engines_of(pid);
    ASSERT_FALSE(engines.empty()) << "no web process found";
    for (const long long engine : engines) ::kill(static_cast<pid_t>(engine), SIGSTOP);
    deck.request_pairing();
    std::optional<Seen> ask;
    const bool came = eventually([&] {
        ask = screen->window("Nimbrel pairing");
        return ask && ask->mapped && ask->x == 740 && ask->y == 203;
    }, 60);
    Display* dpy = screen->display();
    const KeyCode enter = XKeysymToKeycode(dpy, XK_Return);
    const auto hold_enter = [&] {
        XTestFakeKeyEvent(dpy, enter, True, 0);
        XSync(dpy, False);
        ::usleep(1300000);
        XTestFakeKeyEvent(dpy, enter, False, 0);
        XSync(dpy, False);
    };
    // Enter held for a second and let go before the code shows: no answer
    if (came) hold_enter();
    for (const long long engine : engines) ::kill(static_cast<pid_t>(engine), SIGCONT);
    ASSERT_TRUE(came) << "no ask pop-up in the middle of the screen";
    EXPECT_EQ(ask->width, 440);
    EXPECT_EQ(ask->height, 470);
    // the code drawn, the question still open: the Enter before it counted for nothing. The
    // title and the answers' names alone come to some 2,300 white pixels; the code's large
    // digits to as many again, a moment later while their bold face loads.
    std::vector<unsigned char> rgb;
    std::size_t white = 0;
    EXPECT_TRUE(eventually([&] {
        const auto now = screen->window("Nimbrel pairing");
        if (!now || now->x != 740) return false;
        rgb = screen->pixels(*now);
        return (white = white_pixels(rgb)) > 3500;
    }, 60)) << "the code was not drawn (" << white << " white pixels) or the question ended";
    write_png(screenshot_dir() / "ask_popup_app.png", ask->width, ask->height, rgb);
    EXPECT_FALSE(deck.paired_pc().has_value()) << "paired by an Enter held before the code showed";

    // Enter held with the code on screen until the Deck is paired, as a player holds it until
    // the ring is full (the question lets go of the answer 3 s after it counts, held or not).
    // On a busy machine the app may hear that the page drew the code after the key went down;
    // such a press counts only once let go, so the player lets go and holds again.
    bool paired = false;
    for (int press = 0; press < 4 && !paired; ++press) {
        XTestFakeKeyEvent(dpy, enter, True, 0);
        XSync(dpy, False);
        paired = eventually([&] { return deck.connected(); }, 12);
        XTestFakeKeyEvent(dpy, enter, False, 0);
        XSync(dpy, False);
        if (!paired) ::usleep(1500000);  // let go as long as a player would
    }
    ASSERT_TRUE(paired) << "the Deck never paired";
    EXPECT_TRUE(deck.paired_pc().has_value());
    EXPECT_TRUE(eventually([&] {
        const auto w = screen->window("Nimbrel pairing");
        return !w || !w->mapped || w->x == -20000;
    }, 30)) << "the pop-up stayed";

    game.focus();  // the player clicks back into the game
    std::string read;
    std::pair<bool, std::optional<std::string>> sent{false, std::nullopt};
    ASSERT_TRUE(eventually([&] {
        // the link server looks for WoW every few seconds
        std::thread reader([&] { read = game.read(); });
        sent = deck.type_text("hello from the couch");
        reader.join();
        return sent.first;
    }, 30)) << sent.second.value_or("");
    EXPECT_NE(read.find("hello from the couch"), std::string::npos) << read;
    deck.close();
    EXPECT_EQ(app.quit_running(), 0);
    EXPECT_EQ(App::wait_exit(pid, 30), 0);
    EXPECT_TRUE(app.settings().contains("decks")) << "the PC keeps the pairing";
}

}  // namespace
}  // namespace nim::test
