#include "win_quit.hpp"

#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace nim {
namespace {

TEST(QuitWatchWin32, EachConsoleEventAsksTheAppToQuit) {
    const DWORD events[] = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT};
    for (const DWORD event : events) {
        std::atomic<int> quits{0};
        QuitWatch watch([&quits] { ++quits; });
        watch.app_ended();  // the events that wait for the app find it gone already
        EXPECT_TRUE(quit_watch_console_event(event)) << event;
        EXPECT_EQ(quits.load(), 1) << event;
    }
    std::atomic<int> quits{0};
    {
        QuitWatch watch([&quits] { ++quits; });
        EXPECT_FALSE(quit_watch_console_event(99)) << "an event we do not know goes to the next routine";
    }
    EXPECT_FALSE(quit_watch_console_event(CTRL_C_EVENT)) << "no watch, no answer";
    EXPECT_EQ(quits.load(), 0);
}

TEST(QuitWatchWin32, TheSessionsEndReachesAHiddenTopLevelWindow) {
    std::atomic<int> quits{0};
    QuitWatch watch([&quits] { ++quits; });
    const HWND window = reinterpret_cast<HWND>(watch.session_window());
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow()) << "a message-only window is not told";
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_EQ(quits.load(), 0) << "asked only: the session may go on yet";
    SendMessageW(window, WM_ENDSESSION, FALSE, 0);
    EXPECT_EQ(quits.load(), 0) << "the session goes on";
    watch.app_ended();
    SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(quits.load(), 1);
}

// The system ends the process once the routine or the window answers, so each waits for
// the app's own quit first.
TEST(QuitWatchWin32, AClosingConsoleAndAnEndingSessionWaitForTheAppsQuit) {
    const std::function<void(QuitWatch&)> ends[] = {
        [](QuitWatch&) { quit_watch_console_event(CTRL_CLOSE_EVENT); },
        [](QuitWatch& watch) {
            SendMessageW(reinterpret_cast<HWND>(watch.session_window()), WM_ENDSESSION, TRUE, 0);
        },
    };
    for (const auto& end : ends) {
        std::atomic<int> quits{0};
        QuitWatch watch([&quits] { ++quits; }, {.wait_seconds = 600});
        std::atomic<bool> answered{false};
        std::thread system([&] {
            end(watch);
            answered = true;
        });
        EXPECT_TRUE(test::wait_until([&] { return quits.load() == 1; }, std::chrono::seconds(60)));
        EXPECT_FALSE(answered.load()) << "answered before the app quit";
        watch.app_ended();
        system.join();
        EXPECT_TRUE(answered.load());
    }
}

}  // namespace
}  // namespace nim
