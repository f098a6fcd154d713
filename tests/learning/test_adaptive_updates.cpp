/*
 * Passes two hand-made updates to print_adaptive_updates and checks both of its outputs, the log
 * lines and the "mapping" entries among the decisions.
 */
#include "nim_decisions.hpp"
#include "nim_log.hpp"
#include "social_adaptive_updates.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace nim;

// The decisions path and clock are global, so they are set before printing and put back at the
// end.
TEST(AdaptiveUpdates, DecisionEntriesAndLogLines) {
    test::TempDir dir;
    FakeClock clock;
    decisions::set_path(dir / "decisions.jsonl");
    decisions::set_clock(&clock);
    decisions::reset_session();
    LogCapture log;
    // Confidence and status stay unset, to show what stands in for them: 0 and "candidate".
    adaptive_update fresh;
    fresh.type = "emote_action";
    fresh.source = "it's";
    fresh.target = "dance";
    adaptive_update switched;
    switched.type = "command";
    // Text with double quotes is logged in single quotes, and text with an apostrophe in double
    // quotes.
    switched.source = "say \"hi\"";
    switched.target = "/wave";
    switched.confidence = 0.98765;
    switched.status = "ACTIVE";
    switched.switched = true;
    print_adaptive_updates({fresh, switched});

    EXPECT_TRUE(log.has_line("Adaptive correction candidate: [emote_action] \"it's\" -> 'dance' confidence=0.000"));
    EXPECT_TRUE(log.has_line("Adaptive correction ACTIVE: [command] 'say \"hi\"' -> '/wave' confidence=0.988"));
    const Json entries = decisions::read();
    std::vector<Json> mappings;
    // Only entries of the kind under test are counted.
    for (const auto& e : entries)
        if (e["kind"] == "mapping") mappings.push_back(e);
    ASSERT_EQ(mappings.size(), 2u);
    EXPECT_EQ(mappings[0]["status"], "candidate");
    EXPECT_EQ(mappings[0]["confidence"], 0);
    EXPECT_EQ(mappings[0]["type"], "emote_action");
    EXPECT_EQ(mappings[0]["word"], "it's");
    EXPECT_EQ(mappings[0]["to"], "dance");
    EXPECT_EQ(mappings[1]["status"], "ACTIVE");
    decisions::set_clock(nullptr);
    decisions::set_path(std::nullopt);
    decisions::reset_session();
}
