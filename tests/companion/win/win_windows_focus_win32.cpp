// What takes the keyboard: a window brought in front of another program's, and the tray
// menu driven by the keyboard.
#include "win_test_support_win32.hpp"
#include "win_tray.hpp"
#include "win_windows.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace nim {
namespace {

void tap(WORD vk) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
}

TEST(WinWindowsFocus, BringToFrontTakesTheForegroundAndStaysTopmostUntilPlaced) {
    test::TempDir dir;
    test::TargetWindow game(dir.path());
    ASSERT_TRUE(game.focus());
    WinWindows windows;
    const auto game_handle = reinterpret_cast<WindowHandle>(game.window());
    EXPECT_EQ(windows.foreground_window(), game_handle);

    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"NimTestAsk";
    RegisterClassW(&wc);
    HWND ask = CreateWindowExW(0, L"NimTestAsk", L"ask", WS_POPUP, 100, 100, 300, 200, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(ask, nullptr);
    const auto ask_handle = reinterpret_cast<WindowHandle>(ask);
    // a placement without activate shows the window and leaves the game in front
    windows.place_window(ask_handle, 100, 100, 300, 200, {.topmost = true});
    EXPECT_TRUE(windows.is_visible(ask_handle));
    EXPECT_EQ(windows.foreground_window(), game_handle);

    windows.bring_to_front(ask_handle);
    EXPECT_TRUE(test::wait_until([&] { return windows.foreground_window() == ask_handle; }, std::chrono::seconds(3)));
    EXPECT_TRUE(GetWindowLongPtrW(ask, GWL_EXSTYLE) & WS_EX_TOPMOST);
    windows.place_window(ask_handle, 100, 100, 300, 200, {.topmost = false, .activate = true});
    EXPECT_FALSE(GetWindowLongPtrW(ask, GWL_EXSTYLE) & WS_EX_TOPMOST);

    windows.set_foreground_window(game_handle);
    EXPECT_TRUE(test::wait_until([&] { return windows.foreground_window() == game_handle; }, std::chrono::seconds(3)));
    DestroyWindow(ask);
}

TEST(WinWindowsFocus, TheTrayMenuChoosesQuitByKeyboard) {
    std::mutex mutex;
    std::vector<std::string> heard;
    TrayIcon tray({.on_event =
                       [&](const std::string& event) {
                           std::lock_guard lock(mutex);
                           heard.push_back(event);
                       },
                   .autostart_checked = [] { return true; }});
    ASSERT_TRUE(tray.start()) << tray.error().value_or("");
    HWND hwnd = reinterpret_cast<HWND>(*tray.window());
    PostMessageW(hwnd, WM_APP + 1, 1, WM_RBUTTONUP);
    // the menu is up once a popup menu window belongs to the tray thread
    const DWORD tray_thread = GetWindowThreadProcessId(hwnd, nullptr);
    auto menu_up = [&] {
        HWND menu = FindWindowW(L"#32768", nullptr);
        return menu && IsWindowVisible(menu) && GetWindowThreadProcessId(menu, nullptr) == tray_thread;
    };
    ASSERT_TRUE(test::wait_until(menu_up, std::chrono::seconds(5)));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(heard.empty());  // nothing before the menu is gone
    }
    tap(VK_UP);  // from no row, up wraps to the last: Quit
    tap(VK_RETURN);
    const bool chosen = test::wait_until([&] {
        std::lock_guard lock(mutex);
        return !heard.empty();
    }, std::chrono::seconds(5));
    if (!chosen) tap(VK_ESCAPE);
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"quit"}));
}

}  // namespace
}  // namespace nim
