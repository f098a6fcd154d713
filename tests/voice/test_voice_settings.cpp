// The host's settings: each changes what the next line does, also when it comes while a
// turn runs, and a test turn's preview leaves the remembered channel as it was.
#include "nim_log.hpp"
#include "voice_harness.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

using test::VoiceRig;

// The text typed by the last turn ("" when none).
std::string typed(VoiceRig& rig, const std::string& said) {
    rig.voice->clear_delivered();
    rig.turn(said);
    for (const auto& d : rig.voice->delivered())
        if (d.kind == "text") return d.value;
    return "";
}

TEST(VoiceSettings, RememberedChannelsAndTheHostsReapply) {
    VoiceRig rig;
    EXPECT_EQ(typed(rig, "party hello"), "/p Hello");
    EXPECT_EQ(typed(rig, "pulling now"), "/p Pulling now");
    rig.voice->set_remember_last_channel(false);
    EXPECT_EQ(typed(rig, "pulling now"), "/s Pulling now");
    // a channel applied with the setting was never used: the next line forgets it
    {
        LogCapture log;
        rig.voice->set_remember_last_channel(true, "party");
        EXPECT_EQ(rig.voice->last_channel, "party");
        EXPECT_EQ(typed(rig, "pulling now"), "/s Pulling now");
        EXPECT_TRUE(log.has_line("Remembered channel forgotten: party"));
    }
    // a whisper without a target and a channel not remembered are never applied
    rig.voice->set_remember_last_channel(true, "whisper");
    EXPECT_EQ(rig.voice->last_channel, std::nullopt);
    rig.voice->set_remembered_channels(Json::array({"guild"}));
    rig.voice->set_remember_last_channel(true, "party");
    EXPECT_EQ(rig.voice->last_channel, std::nullopt);
    EXPECT_EQ(typed(rig, "party hi"), "/p Hi");
    EXPECT_EQ(typed(rig, "pulling now"), "/s Pulling now");
    // the remembered channel is forgotten after its minutes
    EXPECT_EQ(typed(rig, "guild hello"), "/g Hello");
    rig.clock.advance(301.0);
    EXPECT_EQ(typed(rig, "pulling now"), "/s Pulling now");
}

TEST(VoiceSettings, PresetEmoteWordsAndItemBrackets) {
    VoiceRig rig;
    // an explicit-only emote word fires alone only once the player chose it, and only in say
    EXPECT_EQ(typed(rig, "happy"), "/s Happy");
    rig.voice->set_emote_words({"happy", "not an emote word"});
    EXPECT_EQ(typed(rig, "happy"), "/happy");
    EXPECT_EQ(typed(rig, "party hi"), "/p Hi");
    EXPECT_EQ(typed(rig, "happy"), "/p Happy");
    rig.voice->set_remember_last_channel(false);

    rig.voice->set_item_brackets("on");
    EXPECT_EQ(typed(rig, "need heavy stone"), "/s Need [Heavy Stone]");
    rig.voice->set_item_brackets("off");
    EXPECT_EQ(typed(rig, "need heavy stone"), "/s Need Heavy Stone");
    rig.voice->set_item_brackets("sometimes");  // unknown: auto, which follows the link addon
    EXPECT_EQ(rig.voice->item_brackets, "auto");

    // a preset without channels leaves say and type; party is then no channel word
    rig.voice->set_preset(Json{{"name", "World of Warcraft"}, {"channels", {{"say", "/s "}, {"yell", "/y "}}}});
    EXPECT_EQ(typed(rig, "yell run"), "/y Run");
    EXPECT_EQ(typed(rig, "party hi"), "/s Party hi");
}

TEST(VoiceSettings, ASettingChangedWhileATurnTranscribesCountsFromTheNextTurn) {
    VoiceRig rig;
    rig.model->during = [&] { rig.voice->set_transcription_options("de"); };
    EXPECT_EQ(typed(rig, "party hello"), "/p Hello");
    rig.model->during = nullptr;
    typed(rig, "party hallo");
    ASSERT_EQ(rig.model->requests.size(), 2u);
    // each turn's prompt and decoder language come from one reading of the setting
    EXPECT_EQ(rig.model->requests[0].language, "en");
    EXPECT_TRUE(rig.model->requests[0].initial_prompt);
    EXPECT_EQ(rig.model->requests[1].language, "de");
    EXPECT_FALSE(rig.model->requests[1].initial_prompt);
}

TEST(VoiceSettings, TheNameCheckToastAndAPreviewThatKeepsTheWhisperTarget) {
    VoiceRig rig;
    typed(rig, "invite blue fox the best");
    const Json toast = rig.voice->voice_toast_status();
    EXPECT_EQ(toast["voice_toast_title"], "Invite: blue fox the best?");
    EXPECT_EQ(toast["voice_toast_body"], "Say the name again");

    EXPECT_EQ(typed(rig, "whisper Thrall, hello there"), "/w Thrall Hello there");
    rig.voice->arm_test();
    EXPECT_EQ(typed(rig, "whisper Jaina see you"), "");
    EXPECT_EQ(rig.voice->test_status()["test_result"]["text"], "/w Jaina See you");
    EXPECT_EQ(rig.voice->last_whisper_target, "Thrall");
    EXPECT_EQ(typed(rig, "on my way"), "/w Thrall On my way");
}

}  // namespace
}  // namespace nim
