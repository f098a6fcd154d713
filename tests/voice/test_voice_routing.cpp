// Routing of one line: channel words and the remembered channel, whispers, type lines,
// previews and test turns.
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "voice_harness.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

using test::VoiceRig;

// Calls the parser directly, so nothing is typed and only the split into channel and message is
// checked.
TEST(Channels, ChannelWordsNeedASeparator) {
    VoiceRig rig;
    auto& v = *rig.voice;
    struct Case {
        const char* line;
        // Holds the channel, the text left after the channel words, and whether the line itself
        // chose the channel.
        ChannelParse expected;
    };
    // A word that merely starts with a channel name is no channel, and a hyphen separates only
    // with spaces around it: "party - go" goes to party while "party-time" stays in say. "Party."
    // gives an empty message. "trade chat" stays text here because this preset has no trade
    // channel.
    const std::vector<Case> cases = {
        {"Party, I need mana", {"party", "I need mana", true}},
        {"Party.", {"party", "", true}},
        {"partying tonight", {"say", "partying tonight", false}},
        {"flash p Hello", {"party", "Hello", true}},
        {"guild chat: raid tonight", {"guild", "raid tonight", true}},
        {"party - go", {"party", "go", true}},
        {"party-time", {"say", "party-time", false}},
        {"trade chat WTS boots", {"say", "trade chat WTS boots", false}},
        {"alert everyone", {"say", "alert everyone", false}},
        {"raid warning pull now", {"raid", "warning pull now", true}},
    };
    // With remembering off, a line without a channel word falls back to say, whatever was parsed
    // before it.
    v.set_remember_last_channel(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(v._parse_channel_and_text(c.line), c.expected);
    }
}

TEST(Channels, TradeShorthandOnlyWithATradeChannel) {
    Json preset = test::wow_preset();
    // Replaces the whole channel map, which makes trade a known channel. "want to sell" then picks
    // trade by itself and becomes WTS, and counts as an explicit choice.
    preset["channels"] = Json{{"say", "/s "}, {"trade", "/2 "}, {"type", ""}};
    VoiceRig rig(preset);
    EXPECT_EQ(rig.voice->_parse_channel_and_text("want to sell two stacks of ore"),
              (ChannelParse{"trade", "WTS two stacks of ore", true}));
    EXPECT_EQ(rig.voice->_parse_channel_and_text("trade chat WTS boots"), (ChannelParse{"trade", "WTS boots", true}));
}

// Tries both sides of the five-minute limit: 299 s keeps party, 301 s falls back to say.
TEST(Channels, TheRememberedChannelRunsOutAfterItsMinutes) {
    VoiceRig rig;
    LogCapture log;
    rig.turn("party hi");
    rig.clock.advance(297.5);  // the press is held 1.5 s: 299 s after the party line
    rig.turn("pulling now");
    // Each sent line records three entries, Enter, text and Enter, so index 4 is the second line's
    // text and index 7 the third's.
    EXPECT_EQ(rig.voice->delivered()[4].value, "/p Pulling now");
    rig.clock.advance(299.5);  // 301 s
    rig.turn("pulling now");
    EXPECT_EQ(rig.voice->delivered()[7].value, "/s Pulling now");
    EXPECT_TRUE(log.has_line("Remembered channel forgotten: party"));
}

// A forgotten party falls back to say, but a forgotten whisper must not, or a private line would
// be spoken in public. Lines without a channel word stay blocked until a remembered channel is
// spoken.
TEST(Channels, AForgottenWhisperSendsNothingUntilAChannelIsSpoken) {
    VoiceRig rig;
    LogCapture log;
    rig.turn("whisper Thrall hello");
    rig.clock.advance(10.0);
    rig.turn("see you soon");
    EXPECT_EQ(rig.voice->delivered()[4].value, "/w Thrall See you soon");
    rig.clock.advance(400.0);
    rig.voice->clear_delivered();
    rig.turn("are you there");
    EXPECT_TRUE(rig.voice->delivered().empty());
    EXPECT_EQ(rig.voice->voice_toast_status()["voice_toast_title"], "Not sent: whisper ended");
    rig.turn("yell hi");  // not remembered: sends, the whisper stays forgotten
    rig.turn("still nothing");
    // The three entries all belong to the yell line; the line after it added none.
    EXPECT_EQ(rig.voice->delivered().size(), 3u);
    rig.turn("say hi");
    rig.turn("now in say");
    EXPECT_EQ(rig.voice->delivered().back().value, "Enter");
    // The last entry is the closing Enter, so the text is the one before it.
    EXPECT_EQ(rig.voice->delivered()[rig.voice->delivered().size() - 2].value, "/s Now in say");
}

TEST(Channels, ChannelWordsAloneSwitchOrAskForAMessage) {
    VoiceRig rig;
    rig.turn("party");
    EXPECT_TRUE(rig.voice->delivered().empty());
    // Party is a remembered channel, so the word alone switches to it without typing. Yell is not
    // remembered, so alone it could have no effect and asks for a message instead.
    EXPECT_EQ(rig.voice->last_channel, "party");
    rig.turn("yell");
    EXPECT_TRUE(rig.voice->delivered().empty());
    const Json t = rig.voice->voice_toast_status();
    EXPECT_EQ(t["voice_toast_title"], "Not sent");
    EXPECT_EQ(t["voice_toast_body"], "Say your message after Yell");
}

