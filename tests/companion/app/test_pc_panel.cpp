// Choosing combinations, over the real settings file, the real link server on 127.0.0.1 and
// the PC voice owner's real push-to-talk watch thread, with the controller stand-in holding
// buttons and a test clock under the recorder. The side panel itself is in
// test_pc_panel_display_linux.cpp.
#include "loopback_server.hpp"
#include "pc_ui.hpp"

#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_privacy.hpp"
#include "pc_engine_rig.hpp"
#include "test_support.hpp"
#include "win_input.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace nim::test {
namespace {

// Serves as both the foreground process and the program's own, so the voice owner sees itself in
// front throughout.
constexpr long long OWN_PID = 4242;

// Both helpers go through Combo's own to_json, so settings and expected values have exactly the
// form the program stores.
Json pad_json(PadBits bits) { return Combo({}, bits).to_json(); }
Json keys_json(KeySet keys) { return Combo(std::move(keys)).to_json(); }

// Reads the file on disk rather than asking Settings, so a match proves the save got that far. A
// missing file, text that doesn't parse and a missing key all come back as null.
Json stored(const fs::path& folder, const std::string& key) {
    std::ifstream in(folder / SETTINGS_FILE);
    const Json doc = Json::parse(in, nullptr, false);
    // The contains check has to come first: indexing a const document with a key it lacks is
    // undefined.
    return doc.is_object() && doc.contains(key) ? doc[key] : Json();
}

// The shell with the PC voice owner's watch thread, no windows.
struct ChoiceRig {
    // The order matters: the settings file and folders must exist before Settings is built, and
    // server, voice and app each take references to what was built before them.
    explicit ChoiceRig(Json settings_doc = Json::object()) {
        fs::create_directories(dir / "pc");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before Settings is built.
        std::ofstream(dir / "pc" / SETTINGS_FILE) << settings_doc.dump();
        set_config_folders(ConfigFolders{dir.path(), dir.path()});
        decisions::set_path(dir / "reports" / "decisions.jsonl");
        (void)privacy::save_answers(true, privacy::AGE_16_OR_OLDER);
        settings = std::make_unique<Settings>(dir.path() / "pc");
        CompanionServerOptions o = loopback_server_options();
        server = std::make_unique<CompanionServer>(
            *settings, desktop, [](const std::string&, const std::string&) { return std::optional<bool>(false); },
            [] {}, [] {}, o);
        PCVoiceOptions v;
        v.microphones = std::make_shared<Microphones>(std::make_shared<FakeMic>(),
                                                      [] { return std::vector<CaptureEndpoint>{}; });
        v.speech_library = std::make_shared<ScriptedLibrary>(std::make_shared<ScriptedModel>());
        v.platform.foreground_pid = [] { return std::optional<long long>(OWN_PID); };
        v.platform.own_pid = OWN_PID;
        // counted before the read, so a count past a change means a read that saw it
        v.platform.gamepad_state = [this] {
            ++pad_reads;
            return gamepad_state();
        };
        v.clock = &clock;  // the watch thread runs on its own; the recorder's time is the test's
        voice = std::make_unique<PCVoice>(*settings, *server, [](const std::string&, const std::string&) {}, v);
        app = std::make_unique<UiApp>(*settings, *server, *voice, events, false, false, nullptr, std::nullopt,
                                      UiAppOptions{.monotonic = [this] { return clock.monotonic(); },
                                                   .bios = BiosFields{},
                                                   .detect_pc = [] { return PcInfo{}; }});
    }
    // Takes things down in reverse: the app refers to the voice, and the voice to the server and
    // clock. The process-wide paths are put back last, so the next test starts without this one's
    // folders.
    ~ChoiceRig() {
        pretend_valve_pad_bits(0);
        app.reset();
        voice.reset();
        server->stop();
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }
    // Goes in by method name with JSON arguments, so a test covers argument checking as well as
    // the method behind it.
    Json call(const std::string& method, Json args = Json::array()) { return app->api->call(method, args); }
    // Presses buttons on the stand-in until the watch thread has read them, then lets go the
    // same way: however late that thread runs, it sees both.
    void press(PadBits bits) {
        pretend_valve_pad_bits(bits);
        read_once_more();
        pretend_valve_pad_bits(0);
        read_once_more();
    }
    void read_once_more() {
        // Taken after the caller has changed the bits, so a read counted before the change can't
        // end the wait. If the count stands at 7 here, it takes an 8 to go on.
        const long long at = pad_reads.load();
        EXPECT_TRUE(eventually([&] { return pad_reads.load() > at; }, 30)) << "the watch thread never read";
    }
    // Returns the last state polled even when the wait runs out, so the caller's own check then
    // fails and shows that state.
    Json phase_once_done() {
        Json state;
        (void)eventually([&] {
            state = app->_capture_state();
            // A null state means no capture is open. The is_object test comes first because
            // indexing a null with a key would turn it into an object.
            return state.is_object() && state["phase"] != "listening";
        }, 30);
        return state;
    }

