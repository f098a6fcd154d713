/*
 * Checks how a talking speed becomes a recording limit and how that speed is learned from timed
 * speech. Word counts and seconds go into TalkSpeedLearner, which turns them into words-per-minute
 * samples, saves them as JSON and answers with their median; free functions map that figure to a
 * speed name and a limit in seconds. The tests that write files use a temporary folder, and the
 * last one also switches the process-wide config folders.
 */
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_talk_speed.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace nim;

TEST(TalkSpeed, ChoicesAndLimits) {
    EXPECT_EQ(normalize_talk_speed(std::string("  FAST ")), "fast");
    EXPECT_EQ(normalize_talk_speed(std::string("warp")), "auto");
    EXPECT_EQ(normalize_talk_speed(std::nullopt), "auto");
    EXPECT_EQ(normalize_talk_speed(std::string("")), "auto");
    // The expected limits fit 2500 / wpm - 1 at 110, 145 and 180 wpm: 2500 / 110 - 1 = 21.727.
    EXPECT_DOUBLE_EQ(record_limit_seconds("slow"), 21.727272727272727);
    EXPECT_DOUBLE_EQ(record_limit_seconds("normal"), 16.241379310344826);
    EXPECT_DOUBLE_EQ(record_limit_seconds("fast"), 12.888888888888888);
    EXPECT_EQ(record_limit_seconds("auto"), record_limit_seconds("normal"));
    for (auto none : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-5.0)})
        EXPECT_EQ(limit_for_wpm(none), record_limit_seconds("normal"));
    // Rates beyond the slow and fast speeds are clamped; the formula alone would give 24 s at 100
    // wpm.
    EXPECT_EQ(limit_for_wpm(100.0), record_limit_seconds("slow"));
    EXPECT_EQ(limit_for_wpm(200.0), record_limit_seconds("fast"));
    EXPECT_NEAR(limit_for_wpm(150.0), 15.6667, 1e-4);
    // The borders lie halfway between neighbouring speeds, (110 + 145) / 2 = 127.5 and (145 + 180)
    // / 2 = 162.5, and a border value counts as the faster one.
    EXPECT_EQ(speed_for_wpm(127.4), "slow");
    EXPECT_EQ(speed_for_wpm(127.5), "normal");
    EXPECT_EQ(speed_for_wpm(162.4), "normal");
    EXPECT_EQ(speed_for_wpm(162.5), "fast");
}

TEST(TalkSpeed, LearnerSamplesAndFile) {
    test::TempDir dir;
    const auto file = dir / "talk_speed.json";
    TalkSpeedLearner learner(file);
    // Seven words are too few for a sample and zero seconds give no rate; a refused sample must
    // not create the file.
    EXPECT_FALSE(learner.add(7, 4.0));
    EXPECT_FALSE(learner.add(10, 0.0));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(learner.add(10, 4.0));
    EXPECT_EQ(learner.samples(), (std::vector<double>{150.0}));
    EXPECT_EQ(*read_file(file), "{\"wpm\": [150.0]}");
    for (double w : {160.0, 170.0}) learner.add(w / 6, 10.0);  // 16.67 and 28.33 words in 10 s
    // Three samples are not enough to learn from, so the answers fall back to normal.
    EXPECT_FALSE(learner.learned_wpm());
    EXPECT_EQ(learner.learned_speed(), "normal");
    EXPECT_EQ(learner.learned_limit_seconds(), record_limit_seconds("normal"));
    learner.add(180.0 / 6, 10.0);
    learner.add(190.0 / 6, 10.0);
    // The median of 150, 160, 170, 180 and 190, above the 162.5 border.
    EXPECT_EQ(learner.learned_wpm(), 170.0);
    EXPECT_EQ(learner.learned_speed(), "fast");
    learner.add(200.0 / 6, 10.0);  // an even count: the mean of the two middle samples
    EXPECT_DOUBLE_EQ(*learner.learned_wpm(), 175.0);
    for (int i = 0; i < 15; ++i) learner.add(20, 10.0);  // 120 wpm
    EXPECT_EQ(learner.samples().size(), 20u);
    EXPECT_EQ(learner.samples().front(), 160.0);  // the 21st sample dropped the oldest
    TalkSpeedLearner again(file);
    EXPECT_EQ(again.samples(), learner.samples());
}

TEST(TalkSpeed, FileShapesAndSaveFailure) {
    test::TempDir dir;
    const auto file = dir / "talk_speed.json";
    std::ofstream(file) << R"({"wpm": [150, "fast", -3, 160, true, null]})";
    EXPECT_EQ(TalkSpeedLearner(file).samples(), (std::vector<double>{150.0, 160.0}));
    // Unusable content has to load as no samples, without throwing.
    for (const char* bad : {"", "not json", "[1, 2]", "{\"wpm\": 5}", "\xff\xfe"}) {
        std::ofstream(file, std::ios::trunc) << bad;
        EXPECT_TRUE(TalkSpeedLearner(file).samples().empty()) << bad;
    }
    TalkSpeedLearner missing(dir / "nope" / "talk_speed.json");
    LogCapture log;
    EXPECT_TRUE(missing.add(10, 4.0));  // the save fails, the sample stays in memory
    EXPECT_TRUE(log.contains("Talking speed save warning: "));
    EXPECT_EQ(missing.samples().size(), 1u);
    // the default file goes to the settings folder, made when missing
    set_config_folders(ConfigFolders{dir / "cfg", dir / "cfg"});
    TalkSpeedLearner def;
    EXPECT_TRUE(def.add(12, 6.0));
    EXPECT_EQ(*read_file(dir / "cfg" / "talk_speed.json"), "{\"wpm\": [120.0]}");
    // The setting outlives this test, so it is reset before later tests run.
    set_config_folders(std::nullopt);
}