TEST(Whispers, TargetsSwitchesAndIgnores) {
    VoiceRig rig;
    // A target without a message opens no chat line, but it is kept for the next line.
    rig.turn("whisper Thrall");
    EXPECT_TRUE(rig.voice->delivered().empty());
    rig.turn("on my way");
    EXPECT_EQ(rig.voice->delivered()[1].value, "/w Thrall On my way");
    rig.voice->clear_delivered();
    rig.turn("whisper");
    EXPECT_TRUE(rig.voice->delivered().empty());
}

// The target alone is 260 characters, more than the 255 of a chat line. Nothing is typed at all,
// rather than a whisper to a shortened name.
TEST(Whispers, ATargetThatLeavesNoRoomSendsNothing) {
    VoiceRig rig;
    LogCapture log;
    rig.turn("whisper " + std::string(260, 'a') + " hello");
    EXPECT_TRUE(rig.voice->delivered().empty());
    EXPECT_TRUE(log.has_line(CHAT_LINE_NO_ROOM));
}

TEST(Sending, ALongLineIsCutToOneChatLine) {
    VoiceRig rig;
    std::string words;
    // 60 times six characters is 360, well over one chat line.
    for (int i = 0; i < 60; ++i) words += " hello";
    rig.turn("party" + words);
    const auto d = rig.voice->delivered();
    // One Enter, text, Enter group: the surplus is dropped, not sent as a second line.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_LE(d[1].value.size(), 255u);
    EXPECT_EQ(d[1].value.rfind("/p Hello hello", 0), 0u);
    EXPECT_EQ(rig.voice->voice_toast_status()["voice_toast_title"], "Message too long");
}

TEST(Sending, MessageBodiesGetTheWowWordFixesButTypeLinesDoNot) {
    VoiceRig rig;
    rig.turn("party meet me in dalaran");
    rig.turn("type dalaran");
    const auto d = rig.voice->delivered();
    // The party line gives three entries and the type line a single one, because typed text gets
    // no Enter around it.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[1].value, "/p Meet me in Dalaran");
    EXPECT_EQ(d[3].value, "dalaran");
}

TEST(Sending, TypedNamesAreErasedWhenRetriedInTime) {
    VoiceRig rig;
    rig.turn("type player name Thrall");
    rig.clock.advance(1.0);
    rig.turn("type player name Thrall");
    auto d = rig.voice->delivered();
    // The second attempt clears the first before typing, otherwise the field would read
    // ThrallThrall. One Backspace entry is recorded, not one for each letter.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].value, "Thrall");
    EXPECT_EQ(d[1], (test::Delivered{"key", "Backspace", 0.0}));
    EXPECT_EQ(d[2].value, "Thrall");
    rig.clock.advance(30.0);
    rig.turn("type player name Thrall");
    EXPECT_EQ(rig.voice->delivered().size(), 4u);  // too late: nothing erased
    rig.turn("type number twelve");
    EXPECT_EQ(rig.voice->delivered().back().value, "12");
}

TEST(Sending, APresetNotNamedExactlyWowHasNoVoiceActions) {
    Json preset = test::wow_preset();
    // Only the letter case differs from the real name, yet "dance" is then sent as chat and no
    // longer as an emote.
    preset["name"] = "world of warcraft";
    VoiceRig rig(preset);
    rig.turn("dance");
    EXPECT_EQ(rig.voice->delivered()[1].value, "/s Dance");
    EXPECT_EQ(rig.voice->_classify_social_intent("dance").kind, "other");
}

// Classifying only reads the line and types nothing, so one rig serves all the checks.
TEST(Intents, ClassifyTheFinalLine) {
    VoiceRig rig;
    auto& v = *rig.voice;
    social_intent i = v._classify_social_intent("party hello there");
    EXPECT_EQ(i.kind, "chat");
    EXPECT_EQ(i.channel, "party");
    EXPECT_EQ(i.message, "hello there");
    EXPECT_TRUE(i.explicit_);
    EXPECT_TRUE(i.qualifies_logging);
    i = v._classify_social_intent("dance");
    EXPECT_EQ(i.kind, "emote");
    EXPECT_EQ(i.action, "/dance");
    EXPECT_TRUE(i.is_emote);
    i = v._classify_social_intent("control c");
    EXPECT_EQ(i.kind, "voice_action");
    EXPECT_EQ(i.action, "CTRL+C");
    i = v._classify_social_intent("type player name Thrall");
    EXPECT_EQ(i.kind, "type");
    EXPECT_EQ(i.message, "Thrall");
    i = v._classify_social_intent("whisper Thrall");
    EXPECT_EQ(i.channel, "whisper");
    EXPECT_EQ(i.message, "");
    // A whisper with a target and no message has nothing to log.
    EXPECT_FALSE(i.qualifies_logging);
    // "invite him" alone could be ordinary talk, so it is no command; "party" in front makes it
    // one. "my target" gives /invite without a name.
    EXPECT_EQ(v._get_exact_voice_action("invite him"), std::nullopt);
    EXPECT_EQ(v._get_exact_voice_action("party invite him"), "/invite him");
    EXPECT_EQ(v._get_exact_voice_action("invite blue fox the best"), "/invite blue fox the best");
    EXPECT_EQ(v._get_exact_voice_action("invite my target"), "/invite");
    // The key words must be the whole line: "slash" in front spoils the match, while a plus sign
    // or a final period does not.
    EXPECT_EQ(v._get_exact_key_action("slash control z"), std::nullopt);
    EXPECT_EQ(v._get_exact_key_action("Ctrl+Z."), "CTRL+Z");
}

