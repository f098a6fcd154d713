// The X11 desktop on a real X server: Xvfb started here, a test window playing the chat box
// on a connection of its own, WoW played by processes started with a chosen argv[0].
#include "win_desktop.hpp"
#include "win_input.hpp"

#include "nim_process.hpp"
#include "nim_thread.hpp"
#include "test_support.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace nim {
namespace {

namespace fs = std::filesystem;

std::string utf8_of(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

// A focused window that reads its key presses back as text, as a chat box would. It
// leaves XKB aside, so it is sent the core MappingNotify and refetches the codes each time.
class ChatBox {
public:
    static constexpr long PID = 4242;

    explicit ChatBox(const std::string& display_name) {
        XkbIgnoreExtension(True);
        dpy_ = XOpenDisplay(display_name.c_str());
        XkbIgnoreExtension(False);
        if (!dpy_) return;
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 300, 100, 0, 0, 0);
        const unsigned long pid = PID;
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XSelectInput(dpy_, window_, KeyPressMask | StructureNotifyMask);
        XMapWindow(dpy_, window_);
        XEvent ev;
        do XWindowEvent(dpy_, window_, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    ~ChatBox() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    // Returns once `count` presses have been read since the box was made, or after a minute.
    void wait_read(std::size_t count) {
        std::unique_lock lock(mutex_);
        read_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return read_ >= count; });
    }

    // What arrives until `count` presses are read or 30 s pass without one (the typing program
    // may be slow to start on a loaded machine). Letters with Ctrl held read as "^" and the
    // letter, Enter as "\n".
    std::string read(std::size_t count) {
        std::string out;
        std::size_t presses = 0;
        auto last = std::chrono::steady_clock::now();
        while (presses < count && std::chrono::steady_clock::now() - last < std::chrono::seconds(30)) {
            if (!XPending(dpy_)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
            } else if (ev.type == KeyPress) {
                last = std::chrono::steady_clock::now();
                const bool ctrl = ev.xkey.state & ControlMask;
                ev.xkey.state &= ~ControlMask;
                KeySym sym = NoSymbol;
                char buffer[16];
                XLookupString(&ev.xkey, buffer, sizeof buffer, &sym, nullptr);
                if (IsModifierKey(sym)) continue;
                ++presses;
                {
                    std::lock_guard lock(mutex_);
                    ++read_;
                }
                read_cv_.notify_all();
                if (sym == XK_Return) {
                    out += "\n";
                } else if (sym >= 0x01000000) {
                    out += utf8_of(static_cast<char32_t>(sym - 0x01000000));
                } else if (sym < 0x100) {
                    out += (ctrl ? "^" : "") + utf8_of(static_cast<char32_t>(sym));
                } else {
                    out += "<" + std::to_string(sym) + ">";
                }
            }
        }
        return out;
    }

    // Parks the box beyond the screen's edge, or brings it back.
    void move(int x, int y) {
        XMoveWindow(dpy_, window_, x, y);
        XSync(dpy_, False);
    }
    // Unmaps the box while a window manager's note still names it as the active window.
    void unmap_but_named_active() {
        const unsigned long active = window_;
        XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
        XUnmapWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    void forget_active() {
        XDeleteProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False));
        XSync(dpy_, False);
    }

private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
    std::mutex mutex_;
    std::condition_variable read_cv_;
    std::size_t read_ = 0;  // presses read, modifiers aside
};

// The processes a test started: the only ones its scans may take for WoW, whatever other
// WoW-named programs run beside it.
class OwnProcesses {
public:
    void add(long long pid) {
        std::lock_guard lock(mutex_);
        pids_.insert(pid);
    }
    bool has(long long pid) const {
        std::lock_guard lock(mutex_);
        return pids_.count(pid) > 0;
    }

private:
    mutable std::mutex mutex_;
    std::set<long long> pids_;
};

// The record find_wow gives once the child has taken its argv[0] (bash execs after it starts).
std::optional<pc_wow_record> wait_for_wow(WindowsDesktop& desktop, long long pid) {
    std::optional<pc_wow_record> found;
    if (test::eventually([&] {
            found = desktop.find_wow();
            return found && found->pid == pid;
        }, 60))
        return found;
    ADD_FAILURE() << "found " << (found ? found->pid : 0) << " instead of " << pid;
    return std::nullopt;
}

