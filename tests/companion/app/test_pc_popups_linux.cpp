// The pop-ups and the ask pop-up in real WebKitGTK windows under Xvfb, with the real link
// server on 127.0.0.1 and the Deck's real link client asking to pair; only the foreground
// program, the clock and the rights answers are the test's.
#include "pc_ui.hpp"

#include "deck/deck_support.hpp"
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "live_shell_rig.hpp"
#include "pc_engine_rig.hpp"
#include "test_support.hpp"
#include "win_admin.hpp"
#include "win_input.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <thread>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace nim::test {
namespace {

// What a pop-up looked like while it was shown: the showing time and where its window was.
struct Shown {
    double seconds = 0;
    std::optional<Rect> rect;
    std::string title;  // as the page shows it
};

// The live shell, keeping what each pop-up looked like while it was shown.
class LiveRig : public LiveShell {
public:
    using LiveShell::LiveShell;

    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // Called on the pop-up thread for each pop-up, while it is on screen.
    std::function<void()> while_shown;

protected:
    void while_toast_shows(double seconds) override {
        Shown s{seconds, std::nullopt, ""};
        if (const auto handle = app->_hwnd(app->toast)) s.rect = windows->window_rect(*handle);
        if (const auto title = app->toast->evaluate_js_result("document.getElementById('toast-title').textContent", 5))
            if (title->is_string()) s.title = title->get<std::string>();
        {
            std::lock_guard lock(mutex_);
            shown_.push_back(s);
        }
        if (while_shown) while_shown();
        if (fake_clock()) clock.advance(seconds);
    }

private:
    std::mutex mutex_;
    std::vector<Shown> shown_;
};

class Popups : public ::testing::Test {
protected:
    void SetUp() override {
        if (process_display().empty()) GTEST_SKIP() << "no Xvfb";
    }
};

TEST_F(Popups, OneAtATimeOverTheGameAndDroppedWhileAnotherProgramIsInFront) {
    LiveRig rig({.fake_clock = true});
    LogCapture log;
    rig.run([&] {
        // two queued together: the second replaces the first without the window leaving
        rig.app->notify("First", "one");
        rig.app->notify("Second", "two");
        ASSERT_TRUE(eventually([&] { return log.has_line("Pop-up gone after 4.0 s: Second"); }, 20));
        EXPECT_FALSE(log.contains("Pop-up gone after 0.0 s")) << "both stayed their full time";
        rig.app->notify("WRAP IT UP!", "Recording stops in 3 seconds.");
        ASSERT_TRUE(eventually([&] { return log.has_line("Pop-up gone after 3.0 s: WRAP IT UP!"); }, 20));

        // a browser in front: dropped, and never shown when the game comes back
        rig.foreground = LiveRig::BROWSER_PID;
        rig.app->notify("Dropped", "not now");
        ASSERT_TRUE(eventually([&] { return log.has_line("Pop-up not shown (WoW isn't in front): Dropped"); }, 20));
        rig.foreground = LiveRig::OWN_PID;

        // after a controller push-to-talk the pop-up is bigger
        rig.voice->last_source.set("controller");
        rig.app->notify("Big", "for the couch");
        ASSERT_TRUE(eventually([&] { return log.has_line("Pop-up gone after 4.0 s: Big"); }, 20));

        // one that waited behind another and is dropped takes the window off screen with it
        rig.voice->last_source.set("keyboard");
        rig.while_shown = [&] { rig.foreground = LiveRig::BROWSER_PID; };
        rig.app->notify("Before", "switching away");
        rig.app->notify("Behind", "dropped");
        ASSERT_TRUE(eventually([&] { return log.has_line("Pop-up not shown (WoW isn't in front): Behind"); }, 20));
        rig.while_shown = nullptr;
        const auto handle = rig.app->_hwnd(rig.app->toast);
        ASSERT_TRUE(handle);
        EXPECT_EQ(rig.windows->window_rect(*handle)->left, OFF_SCREEN);
    });
    const auto shown = rig.shown();
    ASSERT_EQ(shown.size(), 5u);
    const Rect keyboard{1920 - 540 - 24, 1080 - 129 - 24, 1920 - 24, 1080 - 24};
    const Rect controller{1920 - 1215 - 54, 1080 - 290 - 54, 1920 - 54, 1080 - 54};
    const std::tuple<const char*, double, Rect> want[] = {{"First", 4.0, keyboard},      {"Second", 4.0, keyboard},
                                                           {"WRAP IT UP!", 3.0, keyboard}, {"Big", 4.0, controller},
                                                           {"Before", 4.0, keyboard}};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto& [title, seconds, rect] = want[i];
        EXPECT_EQ(shown[i].title, title);
        EXPECT_DOUBLE_EQ(shown[i].seconds, seconds) << title;
        EXPECT_EQ(shown[i].rect, std::optional<Rect>(rect)) << title;
    }
    EXPECT_TRUE(log.has_line("Pop-up shown for 3 s: WRAP IT UP!"));
    EXPECT_TRUE(log.has_line("Pop-up: Second: two"));
    EXPECT_FALSE(log.contains("Pop-up failed"));
}

