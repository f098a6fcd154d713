// The voice service's Deck hooks through the stand-in plugin host: the Deck's real link
// client against the PC's real link server on 127.0.0.1, a recording Desktop, pairing
// questions the test answers, scripted speech on a fed microphone.
#include "companion_core.hpp"
#include "deck_support.hpp"
#include "delivery_support.hpp"
#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "plugin_host.hpp"
#include "win_desktop.hpp"

#include <condition_variable>

#include <gtest/gtest.h>

#include <algorithm>

namespace deck_hooks_tests {
using namespace nim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;

// Runs push-to-talk turns from a fed microphone to the place the words end up, and checks that
// place: the PC's recorded inputs, the Deck's recorded key events, a local socket, the toasts or
// the log. The fixture owns both ends of the link, so one turn passes from the host's voice
// service through the link client and server to the fake desktop. The host has to be built before
// the server, because the server announces itself to the port the client listens on. The pairing
// question blocks a thread until the test answers it. Ages and timeouts of the voice service move
// with a fake clock, while work on other threads is awaited in real time.
pc_wow_record retail() {
    return pc_wow_record{4242, "133500000000000000", "Wow.exe", "_retail_", "C:/WoW/_retail_/Logs/WoWChatLog.txt", true};
}

// Answers from flags that a test flips, so the hint rules can be tried against a service that sees
// a WoW run, sees none, or throws. The flags are atomic because the voice service may ask from a
// thread other than the test's.
class FakeLearning : public VoiceLearning {
public:
    std::optional<bool> wow_running() override {
        if (fail) throw std::runtime_error("the learning database is gone");
        return wow.load();
    }
    // Counts the registrations as well as keeping the newest provider. The tests use the count to
    // see that the provider is handed over once at start and again when a preset is set.
    void set_remote_session_provider(std::function<std::optional<wow_session_record>()> p) override {
        std::lock_guard lock(mutex);
        provider = std::move(p);
        ++registered;
    }
    std::atomic<bool> wow{false};
    std::atomic<bool> fail{false};
    std::mutex mutex;
    std::function<std::optional<wow_session_record>()> provider;
    int registered = 0;
};

// The recording Desktop, which refuses one Backspace (counted from 1; 0: none) as Windows may.
class ErasingDesktop : public WindowsDesktop {
public:
    // The count goes up for a refused press too, and other keys leave it alone. With
    // refuse_backspace 3, presses 1 and 2 reach the base class and are recorded, while press 3
    // returns the refusal and leaves no input behind. 0 matches no press, because the first one
    // already counts as 1.
    input_result press_key(const named_key& name) override {
        if (name == "BACKSPACE" && ++backspaces == refuse_backspace.load())
            return input_result::refused("Windows blocked the key");
        return WindowsDesktop::press_key(name);
    }
    std::atomic<int> backspaces{0}, refuse_backspace{0};
};

// Holds everything the two ends of the link borrow: settings, desktop, clock, microphone and
// scripted model. The callbacks made here capture the fixture itself, so the host and the server
// have to be gone before the fixture is.
class DeckHooks : public ::testing::Test {
protected:
    // Points process-wide state, the config folders and the decision log, at this test's own
    // folder and clock. TearDown has to undo each of these, or the next test would inherit a
    // deleted folder and a dangling clock pointer.
    void SetUp() override {
        ::chmod(work.path().c_str(), 0755);
        set_config_folders(ConfigFolders{work.path(), work.path()});
        decisions::set_path(work / "reports" / "decisions.jsonl");
        decisions::set_clock(&clock);
        decisions::reset_session();
        for (const char* d : {"proc", "x11", "code", "plugin"}) fs::create_directories(work / d);
        // The recording only supplies sound for the microphone. The words a turn "hears" come from
        // the model's script, so the same audio serves for each line.
        speech = test::read_wav(test::fixture("party_hello_there.wav"));
        pc_settings = std::make_unique<Settings>(pc_dir.path());
        pc_settings->set("deck_link", true);
        pc_settings->set("pc_name", "Gaming PC");
        // The PC has WoW running and in front from the start, so the server has a game to announce
        // and a window to type into.
        desktop.pretend_wow(retail());
        desktop.pretend_in_front(true);
    }
    // Stops both ends and destroys them before the global state is reset, since their threads may
    // still use the clock, the desktop and the config folders. The null checks cover tests that
    // build no host or server, or that end early.
    void TearDown() override {
        if (host) host->stop();
        if (server) server->stop();
        host.reset();
        server.reset();
        decisions::reset_session();
        decisions::set_clock(nullptr);
        decisions::set_path(std::nullopt);
        set_config_folders(std::nullopt);
    }

