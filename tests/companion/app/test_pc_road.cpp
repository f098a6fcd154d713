// The whole PC road in one process: a press, spoken audio, text, and the line typed into
// WoW by the PC engine through the link server's input operation and the Desktop stand-in.
#include "pc_engine_rig.hpp"
#include "nim_files.hpp"
#include "nim_text.hpp"
#include "pc_voice_learning.hpp"
#include "social_adaptive.hpp"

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


// The engine's learning service: the real manager over the rig's settings folder.
struct LearningRoad : test::EngineRig {
    LearningRoad()
        : test::EngineRig([this](PCVoiceChatOptions& o) {
              {
                  SocialContextDB db(dir / "social_context.sqlite3");
                  db.db->run("INSERT INTO adaptive_mappings (mapping_id, correction_type, source_key, source_text, "
                             "target_key, target_text, confidence, status) VALUES ('intent:rayed', 'intent', 'rayed', "
                             "'rayed', 'raid', 'raid', 0.51, 'active')");
              }
              o.learning_factory = pc_learning_factory(dir.path(), [this](SocialContextOptions& so) {
                  so.clock = &clock;
                  so.proc_root = dir / "no-proc";
                  so.root = dir / "no-root";
                  so.home = dir / "no-home";
                  so.chat_log_allowed_provider = [] { return true; };
              });
          }) {
        test::install_model(models(), "base.en");
    }
    SocialContextManager& manager() { return *learning_manager(engine->learning()); }
    void follow_wow() {
        wow_runs(true);
        clock.advance(11.0);  // the worker's next poll finds the PC's WoW
        ASSERT_TRUE(test::eventually([&] { return manager().session_uuid().has_value(); }));
    }
    // Enter, the line, Enter; the chat-log command may follow
    std::vector<Input> first_line() {
        const auto typed = desktop.inputs();
        return {typed.begin(), typed.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, typed.size()))};
    }
    std::vector<Json> journal(const std::string& event) {
        std::vector<Json> out;
        const auto text = read_file(journal_path_for(dir.path(), manager().session_uuid().value_or("")));
        for (const std::string& line : py_splitlines(text.value_or("")))
            if (auto j = parse_json(line); j && json_string(*j, "event") == event) out.push_back(*j);
        return out;
    }
};

TEST(PcRoad, TheLearningServiceJournalsAndCorrectsTheNextLine) {
    LearningRoad road;
    ASSERT_TRUE(road.engine->learning());
    road.follow_wow();
    road.turn("rayed pull now");
    EXPECT_EQ(road.first_line(), (std::vector<Input>{{"key", "ENTER"}, {"type", "/raid Pull now"}, {"key", "ENTER"}}));
    EXPECT_TRUE(test::eventually([&] { return road.journal("sent").size() == 1; }));
    EXPECT_EQ(json_string(road.journal("expression").at(0), "raw_text"), "rayed pull now");
}

TEST(PcRoad, ALineTheInputRefusedIsNeitherSentNorRepeated) {
    LearningRoad road;
    road.follow_wow();
    road.desktop.pretend_in_front(false);
    road.turn("rayed pull now");  // WoW not in front: refused
    EXPECT_TRUE(road.desktop.inputs().empty());
    road.desktop.pretend_in_front(true);
    road.clock.advance(1.0);
    road.turn("rayed pull now");  // no repeat of a line never sent: still corrected
    EXPECT_EQ(road.first_line(), (std::vector<Input>{{"key", "ENTER"}, {"type", "/raid Pull now"}, {"key", "ENTER"}}));
    // both expressions are queued before the send, the one "sent" after it
    EXPECT_TRUE(test::eventually([&] { return road.journal("sent").size() == 1; }));
    EXPECT_EQ(road.journal("expression").size(), 2u);
    EXPECT_EQ(road.journal("sent").size(), 1u);
    road.engine->shutdown();
    road.engine->learning()->close();
    road.engine->learning()->close();  // twice is harmless
}

}  // namespace
}  // namespace nim
