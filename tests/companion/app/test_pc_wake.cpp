#include "pc_wake.hpp"

#include "nim_clock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// A clock answering the given readings in turn.
struct Readings {
    std::vector<double> values;
    std::size_t next = 0;
    double operator()() { return values.at(next++); }
};

}  // namespace

TEST(WakeWatch, ReportsGapsBeyondTheLimit) {
    struct Row {
        std::vector<double> readings;
        std::vector<bool> wakes;
        std::vector<double> slept;
    };
    const Row rows[] = {
        {{100.0}, {false}, {}},                                  // the first tick never wakes
        {{100.0, 120.0}, {false, false}, {}},                    // exactly the gap
        {{100.0, 120.5}, {false, true}, {20.5}},
        {{100.0, 120.5, 121.5}, {false, true, false}, {20.5}},   // once per wake
        {{100.0, 50.0, 51.0, 72.0}, {false, false, false, true}, {21.0}},  // clock set back
        {{100.0, 101.0, 1000.0}, {false, false, true}, {899.0}},
    };
    for (const auto& row : rows) {
        std::vector<double> slept;
        nim::WakeWatch watch([&](double s) { slept.push_back(s); }, Readings{row.readings});
        std::vector<bool> wakes;
        for (std::size_t i = 0; i < row.readings.size(); ++i) wakes.push_back(watch.tick());
        EXPECT_EQ(wakes, row.wakes) << row.readings.back();
        EXPECT_EQ(slept, row.slept) << row.readings.back();
    }
}

TEST(WakeWatch, ErrorOfTheHandlerPassesOnceAndTheWakeIsNotRepeated) {
    int calls = 0;
    nim::WakeWatch watch(
        [&](double) {
            ++calls;
            throw std::runtime_error("rescan failed");
        },
        Readings{{100.0, 130.0, 131.0}});
    EXPECT_FALSE(watch.tick());
    EXPECT_THROW(watch.tick(), std::runtime_error);
    EXPECT_FALSE(watch.tick());
    EXPECT_EQ(calls, 1);
}

TEST(WakeWatch, FollowsTheWallClockWithItsGap) {
    nim::FakeClock clock;
    std::vector<double> slept;
    nim::WakeWatch watch([&](double s) { slept.push_back(s); }, [&] { return clock.wall(); }, 5.0);
    EXPECT_FALSE(watch.tick());
    clock.advance(1.0);
    EXPECT_FALSE(watch.tick());
    clock.jump_wall(6.0);  // asleep: the wall clock ran on
    EXPECT_TRUE(watch.tick());
    ASSERT_EQ(slept.size(), 1u);
    EXPECT_DOUBLE_EQ(slept[0], 6.0);

    // Built with the defaults it reads the real wall clock: back-to-back ticks are no wake.
    nim::WakeWatch real([](double) { FAIL(); });
    EXPECT_FALSE(real.tick());
    EXPECT_FALSE(real.tick());
}
