// The window shell's helpers as tables, and its steps over the real settings store, the real
// link server on 127.0.0.1 and the real PC voice owner, with the tray stand-in and test clocks.
#include "pc_ui.hpp"

#include "companion_swap.hpp"
#include "companion_updates.hpp"
#include "nim_files.hpp"

#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "own_autostart.hpp"
#include "pc_engine_rig.hpp"
#include "shell_rig.hpp"
#include "test_support.hpp"
#include "voice_harness.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace nim::test {
namespace {

// Rows that match several rules pin their order: "update and tray both" gets the update sentence,
// so the update rule has to be tried before the tray rule. Matching ignores case, as "LINK error"
// and "lost the Connection" show. PORTS_TAKEN and the empty text match no rule and fall through to
// the general sentence.
TEST(WindowHelpers, PlainProblemFirstRuleWins) {
    const std::pair<const char*, const char*> rows[] = {
        {"Link: timed out", "The connection to the Steam Deck dropped. It reconnects by itself."},
        {"LINK error: reset", "The connection to the Steam Deck dropped. It reconnects by itself."},
        {"lost the Connection", "The connection to the Steam Deck dropped. It reconnects by itself."},
        {"Input failed: wow_not_in_front",
         "Typing into WoW didn't work. Is WoW running as administrator? Then run Nimbrel that way too."},
        {"Could not look for WoW: denied", "Couldn't check whether WoW is running."},
        {"Could not save the update: disk full", "The update didn't come through. It is tried again later."},
        {"update and tray both", "The update didn't come through. It is tried again later."},
        {"No tray icon: no shell", "The tray icon couldn't start, so closing this window quits Nimbrel."},
        {PORTS_TAKEN, "Something went wrong. Details are in the log."},
        {"", "Something went wrong. Details are in the log."},
    };
    for (const auto& [error, sentence] : rows) EXPECT_EQ(plain_problem(error), sentence) << error;
}

TEST(WindowHelpers, SizesPlacesAndWidths) {
    // Sizes come in as GB. Below 1 they are shown as whole MB, so 0.145 gives 145 MB, and from 1.0
    // on as GB with one decimal, so 3.09 gives 3.1 GB. The row 0.0745 pins the rounding: 74.5 is
    // shown as 74, not 75.
    for (const auto& [gb, text] : std::vector<std::pair<double, std::string>>{
             {0.145, "145 MB"}, {1.5, "1.5 GB"}, {3.09, "3.1 GB"}, {0.0745, "74 MB"}, {1.0, "1.0 GB"}})
        EXPECT_EQ(_mb(gb), text) << gb;

    const Rect hd{0, 0, 1920, 1080};
    // Both results on this screen come from one base width of about 458.7 pixels: times 1.5 gives
    // 688, times 0.8 gives 367. The 60 % limit would be 1152 here, so it plays no part.
    EXPECT_EQ(panel_width(hd, 1.5), 688);
    EXPECT_EQ(panel_width(hd, 0.8), 367);
    // The lower limit is 160 pixels. In the next row it beats the upper one too: 60 % of a screen
    // 100 pixels wide would be 60, yet the result is still 160.
    EXPECT_EQ(panel_width({0, 0, 800, 600}, 0.48), 160);
    EXPECT_EQ(panel_width({0, 0, 100, 50}, 0.6), 160);
    // On this tall screen the result stops at 60 % of the width, 0.6 × 1000 = 600.
    EXPECT_EQ(panel_width({0, 0, 1000, 2000}, 2.0), 600) << "never wider than 60 % of the screen";

    using Place = std::array<int, 4>;
    // A Rect holds edges (left, top, right, bottom), while a Place holds x, y, width and height.
    // The window is centred in the work area, not on the whole screen: x = (1920 - 400) / 2 = 760
    // and y = (1040 - 972) / 2 = 34. The height of 972 is 90 % of the screen's 1080.
    EXPECT_EQ(main_window_place(hd, {0, 0, 1920, 1040}, 1.0, 400), (Place{760, 34, 400, 972}));
    // 90 % of this screen would be 1944, but the expected height is 1620, which is 1080 times the
    // scale of 1.5. Centred in the work area that gives y = (2112 - 1620) / 2 = 246.
    EXPECT_EQ(main_window_place({0, 0, 3840, 2160}, {0, 0, 3840, 2112}, 1.5, 600), (Place{1620, 246, 600, 1620}));
    // a work area beside a taskbar on the left, smaller than the window wants
    EXPECT_EQ(main_window_place({0, 0, 800, 600}, {100, 0, 400, 500}, 1.0, 400), (Place{100, 0, 300, 500}));
    // With no taskbar the work area is the whole screen, so the same height of 972 starts at (1080
    // - 972) / 2 = 54.
    EXPECT_EQ(main_window_place(hd, hd, 1.0, 400), (Place{760, 54, 400, 972}));
}

TEST(WindowHelpers, ClampSizeReadsNumbersAndTexts) {
    // Sizes are held between 0.6 and 2.0 and rounded to one decimal, with 1.25 going down to 1.2.
    // A text counts only when all of it is a number, apart from spaces around it: " 0.7 " is read,
    // "1.2abc" is not. Whatever can't be read as a number gives 1.0 instead of an error, because
    // these values come from stored settings.
    const std::pair<Json, double> rows[] = {
        {0.1, 0.6}, {5, 2.0}, {"1.26", 1.3}, {1.25, 1.2}, {"big", 1.0}, {nullptr, 1.0},
        {"", 1.0},  {Json::array(), 1.0}, {" 0.7 ", 0.7}, {"1.2abc", 1.0}, {1.0, 1.0},
    };
    for (const auto& [value, size] : rows) EXPECT_DOUBLE_EQ(clamp_size(value), size) << value.dump();
}

TEST(WindowHelpers, ResourcesBesideTheProgramOrInTheSources) {
    // A file that is found nowhere still gets a path, the one in the resource folder, so a caller
    // has to check that it exists before opening it.
    const fs::path missing = resource("no-such-resource.txt");
    EXPECT_EQ(missing, resource_folder() / "no-such-resource.txt");
    EXPECT_FALSE(fs::exists(missing));
    for (const char* name : {"ui/index.html", "ui/app.js", "LICENSE.txt"}) EXPECT_TRUE(fs::exists(resource(name))) << name;
    // the program's own folder, whatever the working folder is
    EXPECT_EQ(resource_folder(), program_file().parent_path());
    {
        TempDir elsewhere;
        const fs::path before = fs::current_path();
        fs::current_path(elsewhere.path());
        EXPECT_EQ(resource("ui/index.html"), program_file().parent_path() / "ui" / "index.html");
        // The working folder belongs to the whole process, so it is put back before the temporary
        // folder goes out of scope and before other tests run.
        fs::current_path(before);
    }
    // a folder set at start is the one looked in first
    TempDir shipped;
    fs::create_directories(shipped.path() / "ui");
    std::ofstream(shipped.path() / "ui" / "index.html") << "<p>shipped</p>";
    // From here the set folder wins over the program's own, both for a file that is there and as
    // the answer for one that is missing.
    set_resource_folder(shipped.path());
    EXPECT_EQ(resource("ui/index.html"), shipped.path() / "ui" / "index.html");
    EXPECT_EQ(resource("no-such-resource.txt"), shipped.path() / "no-such-resource.txt");
    // The set folder is process-wide and would outlast this test. Without this line later tests
    // would go on looking in a temporary folder that belongs to this one.
    set_resource_folder(std::nullopt);
    EXPECT_EQ(MANUAL_URLS.size(), 7u);
    for (const auto& [name, url] : MANUAL_URLS) EXPECT_TRUE(url.starts_with("https://")) << name;
}

TEST(PageArgs, ConversionsFailTheCall) {
    // The expectations below pick arguments by their index, counted from 0: 0 is the text "12", 3
    // is true, 4 is null, 5 is the list and 7 is the text "-3". Changing the order here changes
    // what each line below checks.
    const Json args = Json::parse(R"(["12", 2.9, "x", true, null, [1], 5, "-3"])");
    EXPECT_EQ(page_args::whole(args, 0), 12);
    // Fractions are cut off, not rounded: 2.9 becomes 2.
    EXPECT_EQ(page_args::whole(args, 1), 2);
    EXPECT_EQ(page_args::whole(args, 7), -3);
    // A text without a number, a boolean, null, a list and an index past the end all throw. A bad
    // argument from the page therefore ends the call instead of turning into 0.
    for (std::size_t bad : {2u, 3u, 4u, 5u, 99u}) EXPECT_THROW(page_args::whole(args, bad), std::invalid_argument) << bad;
    EXPECT_TRUE(page_args::truth(args, 3));
    // Only real booleans pass. Neither the text "12" nor null is read as true or false.
    EXPECT_THROW(page_args::truth(args, 0), std::invalid_argument);
    EXPECT_THROW(page_args::truth(args, 4), std::invalid_argument);
    EXPECT_EQ(page_args::list(args, 5), Json::array({1}));
    // Null stands for an empty list here, while a text in place of a list throws.
    EXPECT_EQ(page_args::list(args, 4), Json::array());
    EXPECT_THROW(page_args::list(args, 2), std::invalid_argument);
    EXPECT_EQ(page_args::text(args, 6), "5");
    // With true as the third argument, null is read as empty text.
    EXPECT_EQ(page_args::text(args, 4, true), "");
    EXPECT_EQ(page_args::text(args, 0), "12");
}

TEST(ShellSteps, PortsTakenStillStartsVoiceTrayAndThreadsThenQuitsInOrder) {
    // The port stays occupied for as long as this object lives. It is declared before the rig, so
    // it is still held when the link server tries to listen and is released after the rig is gone.
    HeldPort held;
    ShellRig rig({.tcp_port = held.port()});
    LogCapture& log = rig.log;
    rig.app->_after_start();
    EXPECT_EQ(rig.app->start_error.get(), std::optional<std::string>(PORTS_TAKEN));
    EXPECT_TRUE(log.contains("Could not listen for the Steam Deck: ")) << "the operating system's reason follows";
    EXPECT_TRUE(rig.app->started);
    EXPECT_EQ(rig.app->state()["started"], true);
    ASSERT_TRUE(rig.app->tray.get());
    // the status round may already have put the start error in the tip
    EXPECT_TRUE(rig.app->tray.get()->record().tip.starts_with("Nimbrel")) << rig.app->tray.get()->record().tip;
    // the tray's menu reaches the shell through the app event queue
    rig.app->tray.get()->deliver("quit");
    ASSERT_TRUE(eventually([&] { return rig.app->quitting.load(); }));
    // The flag above doesn't say that the shutdown has finished. The checks on the server and the
    // icon look at its results, so the test waits for this log line first.
    EXPECT_TRUE(eventually([&] { return log.has_line("Nimbrel quit"); }));
    EXPECT_FALSE(rig.server->listening());
    EXPECT_EQ(rig.app->tray.get()->record().deletes, 1) << "the icon went away at quit";
    rig.app->quit();  // a second quit does nothing
    EXPECT_EQ(rig.app->tray.get()->record().deletes, 1);
}

TEST(ShellSteps, AMissingWebViewRuntimeIsNamedAtStartAndAtTheTraysOpen) {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> boxes;
    // Making the web view throws here, which stands for a PC without the runtime. The message box
    // is replaced as well, so the test collects the texts instead of blocking on a real dialog.
    ShellRig rig({.make_webview = [](const fs::path&) -> std::unique_ptr<WebView> {
                      throw WebViewMissing("no WebView2 runtime (WebView2Loader.dll not found)");
                  },
                  .message_box = [&](const std::string& title, const std::string& text) {
                      std::lock_guard lock(m);
                      boxes.emplace_back(title, text);
                  }});
    // The boxes are filled from the shell's threads while the test polls, so reading their number
    // takes the same lock as adding one.
    const auto shown = [&] {
        std::lock_guard lock(m);
        return boxes.size();
    };
    // run() holds its thread until the app quits, so it gets one of its own and the test can play
    // the user from outside. The join at the end returns only because "quit" is delivered just
    // before it.
    std::thread runner([&] { rig.app->run(); });
    ASSERT_TRUE(eventually([&] { return shown() == 1; }));
    EXPECT_TRUE(eventually([&] { return rig.app->started.load(); })) << "the link and voice start without windows";
    ASSERT_TRUE(rig.app->tray.get());
    // the player closed the first box (the fake returns at once; the shell notes it a moment later)
    ASSERT_TRUE(eventually([&] { return !rig.app->_missing_box_open(); }));
    // Opening from the tray tries the web view again and has to explain the problem a second time,
    // because otherwise the click would seem to do nothing.
    rig.app->tray.get()->deliver("open");
    ASSERT_TRUE(eventually([&] { return shown() == 2; }));
    {
        std::lock_guard lock(m);
        for (const auto& [title, text] : boxes) {
            EXPECT_EQ(title, "Nimbrel");
            EXPECT_NE(text.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << text;
            EXPECT_NE(text.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(rig.log.contains("The windows could not open: no WebView2 runtime"));
    rig.app->tray.get()->deliver("quit");
    runner.join();
}

TEST(ShellSteps, WithoutATrayClosingQuitsAndMinimizingStays) {
    ShellRig rig({.tray_starts = false});
    rig.app->_after_start();
    EXPECT_FALSE(rig.app->tray.get());
    // A missing tray icon is not a start error: the app goes on and only its closing behaviour
    // changes.
    EXPECT_FALSE(rig.app->start_error.get());
    rig.app->_on_minimized();
    EXPECT_FALSE(rig.app->_told_about_tray) << "no tray: the window stays minimised on the taskbar";
    // _on_closing answers whether the window may close now. The first call says no and starts the
    // quit. Once quitting is set, the answer becomes yes, or the window would hold up the app's
    // own shutdown.
    EXPECT_FALSE(rig.app->_on_closing()) << "the close waits for the quit";
    EXPECT_TRUE(eventually([&] { return rig.app->quitting.load(); }));
    EXPECT_TRUE(rig.app->_on_closing()) << "while quitting, the close goes ahead";
}

TEST(ShellSteps, WithATrayClosingHidesAndTellsOnce) {
    ShellRig rig;
    rig.app->_after_start();
    ASSERT_TRUE(rig.app->tray.get());
    (void)rig.toasts();
    // Close, minimise and close again are three occasions for the hint about the tray, and
    // together they may give only one pop-up. Each close is refused because the window is hidden
    // instead.
    EXPECT_FALSE(rig.app->_on_closing());
    rig.app->_on_minimized();
    EXPECT_FALSE(rig.app->_on_closing());
    // toasts() hands over what has been collected since the last call and empties the list. That
    // is why the tests read it once and discard the result before the step they look at.
    const auto toasts = rig.toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(std::get<1>(toasts[0]), "Still running in the tray. Right-click the icon to quit.");
    EXPECT_FALSE(rig.app->quitting) << "hidden to the tray, still running";
    EXPECT_EQ(rig.events.size(), 0u);
}

TEST(ShellSteps, UpdatedPopUpOnlyWhenAnOlderCopyWasReplaced) {
    struct Case {
        Json last;  // null: no last_version stored
        bool replaced;
        bool told;
    };
    // The pop-up needs both a replaced copy and a stored, non-empty version that differs from the
    // current one. With nothing stored there is no earlier version to speak of, and with the same
    // version nothing has changed.
    for (const Case& c : {Case{nullptr, true, false}, Case{"0.0.1", true, true}, Case{VERSION, true, false},
                          Case{"0.0.1", false, false}, Case{"", true, false}}) {
        Json doc = Json::object();
        if (!c.last.is_null()) doc["last_version"] = c.last;
        ShellRig rig({.settings = doc, .replaced = c.replaced});
        rig.app->_after_start();
        // The current version is stored in each case, told or not. Otherwise a later start would
        // still compare with the old one.
        EXPECT_EQ(rig.settings->get("last_version"), Json(VERSION)) << c.last;
        const auto toasts = rig.toasts();
        if (c.told) {
            ASSERT_EQ(toasts.size(), 1u) << c.last;
            EXPECT_EQ(std::get<0>(toasts[0]), "Nimbrel");
            EXPECT_EQ(std::get<1>(toasts[0]), "Updated to version " + VERSION + ".");
        } else {
            EXPECT_TRUE(toasts.empty()) << c.last;
        }
    }
}

TEST(ShellSteps, TheTrayTipIsTheStatusLineOfEachRound) {
    ShellRig rig;
    rig.app->_after_start();
    const auto icon = rig.app->tray.get();
    ASSERT_TRUE(icon);
    rig.app->_background_round();
    // the checks thread makes its own rounds too: the tip follows whichever came last
    EXPECT_TRUE(eventually([&] { return icon->record().tip == "Nimbrel: Voice off, turn on in \u2699 \u2192 This PC"; }))
        << icon->record().tip;
    // A start error takes precedence over the voice status: the same round that showed "Voice off"
    // now shows the error.
    rig.app->start_error.set(std::string(PORTS_TAKEN));
    rig.app->_background_round();
    EXPECT_TRUE(eventually([&] { return icon->record().tip == "Nimbrel: Couldn't start, restart Nimbrel"; }))
        << icon->record().tip;
}

TEST(ShellSteps, MicrophonesEveryTenSecondsWhileVoiceIsOnAndAfterAWake) {
    ShellRig rig({.settings = {{"voice_enabled", true}}});
    LogCapture& log = rig.log;
    rig.app->_background_round();
    EXPECT_EQ(rig.app->_mics.get(), std::optional<std::vector<std::string>>({"Headset Mic"}));
    EXPECT_EQ(rig.audio->restarts, 1) << "nothing in front, no pre-roll: the devices are rescanned";
    rig.clock.advance(5);
    // Only 5 seconds have passed since the last look, so the count stays at 1. The next 5 make it
    // 10 and bring the second rescan.
    rig.app->_background_round();
    EXPECT_EQ(rig.audio->restarts, 1);
    rig.clock.advance(5);
    rig.app->_background_round();
    EXPECT_EQ(rig.audio->restarts, 2);
    // the app itself in front: the known devices are listed without a rescan
    rig.foreground = ShellRig::OWN_PID;
    // The interval is due again, so the list is read, but the restart count stays at 2 because the
    // app's own window is in front.
    rig.clock.advance(10);
    rig.app->_background_round();
    EXPECT_EQ(rig.audio->restarts, 2);
    EXPECT_TRUE(rig.app->_mics.get());
    rig.foreground = 1;
    // a sleep: the wall clock jumps while the monotonic one stood still
    rig.clock.advance(1);
    // This round comes 1 second after the last look, too early for another. It also gives the
    // sleep check a fresh pair of clock readings to compare with.
    rig.app->_background_round();
    // Only the wall clock moves, by 125 seconds. The monotonic clock still stands 1 second after
    // the last look, so the third rescan can come only from waking up, not from the ten-second
    // interval.
    rig.clock.jump_wall(125);
    rig.app->_background_round();
    EXPECT_TRUE(log.has_line(
        "Woke from sleep after 125 s: looking for the microphone, WoW and the Steam Deck again"));
    EXPECT_EQ(rig.audio->restarts, 3);
    EXPECT_DOUBLE_EQ(rig.app->_mics_checked, rig.clock.monotonic());

    rig.voice->set_enabled(false);
    rig.clock.advance(60);
    // The list is emptied and the interval is long past, so if the round read the microphones in
    // spite of voice being off, the list would be filled again.
    rig.app->_mics.set(std::nullopt);
    rig.app->_background_round();
    EXPECT_FALSE(rig.app->_mics.get()) << "voice off: the list is not read";
}

TEST(ShellSteps, SizesChangeOneNotchAndBadValuesReadAsDefault) {
    ShellRig rig({.settings = {{"ui", {{"panel_size", 2.0}, {"panelpad_size", "big"}, {"theme", "dark"}}}}});
    UiApp& app = *rig.app;
    EXPECT_DOUBLE_EQ(app.size("panelpad"), 1.0);
    // The stored size is already the largest, 2.0, so a step up leaves it there.
    EXPECT_DOUBLE_EQ(app.change_size("panel", 1), 2.0);
    // Only the direction counts, not the amount: -5 takes the window from 1.0 to 0.9, and 3 brings
    // it back to 1.0.
    EXPECT_DOUBLE_EQ(app.change_size("window", -5), 0.9);
    EXPECT_DOUBLE_EQ(app.change_size("window", 3), 1.0);
    // An unknown name gets the default size back and must not leave an entry in the settings.
    EXPECT_DOUBLE_EQ(app.change_size("bogus", 1), 1.0);
    const Json ui = rig.settings->get("ui");
    EXPECT_FALSE(ui.contains("bogus_size"));
    EXPECT_EQ(ui["theme"], "dark") << "other preferences stay";
    // The keyboard panel uses the "panel" size, stored as 2.0. The controller panel uses
    // "panelpad", whose stored "big" can't be read and so counts as 1.0.
    EXPECT_DOUBLE_EQ(app.panel_scale("keyboard"), 2.0 * KEYBOARD_PANEL_SCALE);
    EXPECT_DOUBLE_EQ(app.panel_scale("controller"), 1.0 * CONTROLLER_PANEL_SCALE);
    EXPECT_EQ(app.panel_mode_for("keyboard"), "keyboard");
    EXPECT_DOUBLE_EQ(app.toast_scale(), 2.0 * TOAST_SCALE);
    // Pop-ups follow the last input used. After the controller they take the "panelpad" size and
    // an extra controller factor, so the 2.0 of the keyboard panel no longer counts.
    rig.voice->last_source.set("controller");
    EXPECT_DOUBLE_EQ(app.toast_scale(), 1.0 * CONTROLLER_TOAST_SCALE * TOAST_SCALE);
}

TEST(ShellSteps, OnAHandheldTheControllerLookAlways) {
    ShellRig rig({.bios = BiosFields{{"SystemManufacturer", "ASUSTeK COMPUTER INC."},
                                     {"SystemProductName", "ROG Ally RC71L_RC71L"}}});
    EXPECT_EQ(rig.app->handheld, std::optional<std::string>("ROG Ally"));
    // Asking for the keyboard look still gives the controller one. The pop-up scale below gets the
    // controller factor too, although no input has been used yet.
    EXPECT_EQ(rig.app->panel_mode_for("keyboard"), "controller");
    EXPECT_DOUBLE_EQ(rig.app->toast_scale(), CONTROLLER_TOAST_SCALE * TOAST_SCALE);
    EXPECT_EQ(rig.app->state()["handheld"], "ROG Ally");
}

TEST(ShellSteps, SetupStepAtStartIsKeptOrDerivedAndStored) {
    const Json paired = {{"d1", {{"name", "Deck"}, {"key", "00"}, {"paired_at", "2026-11-01 12:34"}}}};
    struct Case {
        Json stored;
        bool privacy;
        bool deck;
        std::string step;
    };
    // A known stored step is kept even where the answers would lead elsewhere, as "ptt" with
    // privacy unanswered. Unknown, wrongly typed or missing values are derived: privacy unanswered
    // gives "privacy" even with a paired Deck, answered without a Deck gives "where", and both
    // together give "done".
    for (const Case& c : {Case{"ptt", false, false, "ptt"}, Case{"bogus", true, true, "done"},
                          Case{nullptr, true, false, "where"}, Case{nullptr, false, true, "privacy"},
                          Case{42, true, false, "where"}}) {
        Json doc = Json::object();
        if (!c.stored.is_null()) doc["setup_step"] = c.stored;
        if (c.deck) doc["decks"] = paired;
        ShellRig rig({.privacy_answered = c.privacy, .settings = doc});
        EXPECT_EQ(rig.app->setup_step(), c.step) << c.stored;
        // The derived step is written back, so a bad stored value is replaced at the first start.
        EXPECT_EQ(rig.settings->get("setup_step"), Json(c.step)) << c.stored;
    }
}

TEST(ShellSteps, SetupStepsMoveOnWithTheAnswers) {
    struct Case {
        std::string choice;
        bool link_on;
        std::string step;
    };
    // "pc" leaves the link off, while "both" and "deck" switch it on. "deck" also skips the speech
    // models and goes straight to "done", since voice on this PC is switched off.
    for (const Case& c : {Case{"pc", false, "models"}, Case{"both", true, "models"}, Case{"deck", true, "done"}}) {
        ShellRig rig({.privacy_answered = false, .settings = {{"deck_link", false}, {"voice_enabled", true}}});
        UiApp& app = *rig.app;
        EXPECT_EQ(app.setup_step(), "privacy");
        app.after_privacy();
        EXPECT_EQ(app.setup_step(), "where");
        // A repeated answer from the page must not push the setup further, so the second call
        // leaves the step where it is.
        app.after_privacy();
        EXPECT_EQ(app.setup_step(), "where") << "only from the privacy step";
        EXPECT_TRUE(app.setup_where(c.choice));
        EXPECT_EQ(rig.settings->get("plays_on"), Json(c.choice));
        EXPECT_EQ(rig.server->deck_link_on(), c.link_on) << c.choice;
        EXPECT_EQ(app.setup_step(), c.step);
        EXPECT_EQ(rig.voice->enabled(), c.choice != "deck") << "streaming only: voice on this PC is off";
        // The choice may have switched the link on, so the server is stopped before the next case
        // builds a rig of its own.
        rig.server->stop();
    }
    ShellRig rig;
    rig.voice->set_enabled(false);
    rig.app->set_setup_step("models");
    // Choosing the models switches voice on again and moves the setup from "models" to "ptt".
    EXPECT_TRUE(rig.app->setup_models({"small.en"}, false));
    EXPECT_TRUE(rig.voice->enabled());
    EXPECT_EQ(rig.app->setup_step(), "ptt");
    rig.app->set_setup_step("later");
    EXPECT_EQ(rig.app->setup_step(), "ptt") << "an unknown step is ignored";
    EXPECT_EQ(rig.settings->get("setup_step"), "ptt");
}

TEST(UiApi, RowsAndFailedConversions) {
    ShellRig rig;
    UiApi& api = *rig.app->api;
    const Json state = api.call("state", Json::array());
    std::vector<std::string> keys;
    for (const auto& [key, _] : state.items()) keys.push_back(key);
    // The keys are compared in order, so adding, renaming or moving an entry in state() has to be
    // matched here.
    EXPECT_EQ(keys, (std::vector<std::string>{"started", "setup_step", "status", "gear_warn", "rows", "version",
                                              "copyright", "unsupported", "update_message", "update_ready", "voice",
                                              "model", "pc", "deck", "test", "report", "mic_level", "panel_open",
                                              "sizes", "handheld"}));
    EXPECT_EQ(state["sizes"], (Json{{"window", 1.0}, {"panel", 1.0}, {"panelpad", 1.0}}));

    EXPECT_EQ(api.call("prefs", Json::array()), Json::object());
    EXPECT_EQ(api.call("set_pref", Json::array({"theme", {{"dark", true}}})), true);
    // The page may send numbers as text: "1" is one step up, from 1.0 to 1.1. The two calls below
    // fail, one on a word and one on a missing argument, and neither may leave a size behind.
    EXPECT_EQ(api.call("change_size", Json::array({"window", "1"})), 1.1);
    EXPECT_THROW(api.call("change_size", Json::array({"window", "bigger"})), std::invalid_argument);
    EXPECT_THROW(api.call("change_size", Json::array({"panel"})), std::invalid_argument);
    EXPECT_EQ(api.call("prefs", Json::array()), (Json{{"theme", {{"dark", true}}}, {"window_size", 1.1}}))
        << "a failed call stores nothing";
    // A single text is not taken as a list with one model in it.
    EXPECT_THROW(api.call("setup_models", Json::array({"base.en", true})), std::invalid_argument);
    EXPECT_THROW(api.call("no_such_call", Json::array()), std::invalid_argument);

    EXPECT_EQ(api.call("open_manual", Json::array({"Legion Space"})), true);
    // The page passes a name, not an address. A text that is not among the known manuals opens
    // nothing, so just one address has been opened by the end.
    EXPECT_EQ(api.call("open_manual", Json::array({"file:///etc/passwd"})), false);
    ASSERT_EQ(rig.opened.size(), 1u);
    EXPECT_TRUE(rig.opened[0].starts_with("https://"));

    // These calls only put an event in the queue. No shell thread was started in this test, so the
    // events stay there and can be taken out in order. "open_main" arrives under the name "open",
    // the one the tray uses.
    for (const char* call : {"quit", "panel_close", "open_main"}) EXPECT_EQ(api.call(call, Json::array()), true);
    EXPECT_EQ(rig.events.try_get(), std::optional<std::string>("quit"));
    EXPECT_EQ(rig.events.try_get(), std::optional<std::string>("panel_close"));
    EXPECT_EQ(rig.events.try_get(), std::optional<std::string>("open"));
}

TEST(ShellSteps, EachReadyBuildIsAnnouncedOnce) {
    ShellRig rig;
    CompanionUpdates updates(*rig.settings, UpdateOptions{.build = 200, .version = "1.2.5",
                                                          .running_exe = rig.dir.path() / "install" / EXE_NAME});
    WebUpdates web(*rig.settings, updates);
    rig.app->web_updates = &web;
    // Plays the part of a finished download: the file is in its build folder before the update
    // checker is told about it. The builds used are above the running 200, so they count as newer.
    const auto hand_over = [&](long long build) {
        const fs::path exe = updates.updates_folder() / std::to_string(build) / EXE_NAME;
        fs::create_directories(exe.parent_path());
        write_file_atomic(exe, "MZ");
        updates.update_downloaded(build, "1.2." + std::to_string(build), exe, std::string(64, 'a'));
    };
    rig.app->_background_round();
    EXPECT_TRUE(rig.toasts().empty());
    hand_over(300);
    // Two rounds with the same ready build give one pop-up. Build 301 then gets its own, so what
    // was announced is remembered by build and not as a plain yes or no.
    rig.app->_background_round();
    rig.app->_background_round();
    auto toasts = rig.toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(std::get<0>(toasts[0]), "Update ready");
    EXPECT_EQ(std::get<1>(toasts[0]), "Version 1.2.300. Restart Nimbrel to use it.");
    hand_over(301);
    rig.app->_background_round();
    toasts = rig.toasts();
    ASSERT_EQ(toasts.size(), 1u) << "a newer ready build is announced again";
    EXPECT_EQ(std::get<1>(toasts[0]), "Version 1.2.301. Restart Nimbrel to use it.");
    // web and updates are destroyed before the rig, which was made first. Clearing the pointer
    // keeps the app from reaching them while it shuts down.
    rig.app->web_updates = nullptr;
}

TEST(ShellSteps, DownloadResumesAtStartOnlyWhenSetupIsDone) {
    for (const char* step : {"done", "models"}) {
        ShellRig rig({.settings = {{"setup_step", step}, {"voice_enabled", true}}});
        LogCapture& log = rig.log;
        rig.app->_after_start();
        // Both cases start without models and with voice on, so the setup step alone decides.
        // During setup the player has yet to choose the models, and a download at start would get
        // ahead of that.
        EXPECT_EQ(log.contains("Speech models missing at start: downloading base.en"), std::string(step) == "done")
            << step;
    }
}

TEST(ShellToggles, StartWithWindowsThatCantBeChangedTellsThePlayer) {
    ShellRig rig;
    // The second argument makes changes to the autostart entry fail for as long as this object
    // lives.
    OwnAutostart blocked(rig.dir.path(), true);
    EXPECT_EQ(rig.app->api->call("set_autostart", Json::array({true})), false);
    EXPECT_TRUE(rig.log.contains("Could not change Start with Windows: ")) << "the system's reason follows";
    EXPECT_EQ(rig.toasts(), (std::vector<std::pair<std::string, std::string>>{
                                {"Couldn't change Start with Windows", "Try again in a moment."}}));
    EXPECT_FALSE(rig.app->autostart());
}

TEST(ShellToggles, RestartIntoTheReadyUpdateAndStartWithWindows) {
    for (const bool packaged : {false, true}) {
        ShellRig rig({.packaged = packaged});
        OwnAutostart own(rig.dir.path());
        // No update checker is attached yet, so there is nothing to restart into and the call has
        // to return false.
        EXPECT_FALSE(rig.app->restart_to_update()) << "no ready update";
        CompanionUpdates updates(*rig.settings, UpdateOptions{.build = 200, .version = "1.2.5",
                                                              .running_exe = rig.dir.path() / "install" / EXE_NAME});
        WebUpdates web(*rig.settings, updates);
        rig.app->web_updates = &web;
        const fs::path exe = updates.updates_folder() / "300" / EXE_NAME;
        fs::create_directories(exe.parent_path());
        write_file_atomic(exe, "MZ");
        updates.update_downloaded(300, "1.2.300", exe, std::string(64, 'a'));
        (void)rig.toasts();
        // Run from source, the app can't replace itself: it starts no copy, tells the player and
        // logs where the update lies.
        if (!packaged) {
            EXPECT_FALSE(rig.app->restart_to_update());
            const auto toasts = rig.toasts();
            ASSERT_EQ(toasts.size(), 1u);
            EXPECT_EQ(std::get<1>(toasts[0]), "This copy runs from source, so it can't swap itself.");
            EXPECT_TRUE(rig.log.has_line("Running from source; the update is at " + exe.string()));
            EXPECT_TRUE(rig.copies.empty());
        } else {
            EXPECT_TRUE(rig.app->restart_to_update());
            ASSERT_EQ(rig.copies.size(), 1u);
            EXPECT_EQ(rig.copies[0].second, std::vector<std::string>{"--after-update"});
            // Taking the event out also matters further down: left in the queue, it would make the
            // app quit as soon as _after_start begins to read events.
            EXPECT_EQ(rig.events.try_get(), std::optional<std::string>("quit"));
            // the file gone: not started, and the player is told
            std::error_code ec;
            // Both the started program and the download are removed. With an error code, a path
            // that is already gone does not throw, for instance when both name the same file.
            fs::remove(rig.copies[0].first, ec);
            fs::remove(exe, ec);
            // The record of the first start is cleared, so the check below sees only what the
            // second attempt does.
            rig.copies.clear();
            EXPECT_FALSE(rig.app->restart_to_update());
            EXPECT_TRUE(rig.copies.empty());
            const auto toasts = rig.toasts();
            ASSERT_FALSE(toasts.empty());
            EXPECT_EQ(std::get<0>(toasts.back()), "Update not started");
        }
        // Detached here because _after_start further down starts threads, and web and updates go
        // out of scope before the rig does.
        rig.app->web_updates = nullptr;

        // Start with Windows through the page, with start in the tray kept in the command
        UiApi& api = *rig.app->api;
        EXPECT_FALSE(rig.app->autostart());
        EXPECT_EQ(api.call("set_autostart", Json::array({true})), true);
        EXPECT_TRUE(rig.app->autostart());
        EXPECT_EQ(api.call("set_start_hidden", Json::array({false})), true);
        // Switching off the start in the tray rewrites the command but must leave Start with
        // Windows on, which the next line checks.
        EXPECT_FALSE(rig.app->start_hidden());
        EXPECT_TRUE(rig.app->autostart());
        EXPECT_THROW(api.call("set_start_hidden", Json::array({"no"})), std::invalid_argument);
        // The event is queued before anything reads it and is handled once _after_start has the
        // threads running, so the result has to be waited for.
        rig.events.put("autostart");  // the tray's entry switches it off again
        rig.app->_after_start();
        EXPECT_TRUE(eventually([&] { return !rig.app->autostart(); }));
    }
}

// A main window whose file dialog answers as the test says.
class DialogWindow : public PlainWindow {
public:
    DialogWindow() : PlainWindow(1) {}
    std::vector<fs::path> open_file_dialog(const std::string& filter) override {
        // The filter is noted before the dialog can fail, so a failed call is counted too.
        filters.push_back(filter);
        if (fails) throw std::runtime_error("no portal");
        return chosen;
    }
    std::vector<fs::path> chosen;
    bool fails = false;
    std::vector<std::string> filters;
};

TEST(ShellToggles, TheDecksUpdateEventRestartsIntoTheReadyUpdate) {
    ShellRig rig({.packaged = true});
    CompanionUpdates updates(*rig.settings, UpdateOptions{.build = 200, .version = "1.2.5",
                                                          .running_exe = rig.dir.path() / "install" / EXE_NAME});
    WebUpdates web(*rig.settings, updates);
    rig.app->web_updates = &web;
    const fs::path exe = updates.updates_folder() / "300" / EXE_NAME;
    fs::create_directories(exe.parent_path());
    write_file_atomic(exe, "MZ");
    updates.update_downloaded(300, "1.2.300", exe, std::string(64, 'a'));
    rig.app->_after_start();
    rig.events.put("update");
    // the new copy started, and this one quits through its own event
    EXPECT_TRUE(eventually([&] { return rig.app->quitting.load(); }));
    // Quitting comes after the new copy was started, so by now the list of copies is complete.
    ASSERT_EQ(rig.copies.size(), 1u);
    EXPECT_EQ(rig.copies[0].second, std::vector<std::string>{"--after-update"});
    rig.app.reset();  // its threads joined while the update checker still stands
}

TEST(ShellToggles, TheChatLogChosenByHand) {
    ShellRig rig;
    LogCapture& log = rig.log;
    UiApi& api = *rig.app->api;
    EXPECT_EQ(api.call("choose_log", Json::array()), false) << "no main window";
    const auto main = std::make_shared<DialogWindow>();
    rig.app->main = main;
    main->chosen = {"/games/WoW/Logs/WoWChatLog.txt", "/games/WoW/Logs/Other.txt"};
    EXPECT_EQ(api.call("choose_log", Json::array()), true);
    EXPECT_EQ(rig.settings->get("log_path"), "/games/WoW/Logs/WoWChatLog.txt") << "the first of several";
    // An empty answer means the dialog was closed. It must not overwrite the path chosen earlier,
    // and neither may the error tested next.
    main->chosen.clear();
    EXPECT_EQ(api.call("choose_log", Json::array()), false) << "closed without a choice";
    main->fails = true;
    EXPECT_EQ(api.call("choose_log", Json::array()), false);
    EXPECT_TRUE(log.has_line("File dialog failed: no portal"));
    EXPECT_EQ(rig.settings->get("log_path"), "/games/WoW/Logs/WoWChatLog.txt") << "kept through both";
    // Three filters for four calls: the first call had no main window and never reached the
    // dialog.
    EXPECT_EQ(main->filters, (std::vector<std::string>(3, "Chat log (*.txt)")));
    EXPECT_EQ(api.call("auto_log", Json::array()), true);
    // Null, not an empty text, is what stands for finding the chat log automatically.
    EXPECT_TRUE(rig.settings->get("log_path").is_null()) << "found automatically again";
    rig.app->main.reset();
}

TEST(UiApi, QuestionCallsWithoutAQuestion) {
    ShellRig rig;
    UiApi& api = *rig.app->api;
    EXPECT_EQ(api.call("pair_state", Json::array()), nullptr);
    EXPECT_EQ(api.call("pair_answer", Json::array({true})), true) << "without a question: nothing";
    EXPECT_THROW(api.call("pair_answer", Json::array({"yes"})), std::invalid_argument);
    // no window can be made here: the question gives no answer and frees the slot
    LogCapture& log = rig.log;
    // The question needs a window and fails here. No answer is kept apart from a refusal, and
    // pair_state has to be null again afterwards, or the next question would find the slot taken.
    EXPECT_EQ(rig.app->ask_allow("Deck (127.0.0.1)", "123 456"), std::nullopt);
    EXPECT_TRUE(log.contains("Pop-up failed: "));
    EXPECT_EQ(rig.app->pair_state(), nullptr);
    EXPECT_EQ(api.call("give_rights", Json::array()), false);
    EXPECT_TRUE(log.has_line("Running from source: start it as administrator yourself."));
    // The wording is replaced in both the title and the text before the pop-up is queued.
    EXPECT_EQ(api.call("toast", Json::array({"GPU pack", "GPU pack ready."})), true);
    const auto toasts = rig.toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], (std::pair<std::string, std::string>("Graphics card pack", "Graphics card pack ready.")));
    EXPECT_EQ(rig.app->_toasts.try_get(),
              std::make_optional(std::make_tuple(std::string("Graphics card pack"),
                                                 std::string("Graphics card pack ready."), 4.0)))
        << "no pop-up thread runs here: the queue holds it";
}

}  // namespace
}  // namespace nim::test
