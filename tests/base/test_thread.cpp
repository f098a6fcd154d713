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

// Many threads ending one after another: their names are kept in plain bytes, cut to 63
// at a whole character, since an object with a destructor kept per thread broke MinGW's heap.
TEST(NamedThread, LongNamesAreCutAtAWholeCharacter) {
    struct Case {
        std::string name, seen;
    };
    const std::string e = "\xc3\xa9";  // é, two bytes
    std::string many_e, cut_e;
    for (int i = 0; i < 40; ++i) many_e += e;
    for (int i = 0; i < 31; ++i) cut_e += e;
    const Case cases[] = {{"NimbrelSocialContext", "NimbrelSocialContext"},
                          {std::string(100, 'x'), std::string(63, 'x')},
                          {"x" + many_e, "x" + cut_e},
                          {many_e, cut_e}};
    for (int round = 0; round < 20; ++round) {
        for (const Case& c : cases) {
            std::string seen;
            nim::NamedThread t(c.name, [&](const nim::StopEvent&) { seen = nim::current_thread_name(); });
            ASSERT_TRUE(t.join_for(30.0));
            EXPECT_EQ(seen, c.seen);
        }
    }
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