// The Deck's link client asking this PC to pair, with its messages kept.
struct Deck {
    explicit Deck(CompanionServer& server) {
        CompanionClientOptions c = loopback_deck(server.udp_port());
        c.times.pairing_wait = 30.0;
        heard.hook(c);
        client = std::make_unique<CompanionClient>(dir.path(), std::move(c));
    }
    // What the Deck told its player so far, for a failure's message.
    std::string said() const {
        std::string out;
        for (const std::string& m : heard.messages()) out += (out.empty() ? "" : " | ") + m;
        return out;
    }
    // The code the Deck shows, once it shows one.
    std::string code() const {
        for (const std::string& m : heard.messages())
            if (m.starts_with("Companion code ")) return m.substr(15, 7);
        return "";
    }
    TempDir dir;
    Heard heard;
    std::unique_ptr<CompanionClient> client;
};

void hold_pad(PadBits bits, double seconds) {
    pretend_valve_pad_bits(bits);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    pretend_valve_pad_bits(0);
}

// The screen's scaling as desktops tell it, in the root's resource database; none: removed.
void set_screen_dpi(std::optional<int> dpi) {
    Display* dpy = XOpenDisplay(process_display().c_str());
    ASSERT_NE(dpy, nullptr);
    if (dpi) {
        const std::string db = "Xft.dpi:\t" + std::to_string(*dpi) + "\n";
        XChangeProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(db.data()), static_cast<int>(db.size()));
    } else {
        XDeleteProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER);
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// Counts the pop-up's reads of its answer keys, so a step waits until the asking loop has
// taken in what changed instead of sleeping: a read that starts after the change is the
// loop's first to see it, and the one after that starts only once its round is done.
class KeyReads {
public:
    std::function<std::pair<bool, bool>()> counting(std::function<std::pair<bool, bool>()> read) {
        return [this, read = std::move(read)] {
            ++count_;
            return read();
        };
    }
    void settle() const {
        const long long target = count_.load() + 2;
        ASSERT_TRUE(eventually([&] { return count_.load() >= target; }, 20)) << "the pop-up stopped reading its keys";
    }

private:
    std::atomic<long long> count_{0};
};

class AskPopup : public ::testing::Test {
protected:
    void SetUp() override {
        if (process_display().empty()) GTEST_SKIP() << "no Xvfb";
    }
    void TearDown() override {
        pretend_valve_pad_bits(0);
        if (!process_display().empty()) set_screen_dpi(std::nullopt);
        if (!process_display().empty()) hold_key("Return", false);
    }
};

