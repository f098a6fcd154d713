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

// The learning service is built only for WoW's preset and only when it can be had at all;
// when it cannot, the service says why whatever the preset.
TEST(VoiceSettings, LearningStartLines) {
    struct Case {
        const char* what;
        bool wow;
        bool factory;
        std::optional<std::string> unavailable;
        const char* line;  // "" when no SocialContext line is logged
    };
    const Case cases[] = {
        {"other game, no learning in this build", false, false, std::nullopt,
         "SocialContext unavailable: no learning service was given to the voice service"},
        {"other game, its load failed", false, true, "database library missing",
         "SocialContext unavailable: database library missing"},
        {"WoW, its load failed", true, true, "database library missing",
         "SocialContext unavailable: database library missing"},
        {"other game, learning loaded", false, true, std::nullopt, ""},
        {"WoW, construction fails", true, true, std::nullopt, "SocialContext disabled: no room"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        int built = 0;
        test::VoiceRig rig(c.wow ? test::wow_preset() : Json{{"name", "Stardew Valley"}}, [&](VoiceOptions& o) {
            if (c.factory)
                o.learning_factory = [&]() -> std::shared_ptr<VoiceLearning> {
                    ++built;
                    throw std::runtime_error("no room");
                };
            o.learning_unavailable = c.unavailable;
        });
        std::vector<std::string> lines;
        for (const std::string& l : log.lines())
            if (l.rfind("SocialContext", 0) == 0) lines.push_back(l);
        EXPECT_EQ(lines, *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        // a later WoW preset builds only what can be had
        rig.voice->set_preset(test::wow_preset());
        EXPECT_EQ(built, (c.factory && !c.unavailable) ? (c.wow ? 2 : 1) : 0);
        EXPECT_EQ(rig.voice->learning(), nullptr);
    }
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