    // Returns a fresh set of options on each call, though the microphone, model, learning service,
    // clock and keyboard behind them are shared. Two services built in one test therefore see the
    // same fakes.
    DeckVoiceOptions options() {
        DeckVoiceOptions o;
        o.voice.lazy_load = true;
        o.voice.transcription_language = "en";
        o.voice.audio = mic;
        o.voice.clock = &clock;
        o.voice.talk_speed_file = work / "talk_speed.json";
        o.voice.speech_library = std::make_shared<test::ScriptedLibrary>(model);
        o.voice.learning_factory = [this] { return learning; };
        o.companion_dir = deck_dir.path();
        // Keeps the client on the loopback address. UDP port 0 lets the system pick a free port,
        // so parallel test runs don't collide; start_server() asks the client which port it got.
        o.tune_client = [](CompanionClientOptions& c) {
            c.device_name = "Test Deck";
            c.udp_port = 0;
            c.listen_host = "127.0.0.1";
            c.broadcast_address = "127.0.0.1";
            c.app_version = "1.2.3";
            c.times = test::fast_times();
            c.times.local_wow_check = 0.0;
        };
        // Counts the scans, so a test can tell a cached answer from a new look at the processes.
        o.find_local_wow = [this] {
            ++local_scans;
            return local_wow.load();
        };
        // Nothing listens on this path until a test creates a UnixListener there. By default the
        // service therefore finds no game-stream socket.
        o.delivery.places.socket_path = socket_path();
        o.delivery.places.x11_socket_dir = work / "x11";
        o.delivery.places.proc_dir = work / "proc";
        o.delivery.places.code_dir = work / "code";
        o.delivery.places.plugin_dir = work / "plugin";
        // Hands out the fixture's keyboard, whose writes go to a recorder instead of a real input
        // device.
        o.delivery.keyboard = [this] { return &keyboard; };
        o.uid_of = [](const std::string&) { return std::optional<unsigned>(1000); };
        return o;
    }
    // The tune callback runs after the defaults are filled in, so a test can replace any part of
    // the setup, even the learning factory, before the host is built from it.
    void make_host(std::function<void(test::PluginHostSetup&)> tune = {}) {
        test::PluginHostSetup s;
        s.deck = options();
        s.privacy_pending = [this] { return privacy.load(); };
        if (tune) tune(s);
        host = std::make_unique<test::PluginHost>(std::move(s));
    }
    CompanionClient& client() { return *host->voice().companion(); }
    // The PC app, announcing itself to the Deck's listener.
    void start_server() {
        // The port reads 0 until the client's listener is bound. Without this wait the server
        // would be told to announce itself to port 0 and the client would not hear it.
        ASSERT_TRUE(eventually([&] { return client().announcement_port() != 0; }));
        CompanionServerOptions o;
        o.tcp_port = 0;
        o.udp_port = 0;
        o.bind_host = "127.0.0.1";
        o.announce_host = "127.0.0.1";
        o.announce_port = client().announcement_port();
        o.announce_interval_seconds = 0.1;
        o.wow_poll_seconds = 0.05;
        // The third argument is the pairing question. It blocks in ask() while the test goes on,
        // so it has to run on a thread other than the test's.
        server = std::make_unique<CompanionServer>(
            *pc_settings, desktop, [this](const std::string&, const std::string& code) { return ask(code); }, [] {},
            [] {}, o);
        server->start();
        // announcing WoW running on the PC
        ASSERT_TRUE(eventually([&] { return client().pc_app_nearby(); }));
    }
    // Plays the user in front of the PC. It records the code, then waits up to 10 s of real time
    // for answer_with(); with no answer it returns an empty optional. Waiting releases the mutex,
    // so asked() and answer_with() can get in meanwhile. The answer is kept, so a second question
    // in the same test would be answered at once.
    std::optional<bool> ask(const std::string& code) {
        std::unique_lock lock(ask_mutex);
        asked_code = code;
        ++asks;
        ask_cv.notify_all();
        ask_cv.wait_for(lock, 10s, [&] { return answer.has_value(); });
        return answer;
    }
    void answer_with(bool allow) {
        std::lock_guard lock(ask_mutex);
        answer = allow;
        ask_cv.notify_all();
    }
    bool asked() {
        std::lock_guard lock(ask_mutex);
        return asks > 0;
    }
    // One push-to-talk turn that hears `text`.
    void say(const std::string& text) {
        {
            // The text is queued before the press, so it is there when the turn is transcribed.
            // The inner scope gives the lock back first, since the model's script is shared with
            // the service.
            std::lock_guard lock(model->mutex);
            model->script.push_back(text);
        }
        host->press();
        mic->feed(speech);
        // Makes the key press last 1.5 s on the fake clock, however fast the test runs. Each call
        // therefore moves the time on by 1.5 s, which counts towards timers that a test measures.
        clock.advance(1.5);
        host->release();
    }
    // Pairs the way a user would: the first line raises the question and the answer allows it. The
    // line held meanwhile is then typed on the PC as three inputs, so a caller that clears or
    // compares the inputs exactly should wait for those three first.
    void pair_by_allowing() {
        say("hello there");
        ASSERT_TRUE(eventually([&] { return asked(); }));
        answer_with(true);
        ASSERT_TRUE(eventually([&] { return client().paired_pc() && client().is_active(); }));
    }
    // Titles run from oldest to newest, so back() is the toast shown last.
    std::vector<std::string> toast_titles() {
        std::vector<std::string> out;
        const Json status = host->voice().voice_toast_status();
        for (const auto& t : status["voice_toasts"]) out.push_back(t["title"]);
        return out;
    }
    std::string socket_path() const { return (work / "stream.sock").string(); }
    using Inputs = std::vector<WindowsDesktop::Input>;