    // Atomic because the watch thread adds to it while the test thread reads it.
    std::atomic<long long> pad_reads{0};
    // Members are built in the order declared, so the folder must stay above models_home, which
    // takes its path.
    TempDir dir;
    ScopedEnv no_display{"DISPLAY", nullptr};
    ScopedEnv models_home{"NIMBREL_MODELS_HOME", dir.path().string()};
    FakeClock clock;
    PcDesktop desktop;
    EventQueue events;
    // Pointers, so the constructor body can build them after the files are written. Clock, desktop
    // and events are declared above them and so outlive them.
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<PCVoice> voice;
    std::unique_ptr<UiApp> app;
};

TEST(ChoosingCombos, PushToTalkRecordedThroughTheWatchThread) {
    // There is no ptt_pad here, so a null read later means nothing was saved. The panel already
    // has LB+RB, which makes that press a clash.
    ChoiceRig rig({{"voice_enabled", false},
                   {"ptt_keys", keys_json({17, 70})},
                   {"panel_pad", pad_json(PAD_LB | PAD_RB)}});
    // Needed before any press, which waits for the watch thread to read the controller.
    rig.voice->start();
    EXPECT_TRUE(rig.app->_capture_state().is_null());

    // the panel's own buttons: recorded, but refused
    ASSERT_TRUE(rig.call("capture", {"ptt", "controller"}).get<bool>());
    EXPECT_TRUE(rig.voice->editing);
    EXPECT_EQ(rig.app->_capture_state()["phase"], "listening");
    EXPECT_TRUE(rig.app->_controller_capture_waits()) << "the controller belongs to the recording";
    rig.press(PAD_LB | PAD_RB);
    Json state = rig.phase_once_done();
    // The phase "got" only says that a combination arrived. Whether it may be used is told by
    // "problem", which is what makes the save below fail.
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
    // Real time passes but the test clock stands still, so the watch thread can run without
    // bringing the recording any nearer its limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.app->_capture_state()["phase"], "listening");
    // Just past the 15 s limit, so the result doesn't hang on how an exact 15 compares.
    rig.clock.advance(15.1);
    state = rig.phase_once_done();
    EXPECT_EQ(state["phase"], "nothing");
    EXPECT_EQ(state["text"], "");
    EXPECT_EQ(rig.call("capture_save"), Json({{"ok", false}}));
    // Running out of time doesn't close the capture: the state stays at "nothing" until it is
    // cancelled.
    EXPECT_TRUE(rig.call("capture_cancel").get<bool>());
    EXPECT_TRUE(rig.app->_capture_state().is_null());

    // a key capture leaves the controller to the page; Record a button takes a key
    ASSERT_TRUE(rig.app->capture_start("panel", UiApp::CONTROLLER_KEY));
    EXPECT_FALSE(rig.app->_controller_capture_waits());
    {
        // The watch thread uses the recorder too, so it is looked at under the voice's lock. The
        // block ends before capture_cancel, so the lock isn't held during that call.
        std::lock_guard lock(rig.voice->lock());
        ASSERT_TRUE(rig.voice->recorder);
        // The recorder only knows that it wants a key. That the key is meant for the panel's
        // controller part isn't visible in its kind.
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

// Each row asks about one combination against the same four settings, without saving, so rows can
// be added or moved freely.
TEST(ChoosingCombos, ProblemsFirstMatchWins) {
    ChoiceRig rig({{"ptt_keys", keys_json({17, 70})},          // Ctrl+F
                   {"ptt_pad", pad_json(PAD_A | PAD_X)},
                   {"panel_keys", keys_json({120})},           // F9
                   {"panel_pad", keys_json({124})}});          // F13, sent by the controller's software
    // The combination is judged as if just recorded for this target and kind.
    struct Row {
        const char* target;
        const char* kind;
        Combo combo;
        const char* problem;  // "" for none
    };
    // The three texts tell who holds the combination: the side panel, push-to-talk, or the same
    // target's keyboard part.
    const char* OPENS = "That opens the side panel. Pick something else.";
    const char* PTT = "That's your push-to-talk. Pick something else.";
    const char* ALREADY = "That's already your keyboard key here. Pick something else.";
    // The same keys get different answers by target: Ctrl+F is ALREADY for push-to-talk's
    // controller key but PTT for the panel's keyboard. LB+RB passes here because this panel's
    // controller part is F13. Ctrl+G (17, 71) passes because nobody holds it.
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

// Works through the page's calls on one rig, and later steps build on what earlier ones saved, so
// their order matters.
TEST(ChoosingCombos, GridClearingHoldAndChangeGrids) {
    ChoiceRig rig({{"ptt_keys", keys_json({17, 70})}, {"panel_pad", pad_json(PAD_LB | PAD_RB)}});
    LogCapture log;
    // bits a page may send that fit no rule
    const Json bad[] = {"768", 1.5, -1, 0, 1e30, Json(UINT64_MAX), true, nullptr, Json::array({768})};
    for (const Json& bits : bad)
        EXPECT_EQ(rig.call("set_pad_combo", {"panel", bits}),
                  (Json{{"ok", false}, {"error", "Tick at least one button."}}))
            << bits.dump();
    // An unknown target gets this same error even with two buttons ticked (256 + 512).
    EXPECT_EQ(rig.call("set_pad_combo", {"deck", 768})["error"], "Tick at least one button.");
    // Bits 24 and 25 together. Bit 24 alone is accepted further down and becomes F13.
    EXPECT_EQ(rig.call("set_pad_combo", {"ptt", 16777216 | 33554432})["error"],
              "F13 to F16 work on their own. Tick just one.");
    // Six bits, one over the limit.
    EXPECT_EQ(rig.call("set_pad_combo", {"ptt", 1 | 2 | 4 | 8 | 256 | 512})["error"], "Use at most 5 buttons.");
    EXPECT_EQ(rig.call("set_pad_combo", {"ptt", PAD_LB | PAD_RB})["error"],
              "That opens the side panel. Pick something else.");
    EXPECT_EQ(stored(rig.dir / "pc", "ptt_pad"), Json()) << "nothing refused is saved";

    // saved as the target's controller part; the panel's opener is rebuilt at once
    EXPECT_EQ(rig.call("set_pad_combo", {"panel", 16777216}), Json({{"ok", true}}));
    // F13 is a key, so the ticked bit is stored as key 124 with no pad bits, though it sits in the
    // controller part.
    EXPECT_EQ(stored(rig.dir / "pc", "panel_pad"), keys_json({124}));
    // The opener is replaced on a change, so it is loaded afresh for each check.
    EXPECT_EQ(rig.app->_opener.load()->controller(), Combo({124}));
    EXPECT_EQ(rig.app->_panel_texts(), (Json{{"keyboard", ""}, {"controller", "F13"}}));
    // A whole number sent as a double is accepted, unlike the 1.5 above.
    EXPECT_EQ(rig.call("set_pad_combo", {"ptt", static_cast<double>(PAD_A | PAD_B)}), Json({{"ok", true}}));
    EXPECT_EQ(rig.voice->controller_combo(), Combo({}, PAD_A | PAD_B));

    // push-to-talk keeps one part; the panel's parts always clear
    EXPECT_EQ(rig.call("clear_combo", {"ptt", "controller"}), Json({{"ok", true}}));
    const Json keep{{"ok", false}, {"error", "Keep one. Push-to-talk needs a key or buttons."}};
    // The controller part went one step earlier, so Ctrl+F is the only part left and has to stay.
    EXPECT_EQ(rig.call("clear_combo", {"ptt", "keyboard"}), keep);
    EXPECT_EQ(rig.voice->keyboard_combo(), Combo({17, 70}));
    EXPECT_EQ(rig.call("clear_combo", {"panel", "controller"}), Json({{"ok", true}}));
    // A cleared part is written as an empty combination, not removed from the file.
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
    // The parts are named "keyboard" and "controller"; "pad" is neither.
    EXPECT_EQ(rig.call("set_panel_hold", {"pad", true}), Json({{"ok", false}}));

    // a Change… grid pauses push-to-talk while it is open; only changes are logged
    EXPECT_TRUE(rig.call("editing", {"main", true}).get<bool>());
    // Opening the same grid twice counts as once: the single close below ends editing, and only
    // one line is logged.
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
    // An argument of the wrong type throws instead of returning false.
    EXPECT_THROW(rig.call("editing", {"main", "yes"}), std::invalid_argument);
}

TEST(ChoosingCombos, DamagedPanelSettingsOpenNothing) {
    // Each value has the wrong type somewhere. The pad number 3 is well formed, but the bad keys
    // beside it make the whole part count as empty.
    ChoiceRig rig({{"panel_keys", "F9"},
                   {"panel_pad", {{"keys", "x"}, {"pad", 3}}},
                   {"panel_keys_hold", "yes"},
                   {"panel_pad_hold", 1}});
    const auto opener = rig.app->_opener.load();
    // Damaged settings still give an opener, an empty one rather than null.
    ASSERT_TRUE(opener);
    EXPECT_TRUE(opener->empty());
    EXPECT_FALSE(opener->hold().at("keyboard"));
    EXPECT_FALSE(opener->hold().at("controller"));
    EXPECT_EQ(rig.app->_panel_texts(), (Json{{"keyboard", ""}, {"controller", ""}}));
    // a controller part that is a key must pass the keyboard rules
    rig.settings->set("panel_pad", keys_json({17}));
    // Writing to Settings directly skips the page's checks and the rebuild that follows them, so
    // it is called here. Key 17 is Ctrl alone, which the keyboard rules refuse.
    rig.app->_rebuild_opener();
    EXPECT_TRUE(rig.app->_opener.load()->empty());
    // no panel window: opening does nothing and closing neither
    rig.app->toggle_panel(true);
    EXPECT_FALSE(rig.app->_panel_open);
    rig.app->close_panel();
}

}  // namespace
}  // namespace nim::test
