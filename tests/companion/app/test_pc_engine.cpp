// The PC engine's ends of the voice service: the spoken line typed into WoW through the
// real link server, the refusals, keys, toasts, the learning session and the microphone.
#include "pc_engine_rig.hpp"

#include "nim_log.hpp"

#include <deque>

namespace nim {
namespace {

using test::EngineRig;
using test::eventually;
using test::RecordingLogger;
using Input = WindowsDesktop::Input;

// Runs the PC engine in a rig whose desktop records key presses and typed text instead of sending
// them. A spoken turn, or a direct call to one of the engine's methods, goes through the link
// server's checks to that desktop, and the tests compare the recorded inputs, log lines and
// popups. The rig can place WoW in front, behind another window or nowhere, which decides between
// typing and refusal. Later tests swap the engine's server or its notification and microphone
// callbacks through the options, to see how often they are asked and what happens when they throw.
TEST(PCVoiceChat, RoadTypesTheSpokenLineThroughTheLinkServer) {
    EngineRig rig;
    test::install_model(rig.models(), "base.en");
    rig.wow_runs(true);
    EXPECT_EQ(rig.engine->wow_location(), "pc");
    // "party" becomes the /p prefix and the rest gets a capital. The line is framed by two ENTER
    // keys, one to open the chat box and one to send.
    rig.turn("party hello there");
    EXPECT_EQ(rig.desktop.inputs(),
              (std::vector<Input>{{"key", "ENTER"}, {"type", "/p Hello there"}, {"key", "ENTER"}}));
    EXPECT_EQ(rig.engine->pc_model_in_use(), "base.en");

    rig.desktop.clear_inputs();
    // A spoken key action is pressed as it is, with no ENTER around it and no text.
    rig.turn("control z");
    EXPECT_EQ(rig.desktop.inputs(), (std::vector<Input>{{"key", "CTRL+Z"}}));
}

TEST(PCVoiceChat, RoadRefusalsTypeNothing) {
    EngineRig rig;
    test::install_model(rig.models(), "base.en");
    {
        // A capture for each turn, so that a line logged by one refusal can't satisfy the check
        // for the other.
        LogCapture log;
        rig.turn("party hello");
        EXPECT_TRUE(log.has_line("Not sent: WoW isn't running"));
        EXPECT_EQ(rig.engine->wow_location(), "");
    }
    // WoW now runs but isn't in front, which gives a different reason from not running at all.
    rig.wow_runs(false);
    {
        LogCapture log;
        rig.turn("party hello");
        EXPECT_TRUE(log.has_line("Not sent: WoW isn't the active window"));
    }
    // One popup for each refused turn, in order.
    EXPECT_EQ(rig.popups(), (std::vector<std::pair<std::string, std::string>>{
                                {"WoW isn't running", "Start WoW first."},
                                {"Not sent", "Click into WoW first, then use push-to-talk."}}));

    // WoW loses the foreground between the engine's look and the server's
    rig.desktop.pretend_in_front(true);
    // One look answers that WoW is in front and the next that it isn't. The engine's own check
    // uses up the first, so the refusal has to come from the server.
    rig.desktop.front_looks_left_ = 1;
    testing::internal::CaptureStderr();
    rig.turn("party hello");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Enter not sent on the PC: wow_not_in_front"), std::string::npos) << errors;
    // The inputs were never cleared, so this covers all three refused turns.
    EXPECT_TRUE(rig.desktop.inputs().empty());
}

TEST(PCVoiceChat, InputRefusalsCarryTheServersReason) {
    EngineRig rig;
    struct Case {
        const char* name;
        // Puts WoW into the state the case needs, just before the call.
        std::function<void()> setup;
        // Brings calls with different results to one bool, true when the input was sent.
        // _inject_text returns an optional, so its cases test has_value.
        std::function<bool(PCVoiceChat&, LeveledLogger&)> call;
        const char* line;
    };
    // Each expected line joins what was attempted with the reason the server gave. In the chat log
    // case WoW is in front, so the refusal comes from the command itself and not from the window.
    const std::vector<Case> cases = {
        {"no WoW", [&] { rig.wow_gone(); },
         [](PCVoiceChat& e, LeveledLogger& l) { return e._press_keys(ENTER, l, "Enter"); },
         "Enter not sent on the PC: wow_not_running"},
        {"not in front", [&] { rig.wow_runs(false); },
         [](PCVoiceChat& e, LeveledLogger& l) { return e._inject_text("hello", l, 0, 0, 0).has_value(); },
         "Text not sent on the PC: wow_not_in_front"},
        {"chat log off", [&] { rig.wow_runs(true); },
         [](PCVoiceChat& e, LeveledLogger& l) {
             return e._inject_text(RoutingMixin::WOW_CHAT_LOG_ENABLE_COMMAND, l, 0, 0, 0).has_value();
         },
         "Text not sent on the PC: chat_log_off"},
        {"key action", [&] { rig.wow_runs(false); },
         [](PCVoiceChat& e, LeveledLogger& l) { return e._send_voice_key("CTRL+Z", l); },
         "CTRL+Z not sent on the PC: wow_not_in_front"},
        {"paste", [&] { rig.wow_runs(false); },
         [](PCVoiceChat& e, LeveledLogger& l) { return e._paste_deck_clipboard(l); },
         "Paste not sent on the PC: wow_not_in_front"},
    };
    for (const auto& c : cases) {
        c.setup();
        // A fresh logger for each case, since the whole list of lines is compared: one refusal
        // must log exactly one line.
        RecordingLogger logger;
        EXPECT_FALSE(c.call(*rig.engine, logger)) << c.name;
        EXPECT_EQ(logger.lines, std::vector<std::string>{c.line}) << c.name;
    }
    EXPECT_TRUE(rig.desktop.inputs().empty());

    rig.wow_runs(true);
    RecordingLogger logger;
    // Two of the calls refused above succeed once WoW is in front. The returned "pc" says where
    // the text went.
    EXPECT_EQ(rig.engine->_inject_text("hello", logger, 0, 0, 0), "pc");
    EXPECT_TRUE(rig.engine->_paste_deck_clipboard(logger));
    EXPECT_EQ(rig.desktop.inputs(), (std::vector<Input>{{"type", "hello"}, {"key", "CTRL+V"}}));
}

TEST(PCVoiceChat, KeySequences) {
    EngineRig rig;
    rig.wow_runs(true);
    // Three press and release pairs of code 14, which should come out as three separate BACKSPACE
    // presses.
    const key_events bs3 = {{14, 1}, {14, 0}, {14, 1}, {14, 0}, {14, 1}, {14, 0}};
    struct Case {
        key_events events;
        int keys_allowed;  // -1: Windows takes every key
        // What the desktop accepted, including keys that went through before a later one was
        // blocked.
        std::vector<std::string> typed;
        bool ok;
        // The one log line expected, or empty when nothing may be logged.
        std::string line;
    };
    // Sequences are judged whole before anything is typed: code 14 pressed, released and pressed
    // again types nothing, not even the first pair. A block by Windows is different: with one key
    // allowed, the first of three BACKSPACEs stays typed and the call still returns false. Repeats
    // pass for BACKSPACE, while two full ENTER pairs are refused.
    const std::vector<Case> cases = {
        {ENTER, -1, {"ENTER"}, true, ""},
        {bs3, -1, {"BACKSPACE", "BACKSPACE", "BACKSPACE"}, true, ""},
        {bs3, 1, {"BACKSPACE"}, false, "Key not sent on the PC: Windows blocked the key"},
        {{{29, 1}, {47, 1}, {47, 0}, {29, 0}}, -1, {"CTRL+V"}, true, ""},
        {{{29, 1}, {21, 1}}, -1, {"CTRL+Y"}, true, ""},  // the releases are not examined
        {{{29, 1}, {31, 1}, {31, 0}, {29, 0}}, -1, {}, false,
         "Key not sent: no PC key for ((29, 1), (31, 1), (31, 0), (29, 0))"},
        {{}, -1, {}, false, "Key not sent: no PC key for ()"},
        {{{28, 1}, {28, 0}, {28, 1}}, -1, {}, false, "Key not sent: no PC key for ((28, 1), (28, 0), (28, 1))"},
        {{{14, 1}}, -1, {}, false, "Key not sent: no PC key for ((14, 1),)"},
        {{{14, 1}, {14, 0}, {14, 1}}, -1, {}, false, "Key not sent: no PC key for ((14, 1), (14, 0), (14, 1))"},
        {{{42, 1}, {47, 1}, {47, 0}, {42, 0}}, -1, {}, false,
         "Key not sent: no PC key for ((42, 1), (47, 1), (47, 0), (42, 0))"},
        {{{29, 1}, {42, 1}, {47, 1}, {47, 0}, {42, 0}, {29, 0}}, -1, {}, false,
         "Key not sent: no PC key for ((29, 1), (42, 1), (47, 1), (47, 0), (42, 0), (29, 0))"},
        {{{28, 1}, {28, 0}, {28, 1}, {28, 0}}, -1, {}, false,
         "Key not sent: no PC key for ((28, 1), (28, 0), (28, 1), (28, 0))"},
    };
    for (const auto& c : cases) {
        // The same text form the log uses for a refused sequence, so a failure message names the
        // case. A single event keeps a trailing comma, as in ((14, 1),).
        const std::string name = key_events_repr(c.events);
        rig.desktop.clear_inputs();
        // Set again for each case, or the limit of one key would carry over into the next.
        rig.desktop.keys_left_ = c.keys_allowed;
        RecordingLogger logger;
        EXPECT_EQ(rig.engine->_press_keys(c.events, logger, "Key"), c.ok) << name;
        std::vector<std::string> typed;
        for (const auto& in : rig.desktop.inputs()) typed.push_back(in.value);
        EXPECT_EQ(typed, c.typed) << name;
        EXPECT_EQ(logger.lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
            << name;
    }
    // Checks the letter table against the name lookup directly: code 29 held around any letter in
    // the table must give CTRL+ and that letter.
    for (const auto& [code, letter] : PC_LINUX_LETTERS)
        EXPECT_EQ(key_name_for({{29, 1}, {code, 1}, {code, 0}, {29, 0}}), std::string("CTRL+") + letter);
}

TEST(PCVoiceChat, ToastsAreRewordedForThePcAndShown) {
    // Declared before the rig because the notify callback holds a reference to it and must not
    // outlive it.
    std::atomic<bool> fail{false};
    EngineRig rig([&](PCVoiceChatOptions& o) {
        // Keeps the rig's own callback, so popups are still recorded as long as fail is off.
        auto record = o.notify;
        o.notify = [record, &fail](const std::string& t, const std::string& b) {
            if (fail) throw std::runtime_error("no window yet");
            record(t, b);
        };
    });
    // Pairs of the body passed in and the body shown. The match is on the whole text: with " now"
    // added, the Quick Access Menu line stays as it was.
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"Open it in the Quick Access Menu", "Open the Nimbrel window on your PC"},
        {"Start WoW, or play it on your PC with the Nimbrel PC app.", "Start WoW first."},
        {"Playing on a PC? Set up ⚙ → PC", "Start WoW first."},
        {"Open it in the Quick Access Menu now", "Open it in the Quick Access Menu now"},
        {"Is your mic muted?", "Is your mic muted?"},
    };
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [body, shown] : bodies) {
        rig.engine->_show_voice_toast("Title", body, true);
        // The status carries the reworded body too, not just the popup.
        EXPECT_EQ(rig.engine->voice_toast_status()["voice_toast_body"], shown) << body;
        EXPECT_EQ(rig.engine->voice_toast_status()["voice_toast_critical"], true);
        expected.emplace_back("Title", shown);
    }
    // Neither call starts or ends a pairing from here; each shows a popup that says where to do
    // it.
    rig.engine->_start_companion_pairing();
    rig.engine->_unpair_companion();
    expected.emplace_back("Pairing", "On the PC, pairing starts from the Steam Deck.");
    expected.emplace_back("Pairing", "Unpair the Steam Deck in the Nimbrel window.");
    EXPECT_EQ(rig.popups(), expected);