    test::TempDir work, pc_dir, deck_dir;
    FakeClock clock{1800000000.0};
    std::shared_ptr<test::DeckMic> mic = std::make_shared<test::DeckMic>();
    std::shared_ptr<test::ScriptedModel> model = std::make_shared<test::ScriptedModel>();
    std::shared_ptr<FakeLearning> learning = std::make_shared<FakeLearning>();
    std::shared_ptr<test::RecordingSystem> keys = std::make_shared<test::RecordingSystem>();
    // Has to stay below keys: members are initialized in the order they are declared, and the
    // keyboard takes the recorder in its initializer.
    VirtualKeyboard keyboard{{"/dev/uinput"}, keys};
    AudioChunk speech;
    std::atomic<bool> privacy{false}, local_wow{false};
    std::atomic<int> local_scans{0};
    std::unique_ptr<Settings> pc_settings;
    // Declared above the server, which holds references to this desktop and to pc_settings.
    // Members are destroyed in reverse order, so the server goes first even if TearDown did not
    // run.
    ErasingDesktop desktop;
    std::unique_ptr<CompanionServer> server;
    std::unique_ptr<test::PluginHost> host;
    // Guards answer, asked_code and asks, which the server's thread and the test's thread share.
    std::mutex ask_mutex;
    std::condition_variable ask_cv;
    std::optional<bool> answer;
    std::string asked_code;
    int asks = 0;
    LogCapture log;
};

// ---- an automatic pairing on the first line ----

TEST_F(DeckHooks, TheFirstLineWaitsForThePairingAndReachesThePcAfterAllow) {
    make_host();
    EXPECT_EQ(learning->registered, 1);  // the client's WoW run went to the learning service
    start_server();
    say("hello there");
    EXPECT_TRUE(log.has_line("Companion: holding the message until the PC answers the pairing"));
    ASSERT_TRUE(eventually([&] { return asked(); }));
    std::string code;
    {
        std::lock_guard lock(ask_mutex);
        // Copied under the lock because the server's thread writes it in ask().
        code = asked_code;
    }
    // The Deck shows the code right after its reveal, which the PC may ask about first.
    EXPECT_TRUE(eventually([&] {
        return json_string(host->pc_page(), "companion_message").find(code) != std::string::npos;
    })) << json_string(host->pc_page(), "companion_message");
    EXPECT_GE(json_int(host->pc_page(), "companion_message_id", 0), 1);

    // A line spoken while the question is open is turned away with a toast, not queued behind the
    // first. That is why just one line, three inputs, arrives after the answer.
    say("are you there");  // while the PC still asks
    ASSERT_FALSE(toast_titles().empty()) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(toast_titles().back(), "Not sent: pairing with your PC");
    EXPECT_TRUE(log.has_line("Companion: not sent, pairing is still waiting on the PC"));

    answer_with(true);
    // Enter, the line, Enter: the PC's WoW is "_retail_", whose chat box closes itself
    ASSERT_TRUE(eventually([&] { return desktop.inputs().size() >= 3; }));
    const Inputs typed = desktop.inputs();
    // The spoken "hello there" gets the say prefix and a capital letter on its way to the chat
    // box.
    EXPECT_EQ(typed, (Inputs{{"key", "ENTER"}, {"type", "/s Hello there"}, {"key", "ENTER"}}));

    const Json page = host->pc_page();
    EXPECT_TRUE(page["companion_paired"]);
    EXPECT_EQ(page["companion_pc_name"], "Gaming PC");
    EXPECT_EQ(page["wow_location"], "pc");
    host->voice().set_preset(test::wow_preset());
    EXPECT_EQ(learning->registered, 2);  // again after each preset
}

TEST_F(DeckHooks, ADeclineDropsTheHeldLine) {
    make_host();
    start_server();
    say("hello there");
    ASSERT_TRUE(eventually([&] { return asked(); }));
    // One line was held, so the log counts one dropped message. Waiting for that entry means the
    // decline has been handled before the inputs are checked for being empty.
    answer_with(false);
    ASSERT_TRUE(eventually([&] { return log.has_line("Companion: dropped 1 held message(s)"); }));
    EXPECT_FALSE(client().paired_pc());
    EXPECT_TRUE(desktop.inputs().empty());
}

TEST_F(DeckHooks, AnAllowAfter140SecondsPairsButDropsTheLine) {
    make_host();
    start_server();
    say("hello there");
    ASSERT_TRUE(eventually([&] { return asked(); }));
    // Ages the held line without using up the 10 s in ask(), which run on real time. The question
    // is still open and the Allow still pairs, but the line is by now too old to be typed.
    clock.advance(140.0);
    answer_with(true);
    ASSERT_TRUE(eventually([&] { return log.has_line("Companion: dropped 1 held message(s)"); }));
    EXPECT_TRUE(client().paired_pc());
    // A line that went out by mistake would arrive on another thread, so it gets a moment to show
    // up before the test concludes that there is none.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(desktop.inputs().empty());
}

TEST_F(DeckHooks, WithTheGameStreamSocketTheLineGoesOutFirstThenThePairing) {
    // The listener has to exist before the turn, so that the service finds a place on the Deck to
    // deliver to.
    test::UnixListener listener(socket_path());
    make_host();
    start_server();
    say("hello there");
    // the listener keeps a connection's bytes once the sender has closed it
    ASSERT_TRUE(eventually([&] { return !listener.messages().empty(); }));
    // Leaves out the first letter, so the check holds whether or not the line was capitalized.
    EXPECT_NE(listener.messages()[0].find("ello there"), std::string::npos) << ::testing::PrintToString(listener.messages());
    // Checked as soon as the line has arrived: here the pairing must not have held the line back,
    // unlike in the tests without a socket.
    EXPECT_FALSE(asked());
    ASSERT_TRUE(eventually([&] { return asked(); }));  // the pairing follows
    answer_with(true);
    ASSERT_TRUE(eventually([&] { return client().paired_pc().has_value(); }));
    EXPECT_TRUE(desktop.inputs().empty());  // nothing was held for the PC
}

// ---- a retried line ----

// A "type player name" line said again in time is erased in the PC's WoW first, one link
// Backspace per character; a refusal stops the erase there and the new line goes all the same.
TEST_F(DeckHooks, ARetriedNameIsErasedOnThePcWithLinkBackspaces) {
    make_host();
    start_server();
    pair_by_allowing();
    // Waits until the line from the pairing is typed in full; otherwise its late inputs could land
    // after clear_inputs() and spoil the comparison below.
    ASSERT_TRUE(eventually([&] { return desktop.inputs().size() == 3; }));  // the held line
    for (const int refuse : {0, 3}) {
        SCOPED_TRACE(refuse);
        desktop.clear_inputs();
        // The count runs on across presses, so it starts again at 0 for each pass and
        // refuse_backspace means the third press of this pass.
        desktop.backspaces = 0;
        desktop.refuse_backspace = refuse;
        clock.advance(30.0);  // past the retry timer: the first of the two is no retry
        say("type player name Thrall");
        // Captures the second line only, since that is the turn that erases and may warn.
        testing::internal::CaptureStderr();
        say("type player name Thrall");
        const std::string warnings = testing::internal::GetCapturedStderr();
        Inputs expected = {{"type", "Thrall"}};
        // "Thrall" has 6 letters, so an undisturbed erase records 6 presses. When press 3 is
        // refused, 3 - 1 = 2 are recorded, and the new text follows directly after them.
        const int erased = refuse ? refuse - 1 : 6;
        for (int i = 0; i < erased; ++i) expected.push_back({"key", "BACKSPACE"});
        expected.push_back({"type", "Thrall"});
        EXPECT_EQ(desktop.inputs(), expected);
        const bool stopped =
            warnings.find("Erase before retry stopped: Windows companion: Windows blocked the key") != std::string::npos;
        EXPECT_EQ(stopped, refuse != 0) << warnings;
        // This log line reports a finished erase, so it must be missing when the refusal cut the
        // erase short.
        EXPECT_EQ(log.has_line("Erased the last try before typing again (6 characters)"), refuse == 0);
        log.clear();
    }
    EXPECT_TRUE(keys->key_writes().empty());  // nothing on the Deck's own keyboard
}

TEST_F(DeckHooks, WithoutThePcTheEraseIsOneSequenceOnTheDecksKeyboard) {
    // No server is started in this test, so the text goes to the local socket while the Backspaces
    // go to the Deck's virtual keyboard.
    test::UnixListener listener(socket_path());
    make_host();
    say("type player name Thrall");
    say("type player name Thrall");
    ASSERT_TRUE(eventually([&] { return listener.messages().size() == 2; }));
    EXPECT_EQ(listener.messages(), (std::vector<std::string>{"Thrall", "Thrall"}));
    key_events taps;
    // Each tap is a press (1) followed by a release (0), so six letters make twelve key events,
    // compared as one unbroken run.
    for (int i = 0; i < 6; ++i) taps.insert(taps.end(), {{KEY_BACKSPACE_CODE, 1}, {KEY_BACKSPACE_CODE, 0}});
    EXPECT_EQ(keys->key_writes(), taps);
    EXPECT_TRUE(log.has_line("Erased the last try before typing again (6 characters)"));
    EXPECT_TRUE(desktop.inputs().empty());
}

// ---- hints and blocks ----

TEST_F(DeckHooks, WithTheSwitchOffEveryPressShowsPcAppFound) {
    make_host();
    // Switched off before the PC announces itself, so the client notices the PC app but the lines
    // start no pairing.
    EXPECT_TRUE(host->switch_pc(false));
    start_server();
    say("hello there");
    say("hello again");
    const auto titles = toast_titles();
    // Counts the title over both presses, which shows that this hint is not held back after its
    // first showing.
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "PC app found"), 2);
    EXPECT_FALSE(asked());
    EXPECT_FALSE(host->pc_page()["companion_pc_hint"]);
}