class WinDesktopX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = new test::XvfbDisplay();
        // one client stays for the suite: Xvfb resets when its last client goes, refusing
        // connections meanwhile and putting the keymap back
        if (!xvfb->name().empty()) keeper = XOpenDisplay(xvfb->name().c_str());
    }
    static void TearDownTestSuite() {
        if (keeper) XCloseDisplay(keeper);
        keeper = nullptr;
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (xvfb->name().empty()) GTEST_SKIP() << "no Xvfb";
        env = std::make_unique<test::ScopedEnv>("DISPLAY", xvfb->name());
        box = std::make_unique<ChatBox>(xvfb->name());
        ASSERT_TRUE(box->ok());
        // the box is made first and reads every key the desktop taps, so their counts agree
        desktop = std::make_unique<WindowsDesktop>(
            std::vector<std::string>{"ascension.exe"},
            WinSeams{.wow_candidate = [this](long long pid) { return own.has(pid); },
                     .wait_keys_read = [this](std::size_t keys) { box->wait_read(keys); }},
            DesktopBody::screen);
        ASSERT_TRUE(desktop->on_screen());
    }

    // A process playing WoW under argv0, counted as this test's own.
    std::unique_ptr<ChildProcess> start_wow(const std::string& argv0, const char* lasting = "30") {
        ProcessOptions o;
        o.argv = {"/bin/bash", "-c", std::string("exec -a \"$0\" sleep ") + lasting, argv0};
        auto child = std::make_unique<ChildProcess>(o);
        own.add(child->pid());
        return child;
    }

    static test::XvfbDisplay* xvfb;
    static Display* keeper;
    OwnProcesses own;
    std::unique_ptr<test::ScopedEnv> env;
    std::unique_ptr<ChatBox> box;
    std::unique_ptr<WindowsDesktop> desktop;
};
test::XvfbDisplay* WinDesktopX11::xvfb = nullptr;
Display* WinDesktopX11::keeper = nullptr;

TEST_F(WinDesktopX11, TypesALineTheChatBoxReadsBackExactly) {
    std::string line = "Grüße, naïve café! 漢字かな 😀 x\r\ny ";
    while (line.size() < 255) line += static_cast<char>('a' + line.size() % 26);
    ASSERT_EQ(line.size(), 255u);
    std::string expected = line;
    expected.replace(expected.find("\r\n"), 2, "  ");
    std::size_t chars = 0;
    for (const char c : expected) chars += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    // the box reads as the keys arrive, as a chat box does: the codes are remapped again after the line
    std::string read;
    std::thread reader([&] { read = box->read(chars); });
    const auto result = desktop->type_text(line);
    reader.join();
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(read, expected);
}

TEST_F(WinDesktopX11, MoreNewCharactersThanSpareCodesGoInBatches) {
    std::string line;
    for (char32_t cp = 0x4e00; cp < 0x4e00 + 60; ++cp) line += utf8_of(cp);
    std::string read;
    std::thread reader([&] { read = box->read(60); });
    const auto result = desktop->type_text(line);
    reader.join();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(read, line);
}

TEST_F(WinDesktopX11, PressesEnterAndCtrlV) {
    ASSERT_TRUE(desktop->press_key("enter").ok);
    ASSERT_TRUE(desktop->press_key(" Ctrl+V ").ok);
    EXPECT_EQ(box->read(2), "\n^v");
    const auto bad = desktop->press_key("CTRL+AB");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "unknown key 'CTRL+AB'");
}

TEST_F(WinDesktopX11, ForegroundIsTheFocusedWindowsProcess) {
    EXPECT_EQ(desktop->foreground_pid(), ChatBox::PID);
    EXPECT_TRUE(desktop->wow_in_front(ChatBox::PID));
    desktop->pretend_in_front(false);  // the pretend controls win
    EXPECT_EQ(desktop->foreground_pid(), std::nullopt);
}

TEST_F(WinDesktopX11, AWindowOffTheScreenIsNeverInFront) {
    box->move(-32000, -32000);
    EXPECT_EQ(desktop->foreground_pid(), std::nullopt) << "parked beyond the edge";
    box->move(10, 10);
    EXPECT_EQ(desktop->foreground_pid(), ChatBox::PID);
    box->unmap_but_named_active();
    EXPECT_EQ(desktop->foreground_pid(), std::nullopt) << "unmapped, though named active";
    box->forget_active();
}