    // From here on the callback throws. The engine must log that and carry on.
    fail = true;
    LogCapture log;
    rig.engine->_show_voice_toast("Message too long", "The end was cut off");
    EXPECT_TRUE(log.has_line("Notification failed: no window yet"));
    // The toast is still in the status although its popup failed.
    EXPECT_EQ(rig.engine->voice_toast_status()["voice_toast_title"], "Message too long");
}

// A link server whose WoW record changes at every look, to show each hook looks once.
class FlickeringServer : public PcServerEnds {
public:
    std::optional<pc_wow_record> wow() override {
        // Counted before the queue is checked, so a look that finds nothing counts as well.
        ++looks;
        // An empty queue reads as no WoW, so a second look by the same hook would change its
        // result.
        if (answers.empty()) return std::nullopt;
        auto w = answers.front();
        answers.pop_front();
        return w;
    }
    std::optional<fs::path> chat_log_path() override { return chat_log; }
    Desktop& desktop() override { return desk; }
    // Accepts any input unseen; these tests are about looks, not typing.
    input_result do_input(std::string_view, const std::string&) override { return input_result::success(); }

    std::deque<std::optional<pc_wow_record>> answers;
    // While empty, the path in the WoW record applies.
    std::optional<fs::path> chat_log;
    int looks = 0;
    WindowsDesktop desk;
};