// A test turn runs the full path from audio to finished line, but stores the result for the
// settings screen instead of typing it.
TEST(TestTurn, ShowsWhatWouldBeSentAndSendsNothing) {
    VoiceRig rig;
    rig.voice->arm_test();
    Json s = rig.voice->test_status();
    EXPECT_EQ(s["test_phase"], "armed");
    EXPECT_NEAR(s["test_armed_remaining"].get<double>(), 10.0, 1e-9);
    rig.turn("party hello there");
    EXPECT_TRUE(rig.voice->delivered().empty());
    // Test turns also stay out of the decision log.
    EXPECT_TRUE(rig.decisions().empty());
    s = rig.voice->test_status();
    EXPECT_EQ(s["test_phase"], "done");
    EXPECT_EQ(s["test_result"]["text"], "/p Hello there");
    EXPECT_EQ(s["test_result"]["heard"], "party hello there");
    EXPECT_EQ(s["test_result"]["source"], "base.en");
    EXPECT_EQ(rig.voice->last_channel, std::nullopt);  // the remembered channel is unchanged

    rig.voice->arm_test();
    // A spoken command is described in the note instead of being carried out.
    rig.turn("reject correction");
    EXPECT_EQ(rig.voice->test_status()["test_result"]["note"], "Rejects the last correction (not in a test)");

    rig.voice->arm_test();
    // No audio is fed between press and release, so the turn ends with a note and no text.
    rig.voice->start_recording();
    rig.clock.advance(1.0);
    rig.voice->stop_recording();
    EXPECT_EQ(rig.voice->test_status()["test_result"]["note"], "Didn't hear anything. Try again.");

    rig.voice->arm_test();
    // One second past the ten-second arm, it has lapsed without a press.
    rig.clock.advance(11.0);
    EXPECT_EQ(rig.voice->test_status()["test_phase"], "idle");
}

TEST(DeveloperTestFiles, OptionsSteerTheTurnAndEachTurnIsRecorded) {
    VoiceRig rig;
    // A beam size of 0 is raised to 1, and the record below shows the value used, not the one
    // asked for.
    write_file_atomic(rig.dir / "local_whisper_test.json", "{\"prompt\": false, \"beam_size\": 0}");
    rig.turn("party hello there");
    ASSERT_EQ(rig.model->requests.size(), 1u);
    EXPECT_EQ(rig.model->requests[0].beam_size, 1u);
    EXPECT_FALSE(rig.model->requests[0].initial_prompt);
    const auto log = read_file(rig.dir / "local_whisper_test.jsonl");
    ASSERT_TRUE(log);
    // The log holds one JSON object per line, so the text is cut at the first newline before
    // parsing.
    const auto record = parse_json(log->substr(0, log->find('\n')));
    ASSERT_TRUE(record);
    std::vector<std::string> keys;
    for (auto it = record->begin(); it != record->end(); ++it) keys.push_back(it.key());
    // Checks the order of the first nine keys; further ones, such as beam_size, may follow.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9),
              (std::vector<std::string>{"time", "model", "game", "load_1m", "local_transcription_s", "injection_s",
                                        "total_post_ptt_s", "raw", "final"}));
    EXPECT_EQ((*record)["raw"], "party hello there");
    EXPECT_EQ((*record)["beam_size"], 1);
    EXPECT_EQ((*record)["game"], "local");
    // the talk-speed learner is not taught in test mode
    EXPECT_TRUE(rig.voice->talk_speed_learner.samples().empty());

    // an empty file still turns test mode on; a broken one too
    write_file_atomic(rig.dir / "local_whisper_test.json", "");
    EXPECT_TRUE(rig.voice->_read_local_whisper_test());
    write_file_atomic(rig.dir / "local_whisper_test.json", "{broken");
    LogCapture capture;
    // Broken options give an empty object, not an absent one, so test mode stays on with its
    // defaults.
    EXPECT_EQ(rig.voice->_read_local_whisper_test(), Json::object());
    EXPECT_TRUE(capture.contains("Local whisper test: ignoring invalid JSON options: "));
    fs::remove(rig.dir / "local_whisper_test.json");
    // The file's presence is the switch, so removing it ends test mode on the same running
    // service.
    EXPECT_FALSE(rig.voice->_local_test_mode_on());
}

}  // namespace
}  // namespace nim
