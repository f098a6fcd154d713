/*
 * Checks how a starting copy of the app gets the loopback port from one that already runs, and how
 * a held button becomes an answer. A copy that finds the port taken sends a quit request to it and
 * keeps trying until the holder lets go or the time runs out; the holder reacts through a
 * callback, counted here in an atomic because it runs on another thread. The hold tests need no
 * threads or real time, since the caller passes in each moment.
 */
#include "companion_instance.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The connection closes on return, so the holder sees the end of the data even when the request
// has no line feed.
void send_raw(int port, std::string_view data) {
    int error = 0;
    const nim::SocketHandle fd = nim::tcp_connect(nim::loopback_endpoint(port), 5.0, error);
    if (fd) nim::socket_send(fd.get(), data.data(), data.size(), error);
}

// Waits at most about 4 s (400 times 10 ms) and returns the final comparison, so a late count
// still passes.
bool wait_for(const std::atomic<int>& value, int at_least) {
    for (int i = 0; i < 400 && value < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return value >= at_least;
}

// Port 0 gets a free port, so these tests never touch the product's own.
struct Holder {
    // Comes before instance, so it exists before the callback can run and outlives it.
    std::atomic<int> quits{0};
    nim::SingleInstance instance{[this] { ++quits; }, 0};
};

}  // namespace

TEST(SingleInstance, FreePortIsTakenAtOnceWithoutAsking) {
    Holder h;
    // False means no other copy had to be asked; the test of a running copy expects true.
    EXPECT_FALSE(h.instance.take_over(1.0));
    EXPECT_GT(h.instance.port(), 0);
}

TEST(SingleInstance, OnlyDataThatBeginsWithTheRequestQuits) {
    Holder h;
    h.instance.take_over(1.0);
    const std::pair<std::string, int> cases[] = {
        {"NIMB QUIT\n", 1}, {"NIMB QUIT", 1}, {"NIMB QUIT and more", 1}, {"nimb quit\n", 0}, {"NIMB", 0}, {"", 0},
    };
    int expected = 0;
    for (const auto& [data, adds] : cases) {
        send_raw(h.instance.port(), data);
        expected += adds;
        // A later good request proves the earlier one was read and ignored.
        send_raw(h.instance.port(), "NIMB QUIT\n");
        // Every round adds its own count plus one for the good request: 2, 4 and 6 after the first
        // three cases, then 7, 8 and 9 for the ignored ones.
        ++expected;
        EXPECT_TRUE(wait_for(h.quits, expected)) << data;
        EXPECT_EQ(h.quits, expected) << data;
    }
}

TEST(SingleInstance, TakeOverFromACopyThatLetsGo) {
    // On the heap, and closed by a second thread, because take_over below blocks this one until
    // the port is free.
    auto running = std::make_unique<Holder>();
    running->instance.take_over(1.0);
    const int port = running->instance.port();
    // The running copy closes its port when it sees the request, as the app's quit does.
    std::thread closer([&] {
        wait_for(running->quits, 1);
        running->instance.close();
    });
    std::atomic<int> quits{0};
    nim::SingleInstance next([&] { ++quits; }, port);
    EXPECT_TRUE(next.take_over(20.0));
    closer.join();
    EXPECT_EQ(next.port(), port);
}

// Where the system keeps a port with closed connections on it from a new listener (Windows'
// exclusive use, Wine), the next copy could not listen if the running one closed first.
TEST(SingleInstance, TheAskerClosesFirstSoNoClosedConnectionHoldsThePort) {
    Holder h;
    h.instance.take_over(1.0);
    const int port = h.instance.port();
    {
        int error = 0;
        nim::SocketHandle asker = nim::tcp_connect(nim::loopback_endpoint(port), 5.0, error);
        ASSERT_TRUE(asker);
        const std::string_view request = "NIMB QUIT\n";
        ASSERT_EQ(nim::socket_send(asker.get(), request.data(), request.size(), error),
                  static_cast<std::ptrdiff_t>(request.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // an asker slower to close than the holder is to read
    }
    ASSERT_TRUE(wait_for(h.quits, 1));
    // In TCP the end that closes first keeps the closed connection for a while. Zero on this port
    // means the asker was that end.
    EXPECT_EQ(nim::test::closed_waiting_on(port), 0);
}

TEST(SingleInstance, CopyThatNeverLetsGoMakesTakeOverRaise) {
    Holder stubborn;
    // Its callback only counts and the port stays open, so the newcomer has to give up after 0.7
    // s.
    stubborn.instance.take_over(1.0);
    nim::SingleInstance next([] {}, stubborn.instance.port());
    EXPECT_THROW(next.take_over(0.7), std::system_error);
    EXPECT_GE(stubborn.quits, 1) << "the request should have reached the holder";
}

TEST(HoldToAnswer, Rules) {
    struct Step {
        double now;
        bool accept, decline;
        std::optional<bool> answer;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Each step gives the time, the two buttons and the expected answer. In the fourth case the
    // first hold lasts from 0.1 to 1.0, 0.9 s, and is lost on release; the next starts at 1.1 and
    // answers at 2.1.
    const Case cases[] = {
        {"a hold of one second accepts", {{0.0, false, false, {}}, {0.1, true, false, {}}, {1.0, true, false, {}},
                                           {1.1, true, false, true}}},
        {"decline likewise", {{0.0, false, false, {}}, {0.5, false, true, {}}, {1.5, false, true, false}}},
        {"held when the question opens counts only after a release",
         {{0.0, true, false, {}}, {5.0, true, false, {}}, {5.1, false, false, {}}, {5.2, true, false, {}},
          {6.2, true, false, true}}},
        {"a tap of 0.9 s answers nothing and the next hold times afresh",
         {{0.0, false, false, {}}, {0.1, true, false, {}}, {1.0, false, false, {}}, {1.1, true, false, {}},
          {2.0, true, false, {}}, {2.1, true, false, true}}},
        {"both held answer nothing; releasing decline starts accept's timer",
         {{0.0, false, false, {}}, {0.25, true, true, {}}, {3.0, true, true, {}}, {3.25, true, false, {}},
          {4.0, true, false, {}}, {4.25, true, false, true}}},
    };
    for (const auto& c : cases) {
        // A fresh object per case, since it remembers the release and the start of a hold.
        nim::HoldToAnswer hold;
        for (const auto& s : c.steps) EXPECT_EQ(hold.update(s.now, s.accept, s.decline), s.answer) << c.name << " @" << s.now;
    }
}

TEST(HoldToAnswer, Progress) {
    nim::HoldToAnswer hold;
    // Both buttons must be seen released first, or the press that follows would not count as a new
    // hold.
    hold.update(0.0, false, false);
    EXPECT_EQ(hold.progress(0.0, "accept"), 0.0);
    hold.update(1.0, true, false);
    // The hold began at 1.0, so at 1.5 half of the one second is done. At 3.0 the value stops at
    // 1.
    EXPECT_DOUBLE_EQ(hold.progress(1.5, "accept"), 0.5);
    EXPECT_EQ(hold.progress(3.0, "accept"), 1.0);
    EXPECT_EQ(hold.progress(1.5, "decline"), 0.0);
}