TEST(PCVoiceChat, LearningSessionAndClientFromTheWowRecord) {
    // Shared, so the test can change the answers after the engine has been given the server.
    auto server = std::make_shared<FlickeringServer>();
    EngineRig rig([&](PCVoiceChatOptions& o) { o.server = server; });
    PCVoiceChat& e = *rig.engine;
    const pc_wow_record run{4242, "133500000000000000", "Wow.exe", "_classic_era_",
                            "C:/WoW/_classic_era_/Logs/WoWChatLog.txt", true};
    // Loads a single answer and resets the count. A hook that looked twice would get no WoW the
    // second time, and the count would show it.
    auto once = [&](std::optional<pc_wow_record> w) {
        server->answers = {w};  // later looks find no WoW
        server->looks = 0;
    };

    once(run);
    auto s = e._pc_session();
    ASSERT_TRUE(s);
    // The token is built from the process id and the start time: 4242 and 133500000000000000 give
    // pc:4242:133500000000000000.
    EXPECT_EQ(*s, (wow_session_record{4242, 0, "Wow.exe", "pc:4242:133500000000000000",
                                      "C:/WoW/_classic_era_/Logs/WoWChatLog.txt", false}));
    EXPECT_EQ(server->looks, 1);

    server->chat_log = fs::path("D:/Chosen/WoWChatLog.txt");
    pc_wow_record next = run;
    // The same process id with another start time must give another token, so a restarted WoW is a
    // new session even if Windows reuses the id.
    next.started = "133500000099999999";
    once(next);
    s = e._pc_session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->token, "pc:4242:133500000099999999");
    // A path chosen on the server wins over the one in the record.
    EXPECT_EQ(s->log_path, "D:/Chosen/WoWChatLog.txt");

    server->chat_log.reset();
    // A record with nothing filled in is still a session: the name becomes "WoW", the token keeps
    // its empty start time as "pc:0:", and the empty path becomes no path.
    once(pc_wow_record{0, "", "", "", "", false});
    s = e._pc_session();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (wow_session_record{0, 0, "WoW", "pc:0:", std::nullopt, false}));

    // No record at all, unlike an empty one, means no session.
    once(std::nullopt);
    EXPECT_FALSE(e._pc_session());

    once(run);
    EXPECT_EQ(e._wow_client_folder(), "_classic_era_");
    EXPECT_EQ(server->looks, 1);
    once(run);
    EXPECT_TRUE(e._wow_link_addon());
    pc_wow_record no_addon = run;
    no_addon.link_addon = false;
    once(no_addon);
    EXPECT_FALSE(e._wow_link_addon());  // believed without looking in the folder
    // Without WoW the folder is an empty string, not an error.
    once(std::nullopt);
    EXPECT_EQ(e._wow_client_folder(), "");

    // The guard looks once: the record it read is the one it judges.
    server->desk.pretend_in_front(true);
    server->desk.pretend_wow(run);
    once(run);
    // False means input may go ahead: WoW is in front and the record matches the desktop's.
    EXPECT_FALSE(e._wow_only_blocks());
    EXPECT_EQ(server->looks, 1);
}