TEST_F(WinDesktopX11, FindsWowInProcByItsArgvZero) {
    test::TempDir tmp;
    const auto bare = start_wow("Wow.exe");  // no folder to find the log in
    const auto wow = start_wow((tmp.path() / "_retail_" / "Wow.exe").string());
    const auto found = wait_for_wow(*desktop, wow->pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->exe, "Wow.exe");
    EXPECT_EQ(found->folder, "_retail_");
    EXPECT_EQ(found->log_path, (tmp.path() / "_retail_" / "Logs" / "WoWChatLog.txt").string());
    EXPECT_FALSE(found->started.empty());
    for (const auto* child : {bare.get(), wow.get()}) {
        const_cast<ChildProcess*>(child)->kill();
        const_cast<ChildProcess*>(child)->wait(30.0);
    }
}

TEST_F(WinDesktopX11, FindsAnExtraNameInAWindowsPath) {
    const auto child = start_wow("C:\\Games\\Ascension\\Ascension.EXE");
    const auto found = wait_for_wow(*desktop, child->pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->folder, "Ascension");
    EXPECT_EQ(found->log_path, "C:\\Games\\Ascension\\Logs\\WoWChatLog.txt");
    child->kill();
    child->wait(30.0);
}

// Processes that end while the scan reads their /proc files: the scan skips them, never throws.
TEST_F(WinDesktopX11, TheScanSkipsProcessesThatEndWhileItReads) {
    test::TempDir tmp;
    const std::string argv0 = (tmp.path() / "_retail_" / "Wow.exe").string();
    std::atomic<bool> done{false}, threw{false};
    std::atomic<int> scans{0};
    std::string thrown;  // written before threw is set, read after the scanner ended
    std::thread scanner([&] {
        while (!done) {
            try {
                (void)desktop->find_wow();
            } catch (const std::exception& e) {
                thrown = e.what();
                threw = true;
                return;
            }
            ++scans;
        }
    });
    for (int round = 0; round < 15 && !threw; ++round) {
        std::vector<std::unique_ptr<ChildProcess>> batch;
        for (int i = 0; i < 8; ++i) batch.push_back(start_wow(argv0, "0.0$RANDOM"));
        for (auto& child : batch) child->wait(30.0);  // each ends by itself and is reaped at once
    }
    const int before = scans;
    EXPECT_TRUE(test::eventually([&] { return scans > before || threw; }, 60));
    done = true;
    scanner.join();
    EXPECT_EQ(thrown, "");
    EXPECT_GT(scans, 0);
    // the scan still finds one that lives
    const auto wow = start_wow(argv0);
    const auto found = wait_for_wow(*desktop, wow->pid());
    EXPECT_TRUE(found);
    wow->kill();
    wow->wait(30.0);
}

TEST_F(WinDesktopX11, KeysAndButtonsHeldThroughXTestReadBack) {
    Display* dpy = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(dpy, nullptr);
    const auto control = XKeysymToKeycode(dpy, XK_Control_L);
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 8, True, CurrentTime);
    XSync(dpy, False);
    EXPECT_EQ(held_keys({17, 162, 163, 16, 65}), (KeySet{17, 162}));
    EXPECT_TRUE(keys_down(std::vector<KeyCode>{5}));
    EXPECT_FALSE(keys_down(std::vector<KeyCode>{1, 2, 4, 6}));
    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XTestFakeButtonEvent(dpy, 8, False, CurrentTime);
    XSync(dpy, False);
    EXPECT_TRUE(held_keys({17, 162, 5}).empty());
    XCloseDisplay(dpy);
}

// The display's key and button changes wake a poller asleep until the next one, and
// nothing wakes it while nothing happens.
TEST_F(WinDesktopX11, KeyAndButtonChangesWakeAnInputWaiter) {
    ASSERT_TRUE(test::eventually([] { return input_changes_reported(); }, 30.0));
    Display* dpy = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(dpy, nullptr);
    const auto control = XKeysymToKeycode(dpy, XK_Control_L);
    EXPECT_FALSE(wait_input_change(input_change_count(), 0.3)) << "woken with nothing pressed";
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"key down", [&] { XTestFakeKeyEvent(dpy, control, True, CurrentTime); }},
        {"key up", [&] { XTestFakeKeyEvent(dpy, control, False, CurrentTime); }},
        {"button 4 down", [&] { XTestFakeButtonEvent(dpy, 8, True, CurrentTime); }},
        {"button 4 up", [&] { XTestFakeButtonEvent(dpy, 8, False, CurrentTime); }},
    };
    for (const auto& [what, send] : changes) {
        const std::uint64_t seen = input_change_count();
        send();
        XSync(dpy, False);
        EXPECT_TRUE(wait_input_change(seen, 20.0)) << what;
    }
    XCloseDisplay(dpy);
}