TEST_F(AskPopup, APairingAllowedByHoldingAOverTheGame) {
    KeyReads reads;
    LiveRig rig({.answer_keys = reads.counting([] { return answer_keys(); })});
    LogCapture log;
    rig.run([&] {
        Deck deck(*rig.server);
        deck.client->request_pairing();
        ASSERT_TRUE(eventually([&] { return rig.app->pair_window.get() && !deck.code().empty(); }, 20))
            << (rig.app->pair_window.get() ? "the question is open" : "no question yet") << "; the Deck said: "
            << deck.said();
        const auto window = rig.app->pair_window.get();
        // the page reads the question and shows the code the Deck shows
        ASSERT_TRUE(eventually([&] {
            const auto shown = window->evaluate_js_result("document.getElementById('pair-code').textContent", 2);
            return shown && *shown == Json(deck.code());
        }, 20)) << deck.code();
        const auto handle = rig.app->_hwnd(window);
        ASSERT_TRUE(handle);
        // placed and brought forward by the asking thread, which a loaded machine may run after the page
        EXPECT_TRUE(eventually([&] {
            return rig.windows->window_rect(*handle) == std::optional<Rect>(Rect{740, 203, 1180, 673});
        }, 30)) << "the pop-up sits in the middle of the screen";
        EXPECT_TRUE(eventually([&] { return rig.windows->foreground_window() == handle; }, 30))
            << "the pop-up takes the keyboard";
        const Json state = rig.app->pair_state();
        EXPECT_EQ(state["kind"], "pair");
        EXPECT_TRUE(state["deck"].get<std::string>().starts_with("Test Deck (127.0.0.1)"));
        EXPECT_GE(state["left"].get<long long>(), 60) << "the two minutes count from the question";
        ASSERT_TRUE(eventually([&] { return rig.question_drawn(); }, 30)) << "the page never drew the question";
        EXPECT_TRUE(window->save_snapshot(screenshot_dir() / "ask_popup.png", 10));
        // a key already down at the loop's first read of the drawn question counts only once
        // let go, so the press waits until the loop has read the keys up over it
        reads.settle();

        hold_pad(XINPUT_GAMEPAD_A, 0.6);
        EXPECT_FALSE(rig.app->pair_state()["answered"].get<bool>()) << "a short press answers nothing";
        // held until the answer counts, as a player holds it until the ring is full: a hold of a
        // fixed length may be read shorter by a question loop that a busy machine runs late
        pretend_valve_pad_bits(XINPUT_GAMEPAD_A);
        const bool allowed = eventually([&] { return rig.app->pair_state()["answered"] == true; }, 30);
        pretend_valve_pad_bits(0);
        ASSERT_TRUE(allowed) << "holding A never answered; log:\n" << [&] {
            std::string all;
            for (const auto& l : log.lines()) all += l + "\n";
            return all + "state: " + rig.app->pair_state().dump();
        }();
        ASSERT_TRUE(eventually([&] { return deck.client->connected(); }, 20));
        EXPECT_TRUE(deck.client->paired_pc().has_value());
        EXPECT_EQ(rig.settings->deck_info()->name, "Test Deck");
        EXPECT_TRUE(eventually([&] { return !rig.app->pair_window.get() && rig.app->pair_state().is_null(); }));
        EXPECT_TRUE(log.has_line("Pairing allowed"));
        deck.client->close();
    });
}

TEST_F(AskPopup, DeclinedTimedOutAndEnterHeldBeforeTheQuestion) {
    KeyReads reads;
    LiveRig rig({.fake_clock = true, .answer_keys = reads.counting([] { return answer_keys(); })});
    rig.run([&] {
        {
            // a click on decline, and the Deck hears it
            Deck deck(*rig.server);
            deck.client->request_pairing();
            ASSERT_TRUE(eventually([&] { return rig.question_drawn(); }, 30));
            rig.app->pair_answer(false);
            rig.app->pair_answer(true);  // only the first answer counts
            ASSERT_TRUE(eventually([&] { return deck.heard.said("Companion pairing declined"); }, 20));
            EXPECT_FALSE(rig.settings->deck_info());
            EXPECT_FALSE(deck.client->paired_pc());
        }
        {
            // nobody answers: "No answer" at 118 s on the test clock; on a screen at 150 %
            set_screen_dpi(144);
            Deck deck(*rig.server);
            deck.client->request_pairing();
            ASSERT_TRUE(eventually([&] { return !rig.app->pair_state().is_null(); }, 20));
            EXPECT_TRUE(eventually([&] {
                const auto handle = rig.app->_hwnd(rig.app->pair_window.get());
                return handle && rig.windows->window_rect(*handle) == std::optional<Rect>(Rect{630, 125, 1290, 830});
            }, 30)) << "660 by 705 real pixels in the middle, a third of the free height down";
            set_screen_dpi(std::nullopt);
            EXPECT_EQ(rig.app->pair_state()["left"], 118);
            rig.clock.advance(117.5);
            ::usleep(200000);
            EXPECT_FALSE(rig.app->pair_state()["answered"].get<bool>());
            rig.clock.advance(0.5);
            ASSERT_TRUE(eventually([&] { return deck.heard.said("Companion pairing timed out"); }, 20));
            EXPECT_FALSE(rig.settings->deck_info());
        }
        {
            // Enter held (typing in WoW) when the question opens counts only after it is let go
            hold_key("Return", true);
            Deck deck(*rig.server);
            deck.client->request_pairing();
            ASSERT_TRUE(eventually([&] { return rig.question_drawn(); }, 30));
            reads.settle();
            rig.clock.advance(2.0);
            reads.settle();
            EXPECT_FALSE(rig.app->pair_state()["answered"].get<bool>()) << "held from before the question";
            EXPECT_DOUBLE_EQ(rig.app->pair_state()["accept"].get<double>(), 0.0);
            hold_key("Return", false);
            reads.settle();
            hold_key("Return", true);
            reads.settle();
            rig.clock.advance(0.5);
            reads.settle();
            EXPECT_NEAR(rig.app->pair_state()["accept"].get<double>(), 0.5, 0.01);
            rig.clock.advance(0.6);
            ASSERT_TRUE(eventually([&] { return rig.app->pair_state()["answered"] == true; }, 30));
            EXPECT_EQ(rig.app->pair_state()["message"], "Allowed. Let go of the button to finish.");
            reads.settle();
            EXPECT_FALSE(deck.client->connected()) << "the pop-up stays while Enter is held";
            hold_key("Return", false);
            ASSERT_TRUE(eventually([&] { return deck.client->connected(); }, 20));
            deck.client->close();
        }
    });
}