TEST_F(DeckHooks, OnlyTypeIntoWowWithThePcAppClosedTypesNothing) {
    make_host([](test::PluginHostSetup& s) { s.wow_only = true; });
    start_server();
    pair_by_allowing();
    ASSERT_TRUE(eventually([&] { return desktop.inputs().size() == 3; }));
    server->stop();
    // Until the client has noticed the lost connection, the next line could still be treated as
    // one for the PC.
    ASSERT_TRUE(eventually([&] { return !client().connected(); }));
    desktop.clear_inputs();
    // A baseline for the check at the end: the refused line must not fall back to the Deck's own
    // keyboard.
    const std::size_t key_writes = keys->key_writes().size();
    say("hello there");
    EXPECT_TRUE(log.has_line("Only type into WoW: not sent, PC app not connected"));
    ASSERT_FALSE(toast_titles().empty());
    EXPECT_EQ(toast_titles().back(), "PC app not connected");
    EXPECT_TRUE(desktop.inputs().empty());
    EXPECT_EQ(keys->key_writes().size(), key_writes);
}

TEST_F(DeckHooks, ASettingsChangeOnThePcReachesTheDeckAfterALateSync) {
    make_host();
    start_server();
    std::atomic<bool> pc_value{false};
    SyncBindings pc_side;
    pc_side.getters["emote_words_on"] = [&] { return std::optional<Json>(pc_value.load()); };
    auto pc_sync = std::make_shared<SettingsSync>(pc_dir / "sync", pc_side);
    server->set_settings_sync(pc_sync);
    pair_by_allowing();
    // -1 means that the setter has not run yet, which keeps "no sync" apart from a synced false
    // (0) or true (1).
    std::atomic<int> emote_on{-1};
    SyncBindings deck_side;
    // The Deck reports no value of its own for this setting, so the value that arrives can only
    // have come from the PC.
    deck_side.getters["emote_words_on"] = [] { return std::optional<Json>(); };
    deck_side.setters["emote_words_on"] = [&](const Json& v, double) {
        emote_on = v.get<bool>() ? 1 : 0;
        return true;
    };
    // the host builds its sync only now, with the client already running
    host->late_settings_sync(std::make_shared<SettingsSync>(deck_dir / "sync", deck_side));
    // Set before changed(), which passes just the setting's name; the value itself is read through
    // the getter.
    pc_value = true;
    pc_sync->changed({"emote_words_on"});
    EXPECT_TRUE(eventually([&] { return emote_on.load() == 1; }));
}

