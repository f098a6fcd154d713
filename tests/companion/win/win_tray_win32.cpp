// The tray's hidden window and icon under Wine or Windows: clicks sent as the shell sends
// them, a taskbar restart, the tip and the stop.
#include "win_tray.hpp"

#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace nim {
namespace {

constexpr UINT WM_TRAY = WM_APP + 1;

struct Heard {
    std::mutex mutex;
    std::vector<std::string> events;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST(TrayIcon, TheHiddenWindowHearsClicksAndTheTaskbarsRestart) {
    Heard heard;
    TrayIcon tray({.on_event = heard.sink(), .icon_file = "C:\\no\\such\\tray.ico"});
    tray.set_tip("Nimbrel: starting");
    ASSERT_TRUE(tray.start()) << tray.error().value_or("");
    const auto handle = tray.window();
    ASSERT_TRUE(handle);
    HWND hwnd = reinterpret_cast<HWND>(*handle);
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    EXPECT_STREQ(name, L"NimbrelCompanionTray");
    GetWindowTextW(hwnd, name, 64);
    EXPECT_STREQ(name, L"Nimbrel tray");
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_EQ(GetAncestor(hwnd, GA_PARENT), GetDesktopWindow());  // top-level, not message-only
    EXPECT_EQ(tray.record().tip, "Nimbrel: starting");

    SendMessageW(hwnd, WM_TRAY, 1, WM_LBUTTONUP);
    SendMessageW(hwnd, WM_TRAY, 1, WM_LBUTTONDBLCLK);
    SendMessageW(hwnd, WM_TRAY, 1, WM_MOUSEMOVE);
    EXPECT_EQ(heard.get(), (std::vector<std::string>{"open", "open"}));

    tray.set_tip(std::string(200, 'y'));
    EXPECT_EQ(tray.record().tip, std::string(127, 'y'));
    tray.set_tip(std::string(130, 'y'));
    EXPECT_EQ(tray.record().tip_updates, 1);

    const int adds = tray.record().adds;
    SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_EQ(tray.record().adds, adds + 1);
    EXPECT_EQ(tray.record().tip, std::string(127, 'y'));  // the latest tip
    tray.refresh();
    EXPECT_EQ(tray.record().adds, adds + 2);

    tray.stop();
    EXPECT_FALSE(tray.window());
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(heard.get().size(), 2u);
}

TEST(TrayIcon, DeliveredClicksAndChoicesComeThroughTheWindow) {
    Heard heard;
    TrayIcon tray({.on_event = heard.sink()});
    ASSERT_TRUE(tray.start()) << tray.error().value_or("");
    for (const char* event : {"open", "panel", "autostart", "quit", "no such choice"}) tray.deliver(event);
    const std::vector<std::string> expected{"open", "panel", "autostart", "quit"};
    EXPECT_TRUE(test::wait_until([&] { return heard.get().size() >= expected.size(); }));
    tray.stop();
    EXPECT_EQ(heard.get(), expected);
    tray.deliver("quit");  // after stop: nothing
    EXPECT_EQ(heard.get(), expected);
}

TEST(TrayIcon, StopWithoutAWindowReturnsAtOnce) {
    TrayIcon never({});
    const auto start = std::chrono::steady_clock::now();
    never.stop();
    never.refresh();
    never.set_tip("nothing to show it on");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(never.record().adds, 0);

    TrayIcon refused({.starts = false});  // as a test asks for no tray
    EXPECT_FALSE(refused.start());
    EXPECT_EQ(refused.error(), std::optional<std::string>("the taskbar did not accept the icon"));
    EXPECT_FALSE(refused.window());
    refused.stop();
}

}  // namespace
}  // namespace nim
