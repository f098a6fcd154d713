// The web-view layer on this machine: real WebKitGTK windows on a private Xvfb display,
// real page calls through the script bridge, small pages from tests/companion/win/webview/.
#include "win_webview.hpp"
#include "win_webview_bridge.hpp"

#include "nim_log.hpp"
#include "nim_thread.hpp"
#include "test_support.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

// GTK, GLib, fontconfig and WebKit keep allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its name, hence the C linkage. It expects one pattern a
    // line, so the first literal needs its own line break before the second is joined to it.
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace webview_tests {
using namespace nim;
using test::eventually;
using namespace std::chrono_literals;

fs::path pages() { return test::test_data() / "companion" / "win" / "webview"; }
// The path goes in without percent-encoding, so it must hold no characters with a meaning of their
// own in a URL.
std::string file_url(const fs::path& p) { return "file://" + p.string(); }
std::string page_url() { return file_url(pages() / "ui" / "page.html"); }

// The host side of the page calls. Each method name stands for one kind of outcome: a fixed
// answer, the arguments sent back, an error with a given text, or a call that blocks. Calls can
// overlap on several threads, so the counters are atomic and the release flag has a lock.
class TestApi : public PageApi {
public:
    Json call(const std::string& method, const Json& args) override {
        // Counted before any work is done, so that a test can tell from the count that a blocking
        // call has begun.
        ++calls;
        // rfind with position 0 tests for a prefix. The layer's workers carry this name prefix; a
        // call from another thread is counted here instead of failing on the spot.
        if (current_thread_name().rfind("webview-call-", 0) != 0) ++calls_off_workers;
        if (method == "ping") return "pong";
        if (method == "echo") return args;
        if (method == "fail") throw std::runtime_error(args.at(0).get<std::string>());
        if (method == "slow") {
            std::unique_lock lock(mutex_);
            // Ends after 20 seconds even without release, so a failed test can't block a worker
            // for good. The predicate also covers a release that came before the wait.
            cv_.wait_for(lock, 20s, [&] { return released_; });
            return "slow done";
        }
        throw std::invalid_argument("no such call: " + method);
    }
    void release() {
        {
            // Setting the flag under the mutex keeps the change from falling between the waiter's
            // check and its sleep, where the notification would be lost.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::atomic<int> calls{0};
    std::atomic<int> calls_off_workers{0};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

// Sends the window manager's close request, as a click on the title bar's close button does.
void ask_to_close(std::int64_t xid) {
    // Opens a connection of its own instead of sharing the toolkit's, as this runs outside the
    // window loop.
    Display* dpy = XOpenDisplay(test::process_display("1280x1024x24").c_str());
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_NE(dpy, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(xid);
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    // WM_DELETE_WINDOW is a request the program may turn down, so the on_closing handler gets
    // asked. Destroying the window from outside would skip that question.
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, static_cast<Window>(xid), False, NoEventMask, &ev);
    XFlush(dpy);
    XCloseDisplay(dpy);
}

class WebView : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all.
        if (test::process_display("1280x1024x24").empty()) GTEST_SKIP() << "no Xvfb";
    }
    // Fills in only what the test left out, so a test can give one window its own interface or
    // page while the others share the defaults.
    std::shared_ptr<WebWindow> window(WindowOptions o = {}) {
        if (o.url.empty()) o.url = page_url();
        if (o.title.empty()) o.title = "Nimbrel test";
        if (!o.api) o.api = api;
        return layer->create_window(std::move(o));
    }
    // Runs body on the layer's start thread, then destroys every window, which ends the loop.
    void run(const std::function<void()>& body) {
        layer->allow_file_urls();
        // start returns once the last window is gone, so code after run sees a finished loop. A
        // failed ASSERT inside body leaves only body, and the windows are still destroyed; without
        // that the loop would go on and the test would hang.
        layer->start([&] {
            body();
            for (auto& w : layer->windows()) w->destroy();
        }, true, false);
    }
    std::optional<Json> js(WebWindow& w, const std::string& expr, double seconds = 20) {
        return w.evaluate_js_result(expr, seconds);
    }

    // Declared before layer, whose initialiser reads it. A test that changes a seam has to build
    // layer again before it makes its windows.
    WebViewSeams seams;
    std::shared_ptr<TestApi> api = std::make_shared<TestApi>();
    std::unique_ptr<nim::WebView> layer = make_webview(pages() / "ui", seams);
};

TEST_F(WebView, TheShellsThreeWindowsLoadAndDraw) {
    auto main = window({.title = "Nimbrel", .width = 400, .height = 720, .min_width = 340, .min_height = 480,
                        .background = "#1e2a5a"});
    // The position is far outside the 1280 by 1024 screen, so this window can be shown and drawn
    // without appearing on it.
    auto panel = window({.title = "Nimbrel side panel", .width = 340, .height = 720, .x = -20000, .y = -20000,
                         .resizable = false, .hidden = true, .frameless = true, .easy_drag = false, .on_top = true,
                         .background = "#1e2a5a"});
    auto toast = window({.title = "Nimbrel message", .width = 360, .height = 86, .x = -20000, .y = -20000,
                         .resizable = false, .hidden = true, .frameless = true, .easy_drag = false, .on_top = true,
                         .focus = false, .background = "#1e2a5a"});
    EXPECT_FALSE(main->native_handle());  // nothing native before the loop runs
    run([&] {
        for (auto* w : {main.get(), panel.get(), toast.get()}) {
            EXPECT_TRUE(w->loaded.wait(30)) << w->title();
            EXPECT_TRUE(w->native_handle()) << w->title();
            EXPECT_EQ(w->url(), page_url());
        }
        EXPECT_TRUE(main->shown.wait(10));
        // Loading and showing are separate: the hidden window has loaded its page and has a native
        // handle, but shown must stay unset until show is called.
        EXPECT_FALSE(panel->shown.is_set());
        EXPECT_EQ(js(*main, "document.visibilityState"), Json("visible"));
        EXPECT_EQ(js(*panel, "document.visibilityState"), Json("hidden"));
        // the overlays as the shell prepares them: shown, still off screen
        panel->show();
        toast->show();
        EXPECT_TRUE(panel->shown.wait(10));
        EXPECT_TRUE(toast->shown.wait(10));
        EXPECT_EQ(js(*main, "getComputedStyle(document.body).webkitUserSelect"), Json("none"));
        EXPECT_EQ(js(*toast, "typeof nimHost.api.ping"), Json("function"));
        const auto shot = test::screenshot_dir() / "webview_main.png";
        // A picture left by an earlier run would otherwise pass the checks that follow.
        fs::remove(shot);
        ASSERT_TRUE(eventually([&] { return main->save_snapshot(shot, 10); }, 20));
        std::ifstream in(shot, std::ios::binary);
        std::string magic(8, '\0');
        in.read(magic.data(), 8);
        // These eight bytes start every PNG file. They prove the file type, not what the picture
        // shows.
        EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");
    });
    EXPECT_TRUE(main->destroyed());
    EXPECT_FALSE(main->native_handle());
    EXPECT_TRUE(layer->windows().empty());
}

TEST_F(WebView, PageCallsRunSideBySideAndCarryTheirAnswersBack) {
    auto w = window();
    run([&] {
        ASSERT_TRUE(w->loaded.wait(30));
        EXPECT_EQ(js(*w, "nimHost.api.ping()"), Json("pong"));
        // The arguments arrive as one JSON list with numbers, text, nested values and null kept
        // apart.
        EXPECT_EQ(js(*w, "nimHost.call('echo', 1, 'two', {three: [3]}, null)"),
                  Json::parse(R"([1, "two", {"three": [3]}, null])"));
        // Sends 200 calls at once and checks that answer i carries the number i, so each promise
        // got the answer to its own call. Mixed-up answers give -1 instead of 200.
        EXPECT_EQ(js(*w, "Promise.all(Array.from({length: 200}, (_, i) => nimHost.api.echo(i, 'x')))"
                         ".then(r => r.every((a, i) => a[0] === i && a[1] === 'x') ? r.length : -1)"),
                  Json(200));
        // a call that blocks holds up no other
        w->evaluate_js("window.slowDone = null; nimHost.api.slow().then(v => window.slowDone = v);");
        // One ping, one echo and 200 echoes make 202, so a count of 203 means that the slow call
        // has begun.
        ASSERT_TRUE(eventually([&] { return api->calls.load() >= 203; }));
        EXPECT_EQ(js(*w, "Promise.all([nimHost.api.ping(), nimHost.api.ping()]).then(r => r.join())"), Json("pong,pong"));
        // Still null after both pings came back, so they did not simply wait for the slow call to
        // end.
        EXPECT_EQ(js(*w, "window.slowDone"), Json(nullptr));
        api->release();
        EXPECT_TRUE(eventually([&] { return js(*w, "window.slowDone") == Json("slow done"); }));
    });
    EXPECT_EQ(api->calls_off_workers.load(), 0) << "page calls belong on the layer's workers, never the window loop";
}

TEST_F(WebView, FailedAndBadCallsRejectWithTheirReason) {
    struct Case {
        std::string message;  // what the page posts
        std::string answer;
    };
    // Each message is script source. The first two reach TestApi and come back with the text of
    // its exception. The others break a rule of the bridge itself: the wrong type, arguments that
    // are no list, a missing name, 1,100,000 characters of text, or lists nested 100 deep.
    const Case cases[] = {
        {"{method: 'fail', args: ['The disk is full.']}", "rejected:The disk is full."},
        {"{method: 'nope', args: []}", "rejected:no such call: nope"},
        {"42", "rejected:bad call: not an object"},
        {"'ping'", "rejected:bad call: not an object"},
        {"[1, 2]", "rejected:bad call: not an object"},
        {"{method: 'ping'}", "rejected:bad call: arguments are not a list"},
        {"{method: 'ping', args: 'x'}", "rejected:bad call: arguments are not a list"},
        {"{args: []}", "rejected:bad call: no method name"},
        {"{method: 'echo', args: ['x'.repeat(1100000)]}", "rejected:call too large"},
        {"{method: 'echo', args: [JSON.parse('['.repeat(100) + ']'.repeat(100))]}", "rejected:bad call: unreadable"},
    };
    auto w = window();
    run([&] {
        ASSERT_TRUE(w->loaded.wait(30));
        for (const auto& c : cases) {
            const std::string expr = "window.webkit.messageHandlers.nimHost.postMessage(" + c.message +
                                     ").then(v => 'resolved:' + JSON.stringify(v), e => 'rejected:' + (e.message ?? e))";
            EXPECT_EQ(js(*w, expr), Json(c.answer)) << c.message;
        }
        // the bridge object itself rejects in the same way
        EXPECT_EQ(js(*w, "nimHost.api.fail('No microphone.').then(() => 'resolved', e => 'rejected:' + (e.message ?? e))"),
                  Json("rejected:No microphone."));
        EXPECT_EQ(js(*w, "nimHost.api.ping()"), Json("pong"));  // and the page goes on
    });
}

TEST_F(WebView, ScriptsRunFromOtherThreadsAndAnswerInTime) {
    auto w = window();
    LogCapture log;
    run([&] {
        ASSERT_TRUE(w->loaded.wait(30));
        // evaluate_js hands back no result, so joining the thread only shows that the script was
        // sent; the change itself is polled for below.
        std::thread([&] { w->evaluate_js("document.getElementById('heading').textContent = 'Changed'"); }).join();
        EXPECT_TRUE(eventually([&] { return js(*w, "document.getElementById('heading').textContent") == Json("Changed"); }));
        EXPECT_EQ(js(*w, "document.fonts.ready.then(() => 'ready')"), Json("ready"));
        // undefined comes back as JSON null, which is a value. nullopt is for a script that gave
        // no result, as in the timeout and the exception below.
        EXPECT_EQ(js(*w, "undefined"), Json(nullptr));
        const auto before = std::chrono::steady_clock::now();
        // This promise never settles, so only the limit of 0.3 seconds ends the wait. The bound of
        // 5 seconds leaves room for a slow machine and is still well under the helper's default of
        // 20.
        EXPECT_EQ(js(*w, "new Promise(() => {})", 0.3), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_EQ(js(*w, "(() => { throw new Error('boom'); })()", 5), std::nullopt);
        w->evaluate_js("this is not a script");
        // The caller gets no result for a script sent this way, so the log is where its failure
        // shows.
        EXPECT_TRUE(eventually([&] { return log.contains("Page script failed"); }));
        EXPECT_THROW(w->open_file_dialog("no patterns"), std::invalid_argument);
    });
}

TEST_F(WebView, ACancelledCloseKeepsTheWindowAndAnAllowedOneEndsTheLoop) {
    auto w = window();
    std::atomic<int> asked{0};
    std::atomic<bool> allow{false};
    // Returning false keeps the window, true lets it close. The counter and the flag are atomic
    // because the handler need not run on the thread that reads and sets them.
    w->on_closing([&] {
        ++asked;
        return allow.load();
    });
    // Calls start directly instead of run, which destroys the windows itself and would hide
    // whether the close request did.
    layer->start([&] {
        ASSERT_TRUE(w->loaded.wait(30));
        ask_to_close(*w->native_handle());
        ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
        EXPECT_FALSE(w->destroyed());
        EXPECT_EQ(js(*w, "nimHost.api.ping()"), Json("pong"));
        // Has to be set before the second request is sent, or the handler could still answer with
        // the old value.
        allow = true;
        ask_to_close(*w->native_handle());
    }, true, false);
    // start returned: the allowed close destroyed the last window
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(w->destroyed());
}

TEST_F(WebView, AWindowMadeFromAnotherThreadJoinsTheLoop) {
    auto first = window();
    std::shared_ptr<WebWindow> later;
    std::atomic<bool> later_loaded{false};
    run([&] {
        ASSERT_TRUE(first->loaded.wait(30));
        // The join makes sure that later is set before it is used.
        std::thread([&] { later = window({.title = "Nimbrel pairing"}); }).join();
        // The page may have loaded by now, and the handler is expected to run in that case too.
        later->loaded.connect([&] { later_loaded = true; });
        EXPECT_TRUE(later->loaded.wait(30));
        EXPECT_TRUE(eventually([&] { return later_loaded.load(); }));
        EXPECT_EQ(layer->windows().size(), 2u);
        EXPECT_EQ(js(*later, "nimHost.api.ping()"), Json("pong"));
        first->destroy();
        // Checked straight after destroy with no wait, so the window must count as gone when the
        // call returns.
        EXPECT_TRUE(first->destroyed());
        EXPECT_EQ(layer->windows().size(), 1u);
        EXPECT_EQ(js(*later, "1 + 1"), Json(2));  // one window gone, the loop goes on
    });
    // The loop ended with its last window, and a layer whose loop has ended takes no new ones.
    EXPECT_THROW(layer->create_window({.url = page_url()}), std::logic_error);
}

// The page processes below this test program, by process id.
std::vector<int> page_processes() {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Only folders named by digits are processes; /proc holds other entries too.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;  // ended meanwhile
        // The name stands in brackets and may hold spaces or brackets itself, so it runs from the
        // first opening to the last closing one.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
        name[std::stoi(pid)] = line.substr(open + 1, close - open - 1);
        // A space, the state letter and another space follow the closing bracket, so the parent's
        // id starts at close + 4. In "12 (sh) S 7" the bracket is at 6 and the 7 at 10.
        parent[std::stoi(pid)] = std::atoi(line.c_str() + close + 4);
    }
    std::vector<int> out;
    for (const auto& [pid, comm] : name) {
        // Linux keeps 15 characters of a process name, so WebKitWebProcess appears without its
        // last letter.
        if (comm.rfind("WebKitWebProces", 0) != 0) continue;
        // Climbs through all ancestors, since a page process need not be a direct child. The climb
        // ends at process 1 or at 0, which also stands for a parent that is not in the map. Page
        // processes of other programs never meet this process's id and are left out.
        for (int at = parent[pid]; at > 1; at = parent.count(at) ? parent[at] : 0)
            if (at == ::getpid()) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

TEST_F(WebView, OnePageProcessServesEveryWindowAndPagesComeBackWhenItStops) {
    // An interface of its own for the second window, so the counters show which window a call was
    // delivered to.
    auto panel_api = std::make_shared<TestApi>();
    auto main = window();
    auto panel = window({.title = "Nimbrel side panel", .api = panel_api});
    LogCapture log;
    run([&] {
        ASSERT_TRUE(main->loaded.wait(30));
        ASSERT_TRUE(panel->loaded.wait(30));
        const auto shared = page_processes();
        ASSERT_EQ(shared.size(), 1u) << "one process for both pages";
        // each window's calls still reach its own interface
        EXPECT_EQ(js(*panel, "nimHost.api.ping()"), Json("pong"));
        EXPECT_EQ(panel_api->calls.load(), 1);
        EXPECT_EQ(api->calls.load(), 0);

        ::kill(shared[0], SIGKILL);
        EXPECT_TRUE(eventually([&] { return log.contains("stopped"); }));
        // Each try gets 2 seconds and all of them together 60, because the page and its bridge
        // have to come up again in a new process first.
        for (auto* w : {main.get(), panel.get()})
            EXPECT_TRUE(eventually([&] { return js(*w, "nimHost.api.ping()", 2) == Json("pong"); }, 60)) << w->title();
        // The panel had one ping before the kill and needs one after it, which makes 2; the main
        // window had none before, so 1 is enough. Repeated tries can push both higher.
        EXPECT_EQ(panel_api->calls.load() >= 2 && api->calls.load() >= 1, true);
        const auto now = page_processes();
        EXPECT_FALSE(now.empty());
        // The old id must be gone, so the answers above came from a new process.
        EXPECT_TRUE(std::find(now.begin(), now.end(), shared[0]) == now.end());
    });
}

TEST_F(WebView, AClosedWindowIgnoresWhatComesLater) {
    auto w = window();
    LogCapture log;
    run([&] {
        ASSERT_TRUE(w->loaded.wait(30));
        w->destroy();
        // This call and the four after it come too late. They must return without throwing, with
        // nullopt or false where they have a result.
        EXPECT_EQ(js(*w, "1"), std::nullopt);
        w->show();
        w->evaluate_js("1");
        w->destroy();
        EXPECT_FALSE(w->save_snapshot(test::build_dir() / "never.png", 1));
        EXPECT_EQ(log.lines().size(), 1u) << "one line, not one per call";
        EXPECT_TRUE(log.contains("is closed"));
    });
}

TEST_F(WebView, PagesLeaveNeitherThePageFolderNorTheirWindow) {
    auto w = window();
    LogCapture log;
    run([&] {
        ASSERT_TRUE(w->loaded.wait(30));
        // Nothing needs to listen on this port, because the navigation has to be refused before a
        // connection is made.
        w->evaluate_js("location.href = 'http://127.0.0.1:65000/'");
        EXPECT_TRUE(eventually([&] { return log.contains("Navigation refused: 'http://127.0.0.1:65000/'"); }))
            << testing::PrintToString(log.lines());
        // This page is a local file too, but it lies beside the ui folder, so the file scheme
        // alone must not be enough.
        w->evaluate_js("location.href = '" + file_url(pages() / "outside.html") + "'");
        EXPECT_TRUE(eventually([&] { return log.contains("Navigation refused: '" + file_url(pages() / "outside.html")); }));
        // The address is one the window itself may show, so what is refused here is the opening of
        // a second window.
        EXPECT_EQ(js(*w, "window.open('" + page_url() + "') === null"), Json(true));
        // Gives a navigation that was wrongly let through time to take effect; without the pause
        // the checks below could pass by being early.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(w->url(), page_url());
        EXPECT_EQ(js(*w, "location.href"), Json(page_url()));
        EXPECT_EQ(layer->windows().size(), 1u);
        EXPECT_EQ(js(*w, "nimHost.api.ping()"), Json("pong"));
    });
}

TEST_F(WebView, APageFromOutsideThePageFolderNeverLoads) {
    auto outside = window({.url = file_url(pages() / "outside.html")});
    auto inside = window();
    LogCapture log;
    run([&] {
        // An ordinary page that loads shows that the layer works, so the other page's missing load
        // can't be put down to a failed start.
        ASSERT_TRUE(inside->loaded.wait(30));
        // the outside window's own web process decides later on a busy machine
        EXPECT_TRUE(eventually([&] { return log.contains("Navigation refused: "); }, 30));
        EXPECT_FALSE(outside->loaded.wait(1));
        EXPECT_EQ(api->calls.load(), 0);
    });
}

TEST_F(WebView, UntilItsPageLoadsAWindowShowsThePagesColour) {
    // a page from outside the page folder never loads: all that shows is the window's own ground
    auto w = window({.url = file_url(pages() / "outside.html"), .width = 200, .height = 120, .resizable = false,
                     .frameless = true, .background = "#1e2a5a"});
    run([&] {
        ASSERT_TRUE(w->shown.wait(10));
        const auto id = w->native_handle();
        ASSERT_TRUE(id);
        const std::string display = test::process_display("1280x1024x24");
        Display* dpy = XOpenDisplay(display.c_str());
        ASSERT_NE(dpy, nullptr);
        int x = 0, y = 0;
        Window child = 0;
        // Turns the window's own corner into screen coordinates, which is what the screen capture
        // needs, whatever parent the window has.
        XTranslateCoordinates(dpy, static_cast<Window>(*id), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        XCloseDisplay(dpy);
        // Kept outside the lambda so that the failure message can print the counts of the last
        // try.
        std::size_t ground = 0, all = 0;
        EXPECT_TRUE(eventually([&] {
            const auto rgb = test::screen_pixels(display, x, y, 200, 120);
            // Starts again at each try; counts added up over several tries could never equal one
            // picture's pixels.
            ground = 0;
            all = rgb.size() / 3;
            for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
                if (rgb[i] == 0x1e && rgb[i + 1] == 0x2a && rgb[i + 2] == 0x5a) ++ground;
            // The first test keeps an empty capture, where both counts are 0, from passing.
            return all > 0 && ground == all;
        }, 10)) << ground << " of " << all << " pixels in the page's colour";
        // Still not loaded, so the colour came from the window and not from a page.
        EXPECT_FALSE(w->loaded.is_set());
    });
}

TEST_F(WebView, WhereNothingIsDrawnYetAWindowShowsItsGroundAtThePlaceItWasMadeAt) {
    auto w = window({.width = 240, .height = 160, .x = 60, .y = 50, .resizable = false, .background = "#1e2a5a"});
    run([&] {
        ASSERT_TRUE(w->loaded.wait(20));
        const std::string display = test::process_display("1280x1024x24");
        Display* dpy = XOpenDisplay(display.c_str());
        ASSERT_NE(dpy, nullptr);
        const auto id = static_cast<Window>(*w->native_handle());
        XWindowAttributes a{};
        // The same call fills a and tests the state, so the position and size compared below
        // belong to the moment the window was viewable.
        EXPECT_TRUE(eventually([&] { return XGetWindowAttributes(dpy, id, &a) && a.map_state == IsViewable; }, 10));
        EXPECT_EQ(std::tuple(a.x, a.y, a.width, a.height), std::tuple(60, 50, 240, 160));
        const auto ground = [&] {
            const auto rgb = test::screen_pixels(display, 60, 50, 240, 160);
            std::size_t n = 0;
            for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
                if (rgb[i] == 0x1e && rgb[i + 1] == 0x2a && rgb[i + 2] == 0x5a) ++n;
            return n;
        };
        // More than 0 shows the ground behind the page, and fewer than 240 * 160 = 38400 shows
        // that text was drawn on it. Without that text the full count after the clearing would
        // prove nothing.
        EXPECT_TRUE(eventually([&] { return ground() > 0 && ground() < 240u * 160u; }, 20)) << "the page's text on its ground";
        // What the X server fills in by itself, as in a new window's first frame or an area a
        // resize uncovers, before the toolkit draws there: the ground, not black or white.
        XClearArea(dpy, id, 0, 0, 0, 0, False);
        // Zero width and height made the clearing cover the whole window, and False means no
        // expose event tells the toolkit to redraw. XSync waits until the server has done it, so
        // the capture below can't come too early.
        XSync(dpy, False);
        EXPECT_EQ(ground(), 240u * 160u) << "pixels in the ground colour";
        XCloseDisplay(dpy);
    });
}

TEST_F(WebView, TheBridgeAnswersNoPageFromOutsideThePageFolder) {
    seams.any_page = true;  // the navigation rule off, so only the bridge's own check stands
    // The layer built with the fixture was made before the seam was changed, so it has to be
    // replaced before window() uses it.
    layer = make_webview(pages() / "ui", seams);
    auto outside = window({.url = file_url(pages() / "outside.html")});
    LogCapture log;
    run([&] {
        ASSERT_TRUE(outside->loaded.wait(30));
        EXPECT_EQ(js(*outside, "nimHost.api.ping().then(v => 'answered:' + v, e => 'rejected:' + (e.message ?? e))"),
                  Json("rejected:refused"));
        EXPECT_TRUE(log.contains("Page call refused from '" + file_url(pages() / "outside.html")));
    });
    // The refusal has to come before the interface is reached, not as an answer from it.
    EXPECT_EQ(api->calls.load(), 0);
}

TEST_F(WebView, TheFileDialogGetsItsOneFileTypeAndHandsBackTheChoice) {
    std::vector<FileFilter> asked;
    std::vector<fs::path> answer = {"/home/player/WoWChatLog.txt"};
    // Stands in for the real dialog. It holds answer by reference, so the test changes the outcome
    // between calls by changing that variable.
    seams.file_dialog = [&](const FileFilter& f) {
        asked.push_back(f);
        // Must come before the next line, as front() on an empty vector is undefined.
        if (answer.empty()) return answer;
        if (answer.front() == "fail") throw std::runtime_error("no portal");
        return answer;
    };
    layer = make_webview(pages() / "ui", seams);
    auto w = window();
    run([&] {
        ASSERT_TRUE(w->loaded.wait(30));
        EXPECT_EQ(w->open_file_dialog("Chat log (*.txt)"), answer);
        answer.clear();  // cancelled
        EXPECT_TRUE(w->open_file_dialog("Chat log (*.txt)").empty());
        answer = {"fail"};
        EXPECT_THROW(w->open_file_dialog("Chat log (*.txt)"), std::runtime_error);
    });
    // The choice, the cancelled dialog and the failed one each reached the callback once.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].label, "Chat log");
    EXPECT_EQ(asked[0].patterns, std::vector<std::string>{"*.txt"});
}

TEST(WebViewRules, OnlyFilesInsideThePageFolderArePages) {
    test::TempDir dir;
    // Only folders are made, none of the files named below, so page_inside has to judge the path
    // and not whether the page exists.
    fs::create_directories(dir / "ui" / "fonts");
    fs::create_directories(dir / "other");
    // By its text a path through this link lies inside ui; only following the link shows that it
    // leads out.
    fs::create_symlink(dir / "other", dir / "ui" / "link");
    const fs::path ui = dir / "ui";
    const std::string base = "file://" + ui.string();
    // Escapes are decoded before the path is judged: %69 is the letter i, which is fine, while
    // %2e%2e is two dots and climbs out of the folder. %00 would put a null character in the path,
    // and %zz is no valid escape. ui-old begins with the same letters as ui, so comparing the
    // start of the text would wrongly accept it.
    const struct {
        std::string url;
        bool inside;
    } cases[] = {
        {base + "/index.html", true},
        {base + "/index.html?x=1#top", true},
        {base + "/fonts/Inter-Regular.woff2", true},
        {"file://localhost" + ui.string() + "/index.html", true},
        {"FILE://" + ui.string() + "/index.html", true},
        {base + "/%69ndex.html", true},
        {base, false},
        {base + "/", false},
        {base + "/../other/x.html", false},
        {base + "/%2e%2e/other/x.html", false},
        {base + "/link/x.html", false},  // a link out of the folder
        {"file://" + (dir / "ui-old").string() + "/index.html", false},
        {"file://otherhost" + ui.string() + "/index.html", false},
        {base + "/a%00b.html", false},
        {base + "/bad%zz.html", false},
        {"http://127.0.0.1/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(page_inside(c.url, ui), c.inside) << c.url;
    // With no page folder given, nothing counts as inside.
    EXPECT_FALSE(page_inside(base + "/index.html", fs::path()));
}

TEST(WebViewRules, FileTypesAreReadFromTheirText) {
    EXPECT_EQ(parse_file_filter("Chat log (*.txt)").label, "Chat log");
    EXPECT_EQ(parse_file_filter("Logs (*.txt;*.log)").patterns, (std::vector<std::string>{"*.txt", "*.log"}));
    // With no words before the bracket, the pattern itself serves as the label.
    EXPECT_EQ(parse_file_filter("(*.txt)").label, "*.txt");
    // The last text has both brackets but in the wrong order, so looking for each of them is not
    // enough.
    for (const char* bad : {"Chat log", "Chat log ()", "Chat log )*.txt("})
        EXPECT_THROW(parse_file_filter(bad), std::invalid_argument) << bad;
}

}  // namespace webview_tests