// The panel's page and the hint rules, without a PC in reach.
TEST_F(DeckHooks, PanelStatusKeysAndHintRules) {
    make_host();
    const Json page = host->pc_page();
    // Collects the keys in page order, so the comparison fails on a moved key as well as on a
    // missing or added one.
    std::vector<std::string> keys_in_order;
    for (const auto& [k, v] : page.items()) keys_in_order.push_back(k);
    EXPECT_EQ(keys_in_order,
              (std::vector<std::string>{"companion_paired", "companion_enabled", "companion_pc_wow", "companion_pc_hint",
                                        "companion_pc_name", "companion_connected", "companion_pc_version",
                                        "companion_pc_build", "companion_newest_version", "companion_newest_build",
                                        "companion_message_id", "companion_message", "wow_location"}));
    EXPECT_EQ(page["companion_enabled"], true);
    EXPECT_EQ(page["companion_pc_build"], 0);
    EXPECT_EQ(host->update_pc(), "not_connected");

    // One case of the hint rules: arrange changes a single condition from the reset state that the
    // loop sets up, and toast tells whether a hint must follow.
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> toast;  // the body of the one toast, none: no toast
    };
    // Lives outside the rows so that one row can open the socket and the next pass can close it
    // again.
    std::unique_ptr<test::UnixListener> listener;
    const std::vector<Row> rows = {
        {"no WoW anywhere", [] {}, "Playing on a PC? Set up ⚙ → PC"},
        {"only type into WoW", [&] { host->voice().wow_only = true; }, "Start WoW, or play it on your PC with the Nimbrel PC app."},
        {"WoW on the Deck", [&] { local_wow = true; }, std::nullopt},
        {"the game-stream socket", [&] { listener = std::make_unique<test::UnixListener>(socket_path()); }, std::nullopt},
        {"learning sees a WoW run", [&] { learning->wow = true; }, std::nullopt},
        {"learning fails", [&] { learning->fail = true; }, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Undoes what the previous row arranged, so that each row differs from the default in its
        // own condition alone.
        host->voice().wow_only = false;
        local_wow = false;
        learning->wow = false;
        learning->fail = false;
        listener.reset();
        // Closing a Unix socket does not by itself remove its file, and a leftover path should not
        // count as a game stream in a later row.
        fs::remove(socket_path());
        host->pc_page_seen();
        // Moves past the spacing between two hint toasts, so that a missing toast comes from the
        // row's condition and not from the toast of the row before.
        clock.advance(PC_HINT_TOAST_SECONDS);
        // the seen flag holds for the run: the table checks the hint on a fresh flag
        host->voice().pc_hint_seen();
        row.arrange();
        // The id goes up by one with a new toast, so an unchanged id proves that none was shown
        // even though older toasts are still listed.
        const long long before = host->voice().voice_toast_status()["voice_toast_id"];
        host->voice()._maybe_hint_pc_app(client());
        const Json t = host->voice().voice_toast_status();
        if (row.toast) {
            EXPECT_EQ(t["voice_toast_id"], before + 1);
            EXPECT_EQ(t["voice_toast_title"], "WoW isn't running");
            EXPECT_EQ(t["voice_toast_body"], *row.toast);
            EXPECT_TRUE(t["voice_toast_critical"]);
            host->voice()._maybe_hint_pc_app(client());  // at most one per 600 s
            EXPECT_EQ(host->voice().voice_toast_status()["voice_toast_id"], before + 1);
        } else {
            EXPECT_EQ(t["voice_toast_id"], before);
        }
    }
}

