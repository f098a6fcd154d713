// This machine's tray: none unless a test asks for one, and then what it would show.
#include "win_tray.hpp"

#include "nim_thread.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace nim {
namespace {

struct Heard {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;  // (event, thread)
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& event) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, current_thread_name());
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

TEST(TrayIcon, ThisMachineRunsWithoutATrayByDefault) {
    Heard heard;
    TrayIcon tray({.on_event = heard.sink()});
    EXPECT_FALSE(tray.start(0.1));
    EXPECT_TRUE(tray.error());
    tray.set_tip("Nimbrel: ready");
    tray.refresh();
    tray.deliver("open");
    tray.stop();  // at once
    EXPECT_EQ(tray.record().adds, 0);
    EXPECT_EQ(heard.size(), 0u);
}

TEST(TrayIcon, AStartedStandInShowsTheTipAndDeliversOnItsThread) {
    Heard heard;
    TrayIcon tray({.on_event = heard.sink(), .starts = true});
    tray.set_tip("before the window");
    ASSERT_TRUE(tray.start());
    EXPECT_EQ(tray.record().tip, "before the window");  // the first add uses it
    EXPECT_EQ(tray.record().adds, 1);

    tray.set_tip(std::string(200, 'x'));
    EXPECT_EQ(tray.record().tip, std::string(127, 'x'));
    tray.set_tip(std::string(200, 'x'));  // the same after the cut: nothing sent
    EXPECT_EQ(tray.record().tip_updates, 1);

    tray.refresh();
    EXPECT_EQ(tray.record().refreshes, 1);
    EXPECT_EQ(tray.record().adds, 2);

    for (const char* event : {"open", "panel", "quit"}) tray.deliver(event);
    ASSERT_TRUE(test::eventually([&] { return heard.size() == 3; }));
    tray.stop();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"open", TRAY_THREAD_NAME}, {"panel", TRAY_THREAD_NAME}, {"quit", TRAY_THREAD_NAME}};
    EXPECT_EQ(heard.events, expected);
    tray.deliver("open");  // after stop: nothing
    tray.stop();
    EXPECT_EQ(heard.size(), 3u);
}

}  // namespace
}  // namespace nim