TEST(PCVoiceChat, MicrophoneAndBluetoothAreAskedAsTheyStand) {
    std::atomic<int> mic{3}, bluetooth_asks{0};
    std::atomic<bool> mic_throws{false}, bt_throws{false};
    EngineRig rig([&](PCVoiceChatOptions& o) {
        // Reads the atomics at each call, so the test can change the answer or make it throw
        // between two calls.
        o.mic_index = [&]() -> std::optional<int> {
            if (mic_throws) throw std::runtime_error("device list gone");
            return mic.load();
        };
        o.mic_bluetooth = [&] {
            ++bluetooth_asks;
            if (bt_throws) throw std::runtime_error("no answer");
            return true;
        };
    });
    PCVoiceChat& e = *rig.engine;
    EXPECT_EQ(e._get_pipewire_input_device(), 3);
    mic = 5;
    // The new index shows at once, so the microphone number isn't remembered between calls.
    EXPECT_EQ(e._get_pipewire_input_device(), 5);
    mic_throws = true;
    // A device list that throws gives no index, and the exception goes no further.
    EXPECT_EQ(e._get_pipewire_input_device(), std::nullopt);

    // Counted from here, as setting up the engine may already have asked.
    const int before = bluetooth_asks;
    EXPECT_TRUE(e._mic_is_bluetooth(5));
    rig.clock.advance(5);
    EXPECT_TRUE(e._mic_is_bluetooth(5));
    // The second call, 5 later on the rig's clock, used the remembered answer.
    EXPECT_EQ(bluetooth_asks - before, 1);
    EXPECT_TRUE(e._mic_is_bluetooth(std::nullopt));  // another device asks at once
    EXPECT_TRUE(e._mic_is_bluetooth(std::nullopt));
    // One more for the changed device; repeating the same device right after it is answered from
    // memory.
    EXPECT_EQ(bluetooth_asks - before, 2);
    // After 10 the remembered answer is too old, while 5 was still fresh above.
    rig.clock.advance(10);
    bt_throws = true;
    EXPECT_FALSE(e._mic_is_bluetooth(std::nullopt));  // stale: asked again, and a failure is no headset
    EXPECT_EQ(bluetooth_asks - before, 3);
}

}  // namespace
}  // namespace nim