// A machine too busy for the page to draw: the pop-up is on screen without its code, so
// neither a held A nor a click answers, and the question ends unanswered in its time.
TEST_F(AskPopup, NoAnswerCountsBeforeThePageHasDrawnTheCode) {
    KeyReads reads;
    std::atomic<bool> held{false};
    LiveRig rig({.fake_clock = true, .answer_keys = reads.counting([&] { return std::pair<bool, bool>{held, false}; })});
    LogCapture log;
    rig.run([&] {
        const auto engines = web_engines_of(::getpid());
        ASSERT_FALSE(engines.empty()) << "no web process found";
        for (const long long engine : engines) ::kill(static_cast<pid_t>(engine), SIGSTOP);
        Deck deck(*rig.server);
        deck.client->request_pairing();
        const bool shown = eventually([&] { return rig.app->pair_state()["shown"] == true; }, 30);
        if (shown) {
            reads.settle();
            held = true;  // A pressed while the pop-up is up, and held past a second
            reads.settle();
            rig.clock.advance(1.5);
            reads.settle();
            rig.app->pair_answer(true);  // and a click
            reads.settle();
        }
        const Json state = rig.app->pair_state();
        held = false;
        rig.clock.advance(117.0);
        const bool ended = eventually([&] { return deck.heard.said("Companion pairing timed out"); }, 30);
        for (const long long engine : engines) ::kill(static_cast<pid_t>(engine), SIGCONT);
        ASSERT_TRUE(shown) << "the pop-up never came";
        EXPECT_EQ(state["answered"], false);
        EXPECT_EQ(state["drawn"], false);
        EXPECT_DOUBLE_EQ(state["accept"].get<double>(), 0.0) << "the ring stays empty";
        EXPECT_TRUE(ended) << "the question did not end in its time";
        EXPECT_TRUE(log.has_line("Pop-up failed: the question was not drawn in time"));
        EXPECT_TRUE(log.has_line("Pairing timed out"));
        EXPECT_FALSE(rig.settings->deck_info());
    });
}

TEST_F(AskPopup, AnswerKeysThatFailToReadHoldNothing) {
    std::atomic<bool> readable{false};
    KeyReads reads;
    LiveRig rig({.fake_clock = true, .answer_keys = reads.counting([&]() -> std::pair<bool, bool> {
                     if (!readable) throw std::runtime_error("no keyboard");
                     return {true, false};
                 })});
    rig.run([&] {
        Deck deck(*rig.server);
        deck.client->request_pairing();
        ASSERT_TRUE(eventually([&] { return rig.question_drawn(); }, 30));
        reads.settle();
        rig.clock.advance(2.0);
        reads.settle();
        EXPECT_FALSE(rig.app->pair_state()["answered"].get<bool>());
        EXPECT_DOUBLE_EQ(rig.app->pair_state()["accept"].get<double>(), 0.0);
        // the reading works again with A held: a failed read was no hold, so this one counts
        readable = true;
        reads.settle();
        rig.clock.advance(1.1);
        ASSERT_TRUE(eventually([&] { return rig.app->pair_state()["answered"] == true; }, 30));
        readable = false;  // and failing again lets go
        ASSERT_TRUE(eventually([&] { return deck.client->connected(); }, 20));
        EXPECT_TRUE(rig.settings->deck_info());
        deck.client->close();
    });
}