// The input loops' rhythm: polling while a step lately found something or the loop asks for
// it, else asleep until a change; a stop, which notes a change, ends the wait.
TEST_F(WinDesktopX11, AnInputRhythmPollsWhileLivelyElseSleepsUntilAChange) {
    ASSERT_TRUE(test::eventually([] { return input_changes_reported(); }, 30.0));
    StopEvent stop;
    InputRhythm rhythm(0.01, 60.0, 1.0);
    auto waits = [&](double now, bool poll_anyway = false) {
        return std::async(std::launch::async, [&, now, poll_anyway] { return rhythm.wait(stop, now, poll_anyway); });
    };
    auto ready = [](std::future<bool>& f, double seconds) {
        return f.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    };
    auto asked = waits(100.0, true);
    ASSERT_TRUE(ready(asked, 20.0)) << "polls when asked";
    EXPECT_FALSE(asked.get());
    rhythm.lively(100.0);
    auto lively = waits(100.5);
    ASSERT_TRUE(ready(lively, 20.0)) << "polls while lively";
    EXPECT_FALSE(lively.get());

    auto idle = waits(101.5);
    EXPECT_FALSE(ready(idle, 0.3)) << "woken with nothing pressed";
    Display* dpy = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(dpy, nullptr);
    const auto control = XKeysymToKeycode(dpy, XK_Control_L);
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    EXPECT_TRUE(ready(idle, 20.0)) << "a press wakes it";
    EXPECT_FALSE(idle.get());

    // the release can reach the watch as a change of its own after the press woke the wait
    // above; a wait such a late change ends is no stop, and the next one starts over
    auto stopped = waits(200.0);
    for (int late = 0; late < 10 && ready(stopped, 0.3); ++late) {
        EXPECT_FALSE(stopped.get());
        stopped = waits(200.0);
    }
    stop.set();
    note_input_change();
    ASSERT_TRUE(ready(stopped, 20.0));
    EXPECT_TRUE(stopped.get());
}

// The developer command types a line the box reads back, sees a held Ctrl and names the front window's process.
TEST_F(WinDesktopX11, TheDeveloperCommand) {
    const fs::path program = test::build_dir() / "nim_desktop";
    if (!fs::exists(program)) GTEST_SKIP() << "nim_desktop not built";
    auto run = [&](std::vector<std::string> args) {
        ProcessOptions o;
        o.argv = {program.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        return run_process(o, "", 20.0);
    };
    std::string line = "Ça va? 東京 😀 ";
    while (line.size() < 255) line += 'z';
    std::string read;
    std::size_t chars = 0;
    for (const char c : line) chars += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    std::thread reader([&] { read = box->read(chars); });
    const auto typed = run({"type", line});
    reader.join();
    EXPECT_EQ(typed.out, "ok\n");
    EXPECT_EQ(read, line);
    EXPECT_EQ(run({"key", "CTRL+"}).out, "refused: unknown key 'CTRL+'\n");
    EXPECT_EQ(run({"foreground"}).out, std::to_string(ChatBox::PID) + "\n");

    Display* dpy = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(dpy, nullptr);
    const auto control = XKeysymToKeycode(dpy, XK_Control_L);
    XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XSync(dpy, False);
    EXPECT_EQ(run({"held", "17", "16", "162"}).out, "17 162\n");
    XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XSync(dpy, False);
    EXPECT_EQ(run({"held", "17"}).out, "none\n");
    XCloseDisplay(dpy);
    EXPECT_EQ(run({"held", "x"}).exit_code, 2);
}

TEST_F(WinDesktopX11, KeyNamesComeFromTheKeyboardMap) {
    EXPECT_EQ(key_name(65), "A");
    EXPECT_EQ(key_name(190), ".");
    EXPECT_EQ(key_name(162), default_key_name(162));  // a fixed name
    EXPECT_EQ(key_name(250), default_key_name(250));  // no key on this keyboard
}

}  // namespace
}  // namespace nim
