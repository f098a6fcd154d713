#include "win_quit.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace nim {
namespace {

TEST(QuitWatch, InterruptAndTerminateAskTheAppToQuit) {
    for (const int signal : {SIGINT, SIGTERM}) {
        std::atomic<int> quits{0};
        {
            QuitWatch watch([&quits] { ++quits; });
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_TRUE(test::eventually([&] { return quits.load() == 1; })) << signal;
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_TRUE(test::eventually([&] { return quits.load() == 2; })) << "each request counts";
        }
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "the handler before the watch is back";
    }
}

}  // namespace
}  // namespace nim