TEST_F(AskPopup, WowAsAdministratorAsksForTheRights) {
    LiveRig rig({.packaged = true, .args = {"--minimized", "--after-update", "--elevate", "--from-task"}});
    LogCapture log;
    pretend_rights({.this_process = false,
                    .process = [](long long) { return std::optional<bool>(true); },
                    .prompt_answer = true});
    (void)take_prompt_requests();
    rig.run([&] {
        rig.desktop.pretend_wow(pc_wow_record{.pid = 5150, .started = "100", .exe = "Wow.exe"});
        ASSERT_TRUE(eventually([&] { return rig.app->pair_state()["kind"] == "rights"; }, 20));
        EXPECT_TRUE(rig.voice->wow_needs_rights);
        EXPECT_EQ(rig.app->_status().text, "WoW runs as administrator, see \u2699");
        EXPECT_EQ(rig.app->pair_state()["left"], 9999);
        EXPECT_TRUE(log.has_line(
            "WoW runs as administrator: push-to-talk and typing can't reach it without the same rights"));
        // the rights question is the smaller page, a third of the free height down
        std::shared_ptr<WebWindow> window;
        ASSERT_TRUE(eventually([&] { return (window = rig.app->pair_window.get()) != nullptr; }, 30));
        EXPECT_TRUE(eventually([&] {
            const auto handle = rig.app->_hwnd(window);
            return handle && rig.windows->window_rect(*handle) == std::optional<Rect>(Rect{740, 216, 1180, 646});
        }, 30));
        // a Deck asking to pair meanwhile gets no answer, at once
        EXPECT_EQ(rig.app->ask_allow("Other Deck (127.0.0.1)", "123 456"), std::nullopt);
        EXPECT_FALSE(rig.app->ask_rights_again()) << "already being asked";
        ASSERT_TRUE(eventually([&] { return rig.question_drawn(); }, 30));
        rig.app->pair_answer(true);
        ASSERT_TRUE(eventually([&] { return log.has_line("Restarting with administrator rights"); }, 20));
        const auto prompts = take_prompt_requests();
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_NE(prompts[0].find("--minimized --elevate"), std::string::npos) << prompts[0];
        EXPECT_EQ(prompts[0].find("--after-update"), std::string::npos) << prompts[0];
        EXPECT_EQ(prompts[0].find("--from-task"), std::string::npos) << prompts[0];

        // the next run of WoW is asked about anew; declined, voice goes off
        rig.desktop.pretend_wow(pc_wow_record{.pid = 5151, .started = "200", .exe = "Wow.exe"});
        ASSERT_TRUE(eventually([&] { return rig.app->pair_state()["kind"] == "rights" && rig.question_drawn(); }, 30));
        rig.app->pair_answer(false);
        ASSERT_TRUE(eventually([&] { return rig.app->rights_off.load(); }, 20));
        EXPECT_FALSE(rig.voice->enabled());
        EXPECT_TRUE(log.has_line("Not given administrator rights (Not now)"));
        EXPECT_EQ(rig.app->_status().text, "Off: WoW needs administrator rights. Turn on in \u2699 \u2192 This PC");
        EXPECT_TRUE(take_prompt_requests().empty());

        // voice switched on again: asked again; yes, but No on the Windows prompt turns voice off
        pretend_rights({.this_process = false,
                        .process = [](long long) { return std::optional<bool>(true); },
                        .prompt_answer = false});
        rig.voice->set_enabled(true);
        ASSERT_TRUE(eventually([&] { return rig.app->pair_state().is_null(); }, 20));
        EXPECT_TRUE(rig.app->ask_rights_again());
        EXPECT_FALSE(rig.app->rights_off);
        ASSERT_TRUE(eventually([&] { return rig.app->pair_state()["kind"] == "rights" && rig.question_drawn(); }, 30));
        rig.app->pair_answer(true);
        ASSERT_TRUE(eventually([&] { return log.has_line("Not given administrator rights (Windows prompt declined)"); },
                               20));
        ASSERT_TRUE(eventually([&] { return rig.app->rights_off.load(); }, 20));
        EXPECT_FALSE(rig.voice->enabled());
        EXPECT_EQ(take_prompt_requests().size(), 1u);

        // WoW gone: the flags clear
        rig.desktop.pretend_wow(std::nullopt);
        ASSERT_TRUE(eventually([&] { return !rig.app->rights_off && !rig.voice->wow_needs_rights; }, 20));
        EXPECT_FALSE(rig.app->ask_rights_again()) << "no WoW that needs the rights";

        // only a clear "elevated" for WoW, with this app not elevated, asks
        const std::pair<PretendRights, const char*> rows[] = {
            {{.this_process = false, .process = [](long long) { return std::optional<bool>(); }}, "WoW can't be opened"},
            {{.this_process = true, .process = [](long long) { return std::optional<bool>(true); }}, "both elevated"},
        };
        long long pid = 6000;
        for (const auto& [rights, why] : rows) {
            pretend_rights(rights);
            ++pid;
            rig.desktop.pretend_wow(pc_wow_record{.pid = pid, .started = "300", .exe = "Wow.exe"});
            ASSERT_TRUE(eventually([&] {
                return rig.app->_rights_checked.get() == std::optional<std::pair<long long, std::string>>({pid, "300"});
            }, 20)) << why;
            EXPECT_FALSE(rig.voice->wow_needs_rights) << why;
            EXPECT_TRUE(rig.app->pair_state().is_null()) << why;
        }
    });
}

