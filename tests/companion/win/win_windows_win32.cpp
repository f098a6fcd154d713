// Placement, monitors and looks on windows this test makes, under Wine or Windows.
#include "win_windows.hpp"

#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nim {
namespace {

// A plain top-level window of this thread, destroyed at the end of the test.
class TestWindow {
public:
    explicit TestWindow(DWORD ex_style = 0, bool visible = false) {
        // A class name can be registered only once per process and a second RegisterClassW fails,
        // so the static's initialiser does it on the first construction and later windows reuse
        // the class.
        static const ATOM registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"NimTestPlacement";
            return RegisterClassW(&wc);
        }();
        (void)registered;
        // Without WS_VISIBLE the window starts hidden, which lets a test tell whether the code
        // under test showed it.
        window_ = CreateWindowExW(ex_style, L"NimTestPlacement", L"placement", WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0),
                                  10, 10, 200, 150, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    ~TestWindow() {
        // DestroyWindow works only on the thread that created the window, so a TestWindow has to
        // end on the thread it began on.
        if (window_) DestroyWindow(window_);
    }
    WindowHandle handle() const { return reinterpret_cast<WindowHandle>(window_); }
    HWND hwnd() const { return window_; }
    // Read from the window at each call, so a test sees style bits changed after creation.
    LONG_PTR ex_style() const { return GetWindowLongPtrW(window_, GWL_EXSTYLE); }

private:
    HWND window_ = nullptr;
};

TEST(WinWindows, PlacementSetsTheTopmostStateEachTime) {
    TestWindow w;
    ASSERT_NE(w.hwnd(), nullptr);
    WinWindows windows;
    windows.place_window(w.handle(), 100, 50, 300, 200, {.topmost = true});
    // Rect holds edges, not a size: 100 + 300 gives right 400 and 50 + 200 gives bottom 250.
    EXPECT_EQ(windows.window_rect(w.handle()), (Rect{100, 50, 400, 250}));
    EXPECT_TRUE(w.ex_style() & WS_EX_TOPMOST);
    // The window was created hidden, so placing it without a show option is expected to show it as
    // well.
    EXPECT_TRUE(windows.is_visible(w.handle()));
    // The second placement has to clear the topmost bit the first one set, and to accept negative
    // coordinates: -20000 + 300 is -19700.
    windows.place_window(w.handle(), -20000, -20000, 300, 200, {.topmost = false});
    EXPECT_EQ(windows.window_rect(w.handle()), (Rect{-20000, -20000, -19700, -19800}));
    EXPECT_FALSE(w.ex_style() & WS_EX_TOPMOST);
}

TEST(WinWindows, AHiddenWindowStaysHiddenAndAMinimisedOneIsNotVisible) {
    TestWindow hidden;
    WinWindows windows;
    // With show off the position must still be applied (40 + 250 = 290, 30 + 150 = 180) while the
    // window stays hidden.
    windows.place_window(hidden.handle(), 40, 30, 250, 150, {.topmost = true, .show = false});
    EXPECT_FALSE(IsWindowVisible(hidden.hwnd()));
    EXPECT_FALSE(windows.is_visible(hidden.handle()));
    EXPECT_EQ(windows.window_rect(hidden.handle()), (Rect{40, 30, 290, 180}));

    TestWindow shown(0, true);
    EXPECT_TRUE(windows.is_visible(shown.handle()));
    // A minimised window keeps WS_VISIBLE and IsWindowVisible still reports true for it, so
    // is_visible must look at more than that flag.
    ShowWindow(shown.hwnd(), SW_MINIMIZE);
    EXPECT_FALSE(windows.is_visible(shown.handle()));
}

TEST(WinWindows, TheScreenOfAWindowAndOfNone) {
    WinWindows windows;
    HMONITOR primary = MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    // GetMonitorInfoW fails unless cbSize is set before the call.
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(primary, &info));
    const Rect screen{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom};
    const Rect work{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};

    // The window sits at 10, 10, on the primary monitor, whose top left corner is at 0, 0. The
    // expected rectangles are therefore those of the primary monitor.
    TestWindow w(0, true);
    const screen_info of_window = windows.screen_of(w.handle());
    EXPECT_EQ(of_window.screen, screen);
    EXPECT_EQ(of_window.work, work);
    EXPECT_GE(of_window.scale, 1.0);
    // No argument and a zero handle both have to fall back to the primary monitor.
    EXPECT_EQ(windows.screen_of().screen, screen);
    EXPECT_EQ(windows.screen_of(0).screen, screen);