TEST_F(DeckHooks, TheHintStaysUntilThePageWasSeen) {
    make_host();
    host->voice()._maybe_hint_pc_app(client());
    EXPECT_TRUE(host->pc_page()["companion_pc_hint"]);
    // The toast's spacing has run out here, yet the flag on the page stays: time does not clear
    // it, only pc_page_seen() does.
    clock.advance(PC_HINT_TOAST_SECONDS);
    host->voice()._maybe_hint_pc_app(client());
    EXPECT_TRUE(host->pc_page()["companion_pc_hint"]);
    host->pc_page_seen();
    EXPECT_FALSE(host->pc_page()["companion_pc_hint"]);
    host->voice()._maybe_hint_pc_app(client());
    EXPECT_FALSE(host->pc_page()["companion_pc_hint"]);  // not again in this run
}

TEST_F(DeckHooks, TheSilentMicrophoneNoticeGivesWayToAFreshHint) {
    make_host();
    auto& voice = host->voice();
    // A single silent press shows nothing yet. The second one would bring the microphone notice,
    // but the WoW hint comes up in its place.
    voice._maybe_mic_silent_toast(0.0, 1.0);
    voice._maybe_mic_silent_toast(0.0, 1.0);  // the second silent press in a row
    EXPECT_EQ(toast_titles(), std::vector<std::string>{"WoW isn't running"});
    // 3 s is past the 2 s in which a fresh hint wins, and far short of the 600 s until the next
    // hint, so the microphone notice gets its turn.
    clock.advance(3.0);
    voice._maybe_mic_silent_toast(0.0, 1.0);
    voice._maybe_mic_silent_toast(0.0, 1.0);  // the hint is older than 2 s and not due again
    EXPECT_EQ(toast_titles(), (std::vector<std::string>{"WoW isn't running", "No sound picked up"}));
}

