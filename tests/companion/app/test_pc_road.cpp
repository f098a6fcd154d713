// The whole PC road in one process: a press, spoken audio, text, and the line typed into
// WoW by the PC engine through the link server's input operation and the Desktop stand-in.
#include "pc_engine_rig.hpp"

namespace nim {
namespace {

using Input = WindowsDesktop::Input;

struct PcRoad : test::EngineRig {
    PcRoad() {
        test::install_model(models(), "base.en");
        desktop.refuse_containing = "blocked";
    }
    PCVoiceChat* voice = engine.get();
};

TEST(PcRoad, PressAudioTextAndTheLineTypedIntoWow) {
    PcRoad road;
    road.wow_runs(true);
    road.turn("party hello there");
    EXPECT_EQ(road.desktop.inputs(),
              (std::vector<Input>{{"key", "ENTER"}, {"type", "/p Hello there"}, {"key", "ENTER"}}));

    road.desktop.clear_inputs();
    road.turn("whisper Thrall see you soon");
    road.turn("dance");
    road.turn("control z");
    road.turn("type hello there.");
    EXPECT_EQ(road.desktop.inputs(),
              (std::vector<Input>{{"key", "ENTER"},
                                  {"type", "/w Thrall See you soon"},
                                  {"key", "ENTER"},
                                  {"key", "ENTER"},
                                  {"type", "/dance"},
                                  {"key", "ENTER"},
                                  {"key", "CTRL+Z"},
                                  {"type", "hello there"}}));
}

TEST(PcRoad, RefusalsEndTheLineAndNothingElseIsTyped) {
    PcRoad road;
    road.turn("party hello");  // WoW is not running
    EXPECT_TRUE(road.desktop.inputs().empty());
    EXPECT_EQ(road.voice->voice_toast_status()["voice_toast_title"], "WoW isn't running");

    road.wow_runs(false);
    road.turn("party hello");
    EXPECT_TRUE(road.desktop.inputs().empty());
    EXPECT_EQ(road.voice->voice_toast_status()["voice_toast_body"], "Click into WoW first, then use push-to-talk.");

    // Windows refuses the text: the Enters still go, the turn is logged, the server says why
    road.desktop.pretend_in_front(true);
    road.turn("party this is blocked");
    EXPECT_EQ(road.desktop.inputs(), (std::vector<Input>{{"key", "ENTER"}, {"key", "ENTER"}}));
    EXPECT_EQ(road.server->last_error().value_or("").rfind("Input failed: Windows blocked the input", 0), 0u);
    const Json entries = decisions::read();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["sent"], true);
    EXPECT_EQ(entries.back()["channel"], "party");

    // the next line goes through
    road.desktop.clear_inputs();
    road.turn("party hello again");
    EXPECT_EQ(road.desktop.inputs().size(), 3u);
}

}  // namespace
}  // namespace nim