    // the scale is the monitor's effective DPI over 96, the way shcore reports it
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    using Fn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // Looked up at run time, so the test also works where the library or the function is absent;
    // the expected scale is then 1.0.
    auto get_dpi = shcore ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor"))) : nullptr;
    if (get_dpi) {
        UINT x = 0, y = 0;
        get_dpi(primary, 0, &x, &y);
        // For example, 144 DPI gives a scale of 1.5.
        EXPECT_DOUBLE_EQ(of_window.scale, scale_for_dpi(x));
    } else {
        EXPECT_DOUBLE_EQ(of_window.scale, 1.0);
    }
}

TEST(WinWindows, OnSomeScreenByOnePixel) {
    WinWindows windows;
    const Rect screen = windows.screen_of().screen;
    // Right and bottom are exclusive edges, so this rectangle shares just the last pixel of the
    // screen. On a 1920 by 1080 screen at 0, 0 that is pixel 1919, 1079.
    EXPECT_TRUE(windows.on_some_screen({screen.right - 1, screen.bottom - 1, screen.right + 300, screen.bottom + 300}));
    EXPECT_FALSE(windows.on_some_screen({-20000, -20000, -19700, -19800}));
}

TEST(WinWindows, KeepOffTaskbarChangesTheStyleBits) {
    WinWindows windows;
    // Starts with the app window style, so the test can see that bit removed and not merely
    // absent.
    TestWindow panel(WS_EX_APPWINDOW);
    windows.keep_off_taskbar(panel.handle());
    EXPECT_TRUE(panel.ex_style() & WS_EX_TOOLWINDOW);
    EXPECT_FALSE(panel.ex_style() & WS_EX_APPWINDOW);
    EXPECT_FALSE(panel.ex_style() & WS_EX_NOACTIVATE);

    TestWindow popup(WS_EX_APPWINDOW);
    // The second argument asks for the no-activate bit too; the panel above shows it is not added
    // by default.
    windows.keep_off_taskbar(popup.handle(), true);
    EXPECT_TRUE(popup.ex_style() & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(popup.ex_style() & WS_EX_NOACTIVATE);

    // already set, and kept when not asked
    TestWindow quiet(WS_EX_NOACTIVATE);
    windows.keep_off_taskbar(quiet.handle());
    EXPECT_TRUE(quiet.ex_style() & WS_EX_NOACTIVATE);

    EXPECT_THROW(windows.keep_off_taskbar(0), std::system_error);
    // The temporary window is destroyed at the end of this statement, so the handle kept here
    // names a window that no longer exists.
    HWND gone = TestWindow().hwnd();
    EXPECT_THROW(windows.keep_off_taskbar(reinterpret_cast<WindowHandle>(gone)), std::system_error);
}

// A 16 by 16, 32-bit icon file.
void write_icon(const std::filesystem::path& file) {
    std::string data;
    // Icon files are little-endian, so the low byte goes first; put32 likewise writes the low half
    // before the high half.
    auto put16 = [&](unsigned v) { data += static_cast<char>(v & 0xFF), data += static_cast<char>(v >> 8); };
    auto put32 = [&](unsigned v) { put16(v & 0xFFFF), put16(v >> 16); };
    // Header 40, pixels 1024 and mask 64 make 1128 bytes.
    const unsigned image_size = 40 + 16 * 16 * 4 + 16 * 4;
    put16(0), put16(1), put16(1);                                         // ICONDIR
    data += '\x10', data += '\x10', data += '\0', data += '\0';           // 16 x 16, no palette
    // The image starts at byte 22, after the 6-byte directory header and its single 16-byte entry.
    put16(1), put16(32), put32(image_size), put32(6 + 16);                // planes, bits, size, offset
    // The height is 32 for a 16-pixel icon because it counts the colour rows and the mask rows
    // together.
    put32(40), put32(16), put32(32), put16(1), put16(32), put32(0);       // BITMAPINFOHEADER
    put32(16 * 16 * 4 + 16 * 4), put32(0), put32(0), put32(0), put32(0);
    // Written low byte first as 5A 2A 1E FF, which is blue, green, red and an opaque alpha.
    for (int i = 0; i < 16 * 16; ++i) put32(0xFF1E2A5A);
    // The mask has one bit a pixel: 2 bytes a row, padded to 4, for 16 rows.
    data.append(16 * 4, '\0');
    std::ofstream(file, std::ios::binary) << data;
}

TEST(WinWindows, TitleBarColoursAndTheIcon) {
    DwmRecorder dwm;
    WinSeams seams;
    seams.set_window_attribute = dwm.seam();
    WinWindows windows(seams);
    TestWindow w;
    // Gives the four bytes of the integer as they lie in memory, the form in which the recorder
    // keeps attribute values.
    auto value = [](std::int32_t v) {
        const auto* b = reinterpret_cast<const unsigned char*>(&v);
        return std::vector<unsigned char>(b, b + 4);
    };
    windows.style_title_bar(w.handle(), "#1e2a5a", "#ffffff", std::filesystem::path("C:\\no\\such.ico"));
    // Colours are passed with red in the lowest byte, so #1e2a5a becomes 0x5A2A1E, which is
    // 5909022.
    const std::vector<DwmRecorder::Call> looks = {{w.hwnd(), 20, value(1)},
                                                  {w.hwnd(), 35, value(5909022)},
                                                  {w.hwnd(), 36, value(16777215)}};
    EXPECT_EQ(dwm.calls, looks);
    EXPECT_EQ(SendMessageW(w.hwnd(), WM_GETICON, ICON_SMALL, 0), 0);

    // stored colours that are not colours fall back to the defaults
    dwm.calls.clear();
    windows.style_title_bar(w.handle(), "", "zzzzzz");
    // Matching the same list means the default colours are #1e2a5a and #ffffff. The recorder was
    // cleared first because its calls accumulate.
    EXPECT_EQ(dwm.calls, looks);

    test::TempDir dir;
    const auto icon = dir.path() / "mark.ico";
    write_icon(icon);
    const auto not_an_icon = dir.path() / "notes.ico";
    std::ofstream(not_an_icon) << "not an icon";
    // This file exists but holds no icon, unlike the missing path above; neither may throw or set
    // an icon.
    EXPECT_NO_THROW(windows.style_title_bar(w.handle(), "#1e2a5a", "#ffffff", not_an_icon));
    EXPECT_EQ(SendMessageW(w.hwnd(), WM_GETICON, ICON_SMALL, 0), 0);
    windows.style_title_bar(w.handle(), "#1e2a5a", "#ffffff", icon);
    EXPECT_NE(SendMessageW(w.hwnd(), WM_GETICON, ICON_SMALL, 0), 0);
}

TEST(WinWindows, CornersAndTheBorderLine) {
    DwmRecorder dwm;
    WinSeams seams;
    seams.set_window_attribute = dwm.seam();
    WinWindows windows(seams);
    TestWindow w;
    windows.round_corners(w.handle());
    windows.square_edges(w.handle());
    // round_corners makes one call and square_edges two, so the indexes below depend on this
    // order.
    ASSERT_EQ(dwm.calls.size(), 3u);
    EXPECT_EQ(dwm.calls[0].attribute, 33u);
    EXPECT_EQ(dwm.calls[0].value, (std::vector<unsigned char>{2, 0, 0, 0}));
    EXPECT_EQ(dwm.calls[1].value, (std::vector<unsigned char>{1, 0, 0, 0}));
    EXPECT_EQ(dwm.calls[2].attribute, 34u);
    // These bytes are 0xFFFFFFFE, lowest byte first.
    EXPECT_EQ(dwm.calls[2].value, (std::vector<unsigned char>{0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(WinWindows, TheSystemsOwnDwmNeverFails) {
    NIM_SKIP_UNDER_WINE("DwmSetWindowAttribute");
    WinWindows windows;
    TestWindow w;
    EXPECT_NO_THROW(windows.style_title_bar(w.handle()));
    EXPECT_NO_THROW(windows.round_corners(w.handle()));
    EXPECT_NO_THROW(windows.square_edges(w.handle()));
    // A zero handle is tolerated here, whereas keep_off_taskbar throws for one.
    EXPECT_NO_THROW(windows.square_edges(0));
}

TEST(WinWindows, HandlesThatAreNoneOrGone) {
    WinWindows windows;
    HWND gone = TestWindow().hwnd();
    // A zero handle and the handle of a destroyed window must behave alike: queries give an empty
    // answer and actions do not throw.
    for (const WindowHandle h : {WindowHandle{0}, reinterpret_cast<WindowHandle>(gone)}) {
        EXPECT_EQ(windows.window_rect(h), std::nullopt);
        EXPECT_FALSE(windows.is_visible(h));
        EXPECT_NO_THROW(windows.place_window(h, 0, 0, 10, 10));
        EXPECT_NO_THROW(windows.set_foreground_window(h));
        EXPECT_GE(windows.screen_of(h).scale, 1.0);
    }
}

}  // namespace
}  // namespace nim