// ---- without a client ----

TEST_F(DeckHooks, WithoutAClientTheHooksAnswerTheirDefaults) {
    DeckVoiceOptions o = options();
    o.voice.preset = nullptr;  // no game preset: no client
    // Built directly instead of through the host, so TearDown does not know about it and the test
    // has to shut it down itself.
    DeckVoiceChat voice(std::move(o));
    voice.init();
    EXPECT_EQ(voice.companion(), nullptr);
    EXPECT_FALSE(voice.set_companion_enabled(true));
    EXPECT_EQ(voice.update_companion_pc(), "unavailable");
    EXPECT_FALSE(voice._unpair_companion());
    EXPECT_EQ(voice.companion_message(), "Windows companion is not available");
    // There is nothing to check afterwards: the call just has to return when there is no client.
    voice._start_companion_pairing();

    // wow_location scans the processes at most once per 5 s
    local_wow = true;
    // Starts the count here, so that scans made during init() don't matter.
    local_scans = 0;
    EXPECT_EQ(voice.wow_location(), "deck");
    local_wow = false;
    EXPECT_EQ(voice.wow_location(), "deck");
    // At 4.9 s the answer is still the remembered "deck", although WoW has been gone for a while.
    // Another 0.1 s makes it 5.0 s, which is enough for a second scan, and the result becomes
    // empty.
    clock.advance(4.9);
    EXPECT_EQ(voice.wow_location(), "deck");
    EXPECT_EQ(local_scans, 1);
    clock.advance(0.1);
    EXPECT_EQ(voice.wow_location(), "");
    EXPECT_EQ(local_scans, 2);
    EXPECT_EQ(voice.companion_status()["companion_paired"], false);
    voice.shutdown();
}

