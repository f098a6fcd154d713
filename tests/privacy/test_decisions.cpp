#include "nim_decisions.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "social_adaptive.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nim {
namespace {

namespace dl = decisions;

class DecisionLog : public ::testing::Test {
protected:
    void SetUp() override {
        dl::set_path(dir / "reports" / "decisions.jsonl");
        dl::set_clock(&clock);
        dl::reset_session();
    }
    void TearDown() override {
        dl::reset_session();
        dl::set_clock(nullptr);
        dl::set_path(std::nullopt);
    }
    std::vector<std::string> lines() const {
        auto data = read_file(dir / "reports" / "decisions.jsonl");
        std::vector<std::string> out;
        if (!data) return out;
        std::size_t pos = 0;
        while (pos < data->size()) {
            const auto end = data->find('\n', pos);
            out.push_back(data->substr(pos, end - pos));
            pos = end + 1;
        }
        return out;
    }
    test::TempDir dir;
    FakeClock clock{1800000000.0};
};

TEST_F(DecisionLog, RecordOpensItsOwnSessionAndWritesTheExactForm) {
    dl::record("message", Json{{"route", "local"}, {"empty", true}, {"none", nullptr}, {"recorded_s", 0.123456},
                               {"list", Json::array({0.5555, "x"})}, {"n", 7}, {"word", "Café"}});
    const auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    const auto id = dl::open_session_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 8u);
    EXPECT_EQ(l[0], "{\"session\": \"" + *id + "\", \"t\": 0.0, \"kind\": \"session_start\", \"at\": 1800000000.0}");
    EXPECT_EQ(l[1], "{\"session\": \"" + *id +
                        "\", \"t\": 0.0, \"kind\": \"message\", \"route\": \"local\", \"empty\": true, "
                        "\"recorded_s\": 0.123, \"list\": [0.556, \"x\"], \"n\": 7, \"word\": \"Café\"}");
}

TEST_F(DecisionLog, HeardGetsItsSoundKeyLastUnlessGiven) {
    dl::record("fired", Json{{"heard", "Thrall"}, {"n", 1}});
    dl::record("fired", Json{{"heard", "Thrall"}, {"sound", "mine"}, {"n", 2}});
    dl::record("fired", Json{{"heard", ""}});
    dl::record("fired", dl::mapping_fields("intent", "whisker", "whisper"));
    const Json e = dl::read();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[1]["sound"], sound_key("Thrall"));
    EXPECT_EQ(std::prev(e[1].end()).key(), "sound");
    EXPECT_EQ(e[2]["sound"], "mine");
    EXPECT_EQ(std::prev(e[2].end()).key(), "n");
    EXPECT_FALSE(e[3].contains("sound"));
    EXPECT_FALSE(e[4].contains("sound"));
    EXPECT_EQ(e[4]["word"], "whisker");
    EXPECT_EQ(e[4]["to"], "whisper");
    EXPECT_EQ(dl::mapping_fields("name", "fral", "Thrall"), (Json{{"type", "name"}, {"heard", "fral"}, {"target", "Thrall"}}));
}

TEST_F(DecisionLog, SessionsStartOnceResumeAndEnd) {
    dl::start_session(clock.wall() - 3600.0, "abcd1234-5678-90ab-cdef-000000000000");
    dl::start_session(clock.wall() - 10.0, "abcd1234-5678-90ab-cdef-000000000000");
    clock.advance(2.5);
    dl::record("message", Json{{"route", "local"}});
    dl::end_session();
    dl::end_session();
    const Json e = dl::read();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0]["session"], "abcd1234");
    EXPECT_EQ(e[0]["t"], 3600.0);
    EXPECT_EQ(e[0]["at"], 1800000000.0 - 3600.0);
    EXPECT_EQ(e[1]["t"], 3602.5);
    EXPECT_EQ(e[2]["kind"], "session_end");
    EXPECT_EQ(e[2]["at"], 1800000002.5);
    EXPECT_FALSE(dl::open_session_id());
}

TEST_F(DecisionLog, KeepsTheNewestThreeSessionsAndFiveHundredEntries) {
    for (int s = 0; s < 3; ++s) {
        dl::start_session(std::nullopt, "0000000" + std::to_string(s));
        clock.advance(5.0);
        dl::record("message", Json{{"n", s}});
    }
    EXPECT_EQ(lines().size(), 6u);
    dl::start_session(std::nullopt, "00000003");  // its opening entry trims
    auto e = dl::read();
    EXPECT_EQ(lines().size(), 5u);
    EXPECT_EQ(e[0]["session"], "00000001");

    clock.advance(5.0);
    for (int i = 0; i < 600; ++i) dl::record("message", Json{{"i", i}});
    e = dl::read();
    ASSERT_EQ(e.size(), 500u);
    EXPECT_EQ(e.back()["i"], 599);
    EXPECT_EQ(e.front()["i"], 100);
    // the next trim (an entry in a session's first second) shrinks the file the same way
    dl::start_session(std::nullopt, "00000004");
    EXPECT_EQ(lines().size(), 500u);
}

TEST_F(DecisionLog, BrokenLinesAndMissingFilesAreReadAround) {
    EXPECT_TRUE(dl::read(dir / "nothing.jsonl").empty());
    append_file(dir / "mixed.jsonl", "{\"session\": \"a\", \"kind\": \"x\"}\n{broken\n[1]\n{\"session\": \"a\", \"kind\": \"y\"}\n");
    const Json e = dl::read(dir / "mixed.jsonl");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1]["kind"], "y");
}

TEST_F(DecisionLog, AnUnwritableFolderIsOneLogLineAndNoError) {
    append_file(dir / "reports", "a file where the folder should be");
    LogCapture log;
    dl::record("message", Json{{"route", "local"}});
    EXPECT_TRUE(log.contains("Decision log: could not record message: "));
}

TEST(DecisionRounding, ShortestFormHalvesAwayFromZero) {
    EXPECT_EQ(dl::round_decimals(0.5555, 3), 0.556);
    EXPECT_EQ(dl::round_decimals(0.123456, 3), 0.123);
    EXPECT_EQ(dl::round_decimals(-2.25, 1), -2.3);
    EXPECT_EQ(dl::round_decimals(9.9999, 3), 10.0);
    EXPECT_EQ(dl::round_decimals(3.0, 3), 3.0);
    EXPECT_EQ(dl::round_decimals(1e-05, 3), 0.0);
}

}  // namespace
}  // namespace nim
