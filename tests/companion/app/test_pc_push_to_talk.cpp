// The PC push-to-talk watch: a turn from the held keys to the line typed into WoW through
// the link server, Caps Lock, the foreground, the Deck's own push-to-talk and the timing
// rules, the last ones on a fake clock with the watch stepped by hand.
#include "deck_peer.hpp"
#include "ptt_rig.hpp"

#include <gtest/gtest.h>

namespace nim::test {
namespace {

using Input = WindowsDesktop::Input;
using PopupList = std::vector<std::pair<std::string, std::string>>;
// The three inputs a spoken "party hello there" must end in: Enter opens the chat line, "party"
// turns into /p and the rest gets a capital, Enter sends it. Tests compare the whole list in
// order, so one stray key fails them.
const std::vector<Input> HELLO = {{"key", "ENTER"}, {"type", "/p Hello there"}, {"key", "ENTER"}};

// This test asks for the real watch thread, so it waits with eventually and a real sleep. The
// tests below step the watch with tick or turn, which lets them place events to a tenth of a
// second.
TEST(PcPushToTalk, TheWatchThreadRunsATurnFromTheHeldKeysToWow) {
    PttRig rig({.watch = true});
    rig.start();
    rig.wow_in_front();
    rig.say("party hello there");
    rig.hold({17, 70});
    ASSERT_TRUE(eventually([&] { return rig.voice->recording.load(); }));
    EXPECT_EQ(rig.voice->last_used.get(), "pc");
    EXPECT_EQ(rig.voice->last_source.get(), "keyboard");
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // the fixture plays meanwhile
    rig.hold({});
    // Typing happens on another thread after the speech has been transcribed, so the list is
    // polled until three inputs are there, with a longer limit than the other waits. Only then are
    // its contents compared.
    ASSERT_TRUE(eventually([&] { return rig.desktop.inputs().size() == 3; }, 20.0));
    EXPECT_EQ(rig.desktop.inputs(), HELLO);
    // The last Enter can be seen before the turn has finished, so busy must clear before the test
    // goes on.
    ASSERT_TRUE(eventually([&] { return !rig.voice->busy.load(); }));
    EXPECT_EQ(rig.voice->warmed_models.get(), (std::set<std::string>{"base.en"}));

    // a read that throws pauses the watch a second; it then goes on
    rig.input.fail = true;
    ASSERT_TRUE(eventually([&] { return rig.log.has_line("Push-to-talk watch failed: key read failed"); }));
    rig.input.fail = false;
    // The count is taken after the failure is switched off. At least six further reads are then
    // required, so one leftover read can't pass for a watch that runs again.
    const auto reads = rig.input.asked.with([](auto& a) { return a.size(); });
    ASSERT_TRUE(eventually([&] { return rig.input.asked.with([](auto& a) { return a.size(); }) > reads + 5; }));
    // only the combination's codes, ascending; the controllers are never read for a keyboard part
    EXPECT_EQ(rig.input.asked.with([](auto& a) { return a.back(); }), (std::vector<KeyCode>{17, 70}));
    EXPECT_EQ(rig.input.pad_reads.load(), 0);
}

TEST(PcPushToTalk, CapsLockIsPutBackOnceAndItsEchoStartsNothing) {
    PttRig rig({.stored = {{"ptt_keys", Combo(KeySet{20}).to_json()}}});
    rig.start();
    rig.wow_in_front();
    rig.turn("party hello there", {20});
    // the tap goes before the turn runs
    std::vector<Input> typed = {{"key", "CAPSLOCK"}};
    // Four inputs in this order: CAPSLOCK, ENTER, the /p line, ENTER.
    typed.insert(typed.end(), HELLO.begin(), HELLO.end());
    EXPECT_EQ(rig.desktop.inputs(), typed);
    // the tap reads as Caps Lock held for a moment: no new turn within 0.3 s
    rig.hold({20});
    // The two held ticks and the release add up to 0.1 + 0.1 + 0.05 = 0.25 s, still inside the 0.3
    // s in which Caps Lock is taken for the echo. The press count therefore stays at the one from
    // the turn above.
    rig.tick(0.1);
    rig.tick(0.1);
    rig.hold({});
    rig.tick(0.05);
    EXPECT_EQ(rig.presses(), 1u);
    EXPECT_EQ(rig.desktop.inputs(), typed);

    // a press ignored because another window is in front still gets its tap
    rig.desktop.clear_inputs();
    rig.desktop.pretend_in_front(false);
    // Moves the clock past the echo time, so the next Caps Lock counts as a real press and is
    // refused for the foreground, not swallowed as an echo.
    rig.tick(0.3);
    rig.hold({20});
    rig.tick();
    EXPECT_TRUE(rig.log.has_line("Push-to-talk ignored: WoW isn't the active window"));
    rig.desktop.pretend_in_front(true);  // WoW comes to the front before the release
    // The foreground is judged at the press, so WoW coming forward in between must not revive it.
    // The release gives only the tap and clears press_ignored for the next press.
    rig.hold({});
    rig.tick();
    EXPECT_EQ(rig.desktop.inputs(), (std::vector<Input>{{"key", "CAPSLOCK"}}));
    EXPECT_FALSE(rig.voice->press_ignored.load());
}

TEST(PcPushToTalk, BothPartsInOneTickStartAControllerTurn) {
    PttRig rig({.stored = {{"ptt_pad", Combo({}, PAD_LB | PAD_RB).to_json()}}});
    rig.start();
    rig.wow_in_front();
    rig.say("party hello there");
    rig.hold({17, 70});
    rig.input.pad = PAD_LB | PAD_RB;
    // Keys and controller buttons first show up in the same step, so the order in which they were
    // set can't decide the source; the controller must win.
    rig.tick();
    EXPECT_EQ(rig.voice->last_source.get(), "controller");
    rig.mic->feed(rig.speech);
    rig.hold({});  // the controller still holds: recording goes on
    rig.tick(1.5);
    EXPECT_TRUE(rig.voice->recording.load());
    // The turn ends only when both parts are up. The keys went first, so this is the step that
    // stops the recording and types the line.
    rig.input.pad = 0;
    rig.tick();
    EXPECT_EQ(rig.desktop.inputs(), HELLO);
}

TEST(PcPushToTalk, PressesThatStartNoRecording) {
    struct Case {
        const char* name;
        std::function<void(PttRig&)> arrange;
        // Without a value the log isn't checked for that row; it doesn't mean that nothing was
        // logged.
        std::optional<std::string> line;
        PopupList popups;
    };
    const std::vector<Case> cases = {
        {"voice off", [](PttRig& r) { r.settings->set("voice_enabled", false); },
         "Push-to-talk ignored: voice on this PC is off", {}},
        {"no model", [](PttRig&) { remove_model("base.en"); },
         std::nullopt, {{"Nimbrel", "Download a speech model in the Nimbrel window first."}}},
        {"choosing", [](PttRig& r) { r.voice->editing = true; },
         "Push-to-talk ignored: a combination is being chosen", {}},
        {"microphone", [](PttRig& r) { r.mic->fail_open = true; }, std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, because the rows change settings, flags or installed models that
        // would otherwise leak into the next one.
        PttRig rig;
        rig.start();
        rig.wow_in_front();
        // The obstacle is set up after the start and with WoW in front, so it alone can be what
        // stops the press.
        c.arrange(rig);
        rig.hold({17, 70});
        rig.tick();
        EXPECT_FALSE(rig.voice->recording.load());
        if (c.line) {
            EXPECT_TRUE(rig.log.has_line(*c.line));
        }
        // This pop-up ends with the reason the microphone gave, so only its fixed beginning is
        // compared. The empty pop-up list in the table row isn't used here.
        if (std::string(c.name) == "microphone") {
            const auto shown = rig.popups();
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].first, "Microphone problem");
            EXPECT_EQ(shown[0].second.rfind("Recording didn't start: ", 0), 0u);
        } else {
            EXPECT_EQ(rig.popups(), c.popups);
        }
        // A refused press still marks the PC as last used; the row where a combination is being
        // chosen is left out of this check.
        if (std::string(c.name) != "choosing") {
            EXPECT_EQ(rig.voice->last_used.get(), "pc");
        }
        rig.hold({});
        rig.tick();
        EXPECT_TRUE(rig.desktop.inputs().empty());
    }
}

TEST(PcPushToTalk, APressBeforeTheEngineExistsAsksForOne) {
    PttRig rig;
    // There is no rig.start() here, so the press finds no engine. It must log, tell the player and
    // leave an engine loading, so that a later try can work.
    rig.wow_in_front();
    rig.hold({17, 70});
    rig.tick();
    EXPECT_TRUE(rig.log.has_line("Push-to-talk ignored: voice is still starting"));
    EXPECT_EQ(rig.popups(), (PopupList{{"Nimbrel", "Voice is still starting. Try again in a moment."}}));
    EXPECT_TRUE(rig.voice->engine_loading());
}

TEST(PcPushToTalk, TheDecksButtonHeldOrJustLetGoTakesThePress) {
    PttRig rig;
    rig.start();
    rig.wow_in_front();
    DeckPeer deck(rig.server->tcp_port());
    ASSERT_EQ(deck.pair().result, "ok");
    deck.recv_kind("status");
    ASSERT_TRUE(eventually([&] { return rig.voice->deck_connected(); }));
    // The ping after each button change is a barrier: once the pong is back, the change sent
    // before it has been handled, and the next tick is sure to see it.
    auto deck_button = [&](bool held) {
        deck.send(Json{{"t", "ptt"}, {"held", held}});
        deck.send(Json{{"t", "ping"}});
        deck.recv_kind("pong");
    };
    // Reports whether the press began a recording. Audio and 1.5 s of clock are added only if it
    // did, so a refused press hardly disturbs the timing checked below.
    auto pc_press = [&] {
        rig.hold({17, 70});
        rig.tick();
        const bool recorded = rig.voice->recording.load();
        if (recorded) {
            rig.mic->feed(rig.speech);
            rig.clock.advance(1.5);
        }
        rig.hold({});
        rig.tick();
        return recorded;
    };
    deck_button(true);
    rig.tick();  // the Deck's press with no PC recording: nothing to drop
    EXPECT_EQ(rig.voice->last_used.get(), "deck");
    EXPECT_FALSE(pc_press());
    EXPECT_TRUE(rig.log.has_line("Push-to-talk ignored: the Steam Deck's push-to-talk is held"));
    deck_button(false);
    // The Deck keeps its claim for a moment after the release: at 0.9 s the PC press is still
    // refused, and after another 0.2 s, at about 1.1 s, it is accepted.
    rig.clock.advance(0.9);
    EXPECT_FALSE(pc_press());
    rig.clock.advance(0.2);
    rig.say("party hello there");
    EXPECT_TRUE(pc_press());
    EXPECT_EQ(rig.desktop.inputs(), HELLO);

    // a Deck press 1.0 s into a PC recording drops it unsent; 2.0 s in leaves it going
    rig.desktop.clear_inputs();
    rig.hold({17, 70});
    rig.tick();
    ASSERT_TRUE(rig.voice->recording.load());
    rig.clock.advance(1.0);
    deck_button(true);
    rig.tick();
    EXPECT_FALSE(rig.voice->recording.load());
    EXPECT_TRUE(rig.log.has_line("Push-to-talk dropped: the Steam Deck's push-to-talk took this press"));
    // The engine has its own recording flag. Dropping the turn must stop the engine as well, not
    // just clear the flag on the voice side.
    EXPECT_FALSE(rig.voice->engine()->is_recording.load());
    rig.hold({});
    rig.tick();
    deck_button(false);
    // Waits out the Deck's claim after its release, or the next PC press would be refused.
    rig.clock.advance(1.1);
    rig.say("party hello there");
    rig.hold({17, 70});
    rig.tick();
    rig.mic->feed(rig.speech);
    rig.clock.advance(2.0);
    // a Deck that floods its button changes: one press event, the PC recording stays
    for (int i = 0; i < 50; ++i) deck.send(Json{{"t", "ptt"}, {"held", i % 2 == 0}});
    deck.send(Json{{"t", "ping"}});
    deck.recv_kind("pong");
    rig.tick();
    EXPECT_TRUE(rig.voice->recording.load());
    rig.hold({});
    rig.tick();
    // The list was cleared before the dropped recording, so exactly one line here also proves that
    // the dropped one typed nothing.
    EXPECT_EQ(rig.desktop.inputs(), HELLO);
}

TEST(PcPushToTalk, NearLimitPopUpOncePerRecording) {
    PttRig rig;
    rig.start();
    rig.wow_in_front();
    rig.hold({17, 70});
    rig.tick();
    ASSERT_TRUE(rig.voice->recording.load());
    const double left = rig.voice->engine()->record_limit_remaining();
    ASSERT_GT(left, 3.0);
    // Leaves 3.5 s, too early for the warning. The next step leaves 2.9 s and brings it; the one
    // after leaves 2.4 s and must not repeat it.
    rig.tick(left - 3.5);
    EXPECT_TRUE(rig.popups().empty());
    rig.tick(0.6);
    rig.tick(0.5);
    EXPECT_EQ(rig.popups(), (PopupList{{"WRAP IT UP!", "Recording ending in 3, 2, 1..."}}));
    rig.hold({});
    rig.tick();
    // the next recording warns again
    rig.hold({17, 70});
    rig.tick();
    // Goes straight to 2.5 s left in one step, so the warning can't depend on a tick landing near
    // the 3 s mark.
    rig.tick(left - 2.5);
    EXPECT_EQ(rig.popups().size(), 2u);
}

TEST(PcPushToTalk, SlowSpeechPopUpOncePerWowRunAfterTheFirstTurn) {
    PttRig rig({.stored = {{"voice_model", "small.en"}}, .installed = {"base.en", "small.en"}});
    rig.start();
    // The slow-speech log line names the model, so the turns must wait until small.en is really
    // the one in use.
    ASSERT_TRUE(eventually([&] { return rig.voice->engine()->pc_model_in_use() == "small.en"; }, 20.0));
    rig.wow_in_front();
    bool fired = false;
    // Runs while the model is transcribing and fires the newest timer by hand, which places the 2
    // s check inside the turn without waiting. The fired flag limits this to one firing per turn.
    rig.model->during = [&] {
        if (auto shot = rig.timers.last(); shot && !fired) {
            fired = true;
            shot->fire();  // 2 s after the release, the turn still transcribing
        }
    };
    auto slow_turn = [&] {
        fired = false;
        rig.turn("party hello there");
        ASSERT_TRUE(rig.timers.last()->cancelled.load()) << "never left running";
    };
    slow_turn();
    EXPECT_TRUE(rig.popups().empty()) << "the first turn since the load";
    slow_turn();
    EXPECT_EQ(rig.popups(), (PopupList{{SLOW_TITLE, SLOW_BODY}}));
    EXPECT_TRUE(rig.log.has_line("Slow speech: still working 2 s after the release (small.en)"));
    slow_turn();
    EXPECT_EQ(rig.popups().size(), 1u) << "once per WoW run";
    rig.wow_in_front(true, 5151);
    slow_turn();
    EXPECT_EQ(rig.popups().size(), 2u) << "a new run";
    // the check after the turn is over finds nothing to say
    rig.timers.last()->fire();
    EXPECT_EQ(rig.popups().size(), 2u);
}

TEST(PcPushToTalk, ACaptureTakesEverythingUntilItsResult) {
    PttRig rig;
    rig.start();
    rig.wow_in_front();
    rig.voice->start_recording_choice();
    EXPECT_TRUE(rig.log.has_line("Choosing push-to-talk: push-to-talk paused until the window closes"));
    rig.hold({17, 70});  // push-to-talk held: not pressed, and counted only once let go
    rig.tick();
    rig.hold({});
    rig.tick();
    rig.hold({17, 16, 71});
    rig.tick();
    rig.hold({});
    rig.tick();
    EXPECT_EQ(rig.presses(), 0u);
    {
        // The recorder and its result are shared with the watch, so they are read under the voice
        // lock. An empty recorder means the capture is over; the codes held as 17, 16, 71 compare
        // equal to the set 16, 17, 71.
        std::lock_guard lock(rig.voice->lock());
        EXPECT_FALSE(rig.voice->recorder);
        ASSERT_TRUE(rig.voice->recorded);
        EXPECT_EQ(*rig.voice->recorded, Combo(KeySet{16, 17, 71}));
    }
    rig.hold({17, 70});
    rig.tick();
    EXPECT_EQ(rig.presses(), 1u) << "push-to-talk works at the next tick";
    rig.hold({});
    rig.tick();

    rig.voice->start_recording_choice("controller");
    rig.voice->cancel_recording_choice();
    // A second cancel must do nothing. The count covers the whole log, so it also shows that the
    // earlier capture, which ended with a result, wrote no such line.
    rig.voice->cancel_recording_choice();
    std::size_t ended = 0;
    for (const auto& line : rig.log.lines()) ended += line == "Choosing push-to-talk ended";
    EXPECT_EQ(ended, 1u);
}

TEST(PcPushToTalk, APressAndReleaseBetweenTwoTicksAreNotSeen) {
    PttRig rig;
    rig.start();
    rig.wow_in_front();
    rig.tick();
    rig.hold({17, 70});
    // Both changes happen before the next tick. The watch polls the current state and has no queue
    // of key events, so it sees nothing held both times.
    rig.hold({});
    rig.tick();
    EXPECT_EQ(rig.presses(), 0u);
}

TEST(PcPushToTalk, DamagedCombinationSettingsReadNothing) {
    // Two kinds of damage: values of the wrong type or shape, then an empty key list and a null.
    for (const Json& stored : {Json{{"ptt_keys", "Ctrl+F"}, {"ptt_pad", {{"pad", "LB"}}}},
                               Json{{"ptt_keys", {{"keys", Json::array()}}}, {"ptt_pad", nullptr}}}) {
        SCOPED_TRACE(stored.dump());
        PttRig rig({.stored = stored});
        rig.wow_in_front();
        rig.hold({17, 70});
        // Every controller bit is set, so any controller combination wrongly made from the damaged
        // value would match and count as a press.
        rig.input.pad = ~PadBits{0};
        rig.tick();
        rig.tick();
        EXPECT_TRUE(rig.input.asked.get().empty());
        EXPECT_EQ(rig.input.pad_reads.load(), 0);
        EXPECT_EQ(rig.presses(), 0u);
    }
}

}  // namespace
}  // namespace nim::test
