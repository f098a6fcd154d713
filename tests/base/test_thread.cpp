#include "nim_clock.hpp"
#include "nim_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>

TEST(NamedThread, StopWakesAWaitingBodyAndJoinIsBounded) {
    std::atomic<bool> woke{false};
    std::string seen_name;
    nim::NamedThread t("companion-watch", [&](const nim::StopEvent& stop) {
        seen_name = nim::current_thread_name();
        // A long wait that only the stop event can cut short.
        woke = stop.wait(600.0);
    });
    EXPECT_TRUE(t.running());
    t.request_stop();
    EXPECT_TRUE(t.join_for(30.0));
    EXPECT_TRUE(woke);
    EXPECT_EQ(seen_name, "companion-watch");
    EXPECT_FALSE(t.running());
}

TEST(NamedThread, JoinForGivesUpOnABodyThatDoesNotStop) {
    nim::StopEvent release;
    nim::NamedThread t("slow", [&](const nim::StopEvent&) { release.wait(600.0); });
    t.request_stop();
    EXPECT_FALSE(t.join_for(0.05));
    EXPECT_TRUE(t.joinable());
    release.set();
    EXPECT_TRUE(t.join_for(30.0));
}

TEST(NamedThread, AnEscapingExceptionEndsOnlyTheBody) {
    nim::NamedThread t("thrower", [](const nim::StopEvent&) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(t.join_for(30.0));
}

TEST(BlockingQueue, FirstInFirstOutWithTimeOut) {
    nim::BlockingQueue<std::string> q;
    EXPECT_FALSE(q.get(0.01));
    q.put("a");
    q.put("b");
    EXPECT_EQ(q.get(1.0), "a");
    EXPECT_EQ(q.try_get(), "b");
    std::thread producer([&] { q.put("late"); });
    EXPECT_EQ(q.get(30.0), "late");
    producer.join();
}

TEST(FakeClock, SleepAdvancesBothClocksAndWallCanJump) {
    nim::FakeClock clock(1000.0, 5.0);
    clock.sleep(2.5);
    EXPECT_DOUBLE_EQ(clock.monotonic(), 7.5);
    EXPECT_DOUBLE_EQ(clock.wall(), 1002.5);
    clock.jump_wall(60);
    EXPECT_DOUBLE_EQ(clock.monotonic(), 7.5);
    EXPECT_DOUBLE_EQ(clock.wall(), 1062.5);
}

TEST(LocalTime, IsoWithMillisecondsInTheClocksZone) {
    nim::FakeClock clock(0.0);
    clock.set_utc_offset(3600);
    // 2026-11-01 11:34:56.789 UTC
    EXPECT_EQ(nim::local_iso_millis(clock, 1793532896.789), "2026-11-01T12:34:56.789");
    EXPECT_EQ(nim::format_local(clock, 1793532896.0, "%Y-%m-%d %H:%M"), "2026-11-01 12:34");
}