// Whether the window manager was asked to keep the window off the taskbar.
bool skips_taskbar(WindowHandle window) {
    Display* d = XOpenDisplay(process_display().c_str());
    if (!d) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d, static_cast<Window>(window), XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        const Atom skip = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
        for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == skip;
    }
    if (data) XFree(data);
    XCloseDisplay(d);
    return found;
}

// Last in the file, in a suite of its own so it runs after the others: a manager started on
// the process's one display leaves the keyboard focus changed for what comes after it.
class PopupsUnderAWindowManager : public Popups {};

TEST_F(PopupsUnderAWindowManager, ThePopUpComesBackInPlaceAndLeavesTheScreen) {
    WindowManager manager(process_display());
    if (!manager.ok()) GTEST_SKIP() << "no openbox";
    LiveRig rig({.fake_clock = true});
    LogCapture log;
    constexpr std::size_t TEXT_DRAWN = 150;
    // what the screen shows where the pop-up is, while it is shown
    std::vector<std::size_t> colours;
    std::vector<bool> off_taskbar;
    rig.while_shown = [&] {
        const Rect r{1356, 927, 1896, 1056};
        std::vector<unsigned char> rgb;
        // the page is drawn once the window came back, or not at all; the mark alone has some
        // 60 colours, the title and the text over a hundred more. A busy machine's web engine
        // may take seconds to draw: the pop-up stays up meanwhile.
        eventually([&] {
            rgb = screen_pixels(process_display(), r.left, r.top, r.width(), r.height());
            return colour_count(rgb) > TEXT_DRAWN;
        }, 30);
        colours.push_back(colour_count(rgb));
        write_png(screenshot_dir() / ("popup_openbox_" + std::to_string(colours.size()) + ".png"), r.width(), r.height(),
                  rgb);
        if (const auto handle = rig.app->_hwnd(rig.app->toast)) off_taskbar.push_back(skips_taskbar(*handle));
    };
    rig.run([&] {
        const auto handle = rig.app->_hwnd(rig.app->toast);
        ASSERT_TRUE(handle);
        EXPECT_FALSE(rig.windows->is_visible(*handle)) << "parked, the manager left it off the screen";
        // parked between them, so each one comes back from being withdrawn
        for (const char* title : {"First", "Second", "Third", "Fourth"}) {
            rig.app->notify(title, "Over the game");
            ASSERT_TRUE(eventually([&] { return log.has_line(std::string("Pop-up gone after 4.0 s: ") + title); }, 20));
            EXPECT_FALSE(rig.windows->is_visible(*handle)) << title;
        }
    });
    const auto shown = rig.shown();
    ASSERT_EQ(shown.size(), 4u);
    for (const Shown& s : shown) {
        EXPECT_EQ(s.rect, (std::optional<Rect>(Rect{1356, 927, 1896, 1056}))) << "its size and place hold: " << s.title;
    }
    // the first comes back from the start step's parking, each one after it from the pop-up
    // loop's own
    ASSERT_EQ(colours.size(), 4u);
    ASSERT_EQ(off_taskbar.size(), 4u);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        EXPECT_GT(colours[i], TEXT_DRAWN) << "pop-up " << i + 1 << " drawn with its text";
        EXPECT_TRUE(off_taskbar[i]) << "pop-up " << i + 1 << ": no taskbar entry while shown";
    }
}

}  // namespace
}  // namespace nim::test