TEST_F(DeckHooks, FailingTestsAndAnUnavailableClientNeverReachTheTurn) {
    DeckVoiceOptions o = options();
    o.voice.preset = test::wow_preset();
    // Stands for a process scan that fails outright. The location then reads as unknown, an empty
    // string, and the "only type into WoW" rule lets the line through.
    o.find_local_wow = []() -> bool { throw std::runtime_error("no /proc"); };
    o.companion_unavailable = "no link client on this system";
    DeckVoiceChat voice(std::move(o));
    voice.wow_only = true;
    voice.init();
    EXPECT_TRUE(log.has_line("Windows companion unavailable: no link client on this system"));
    EXPECT_EQ(voice.wow_location(), "");
    EXPECT_FALSE(voice._wow_only_blocks());  // a failing WoW test does not block
    voice.shutdown();

    DeckVoiceOptions bad = options();
    bad.voice.preset = test::wow_preset();
    // Throws while the client is being set up. init() has to log it and carry on with no client,
    // so that voice chat still works without the link.
    bad.tune_client = [](CompanionClientOptions&) { throw std::runtime_error("no network here"); };
    DeckVoiceChat broken(std::move(bad));
    broken.init();
    EXPECT_TRUE(log.has_line("Windows companion disabled: no network here"));
    EXPECT_EQ(broken.companion(), nullptr);
    broken.shutdown();
}

// ---- the real learning service behind the Deck's hooks ----

TEST_F(DeckHooks, TheRealLearningServiceFollowsThePcsWowAndCorrectsTheNextLine) {
    {
        // The inner scope closes this database before the learning service opens the same file in
        // the settings folder.
        SocialContextDB db(work / "social_context.sqlite3");
        db.db->run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, target_key, "
                   "target_text, confidence, status) VALUES ('intent:gilled', 'intent', 'gilled', 'gilled', 'guild', "
                   "'guild', 0.95, 'active')");
    }
    make_host([this](test::PluginHostSetup& s) {
        s.deck.voice.learning_factory = deck_learning_factory([this](SocialContextOptions& o) {
            o.clock = &clock;
            // An empty process folder, and below it a root and a home that don't exist: the WoW
            // run on the PC is then the only one the service can find.
            o.proc_root = work / "proc";
            o.root = work / "no-root";
            o.home = work / "no-home";
            o.chat_log_allowed_provider = [] { return true; };
        });
    });
    start_server();
    pair_by_allowing();
    // The hooks see just the VoiceLearning interface; the cast reaches the manager behind it,
    // whose session tells whether the PC's run was picked up.
    auto* deck_learning = dynamic_cast<DeckLearning*>(host->voice().learning().get());
    ASSERT_NE(deck_learning, nullptr);
    clock.advance(11.0);  // the worker's next poll finds the PC's WoW through the link client
    ASSERT_TRUE(eventually([&] { return deck_learning->manager().session_uuid().has_value(); }));
    EXPECT_EQ(host->voice().learning()->wow_running(), std::optional<bool>(true));
    desktop.clear_inputs();
    say("gilled pull now");
    // the corrected line is typed (a key of an earlier step may still arrive first on a busy machine)
    EXPECT_TRUE(eventually([&] {
        const auto inputs = desktop.inputs();
        return std::find(inputs.begin(), inputs.end(), WindowsDesktop::Input{"type", "/g Pull now"}) != inputs.end();
    })) << desktop.inputs().size();
    // The path depends on the session's id, so it can be formed only after the wait above has seen
    // a session.
    const fs::path journal = journal_path_for(work.path(), *deck_learning->manager().session_uuid());
    EXPECT_TRUE(eventually([&] {
        const auto text = read_file(journal);
        // The journal keeps the words as heard, "gilled pull now", even though the corrected line
        // was typed. The file may not exist at first, hence the check on text.
        return text && text->find("gilled pull now") != std::string::npos;
    }));
}

}  // namespace deck_hooks_tests
