#pragma once
// What the web-view layer can't do for the app's windows: the foreground, bringing a window
// in front of a full-screen game, the monitor a window is on, placing a window without
// taking the keyboard, and its looks. Handles are plain integers (HWNDs on Windows, X window
// ids on this machine) and every rectangle is in physical pixels.
#include "win_seams.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nim {

using WindowHandle = std::uintptr_t;

// (left, top, right, bottom), right and bottom exclusive.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct screen_info {
    Rect screen;         // the monitor's whole rectangle
    Rect work;           // without the taskbar (or the panels a window manager reserves)
    double scale = 1.0;  // effective DPI / 96, never below 1.0
    bool operator==(const screen_info&) const = default;
};

inline constexpr const char* DEFAULT_CAPTION_COLOR = "#1e2a5a";
inline constexpr const char* DEFAULT_CAPTION_TEXT_COLOR = "#ffffff";

// "#rrggbb" (any number of leading "#") as a COLORREF, 0x00BBGGRR; a text whose next six
// characters are not hexadecimal digits answers def.
std::uint32_t colorref(std::string_view color, std::uint32_t def);
// Effective DPI to a scale, never below 1.0 (a failed DPI call leaves 0).
double scale_for_dpi(double dpi);
// Whether the two rectangles share at least one pixel.
bool overlaps(const Rect& a, const Rect& b);

struct Placement {
    bool topmost = false;   // every placement sets the topmost state, on or off
    bool activate = false;  // without it the keyboard stays where it is
    bool show = true;       // without it a hidden window stays hidden
};

class WinWindows {
public:
    // On this machine, throws std::runtime_error when the X display can't be opened.
    explicit WinWindows(WinSeams seams = {});
    ~WinWindows();
    WinWindows(const WinWindows&) = delete;
    WinWindows& operator=(const WinWindows&) = delete;

    std::optional<WindowHandle> foreground_window();
    // Nothing for none or 0.
    void set_foreground_window(std::optional<WindowHandle> window);
    // Topmost, shown, and given the keyboard.
    void bring_to_front(WindowHandle window);
    // The monitor of the window (the foreground window when none is given), else the primary.
    screen_info screen_of(std::optional<WindowHandle> window = std::nullopt);
    // None for 0 or a window that is gone.
    std::optional<Rect> window_rect(WindowHandle window);
    bool on_some_screen(const Rect& rect);
    void place_window(WindowHandle window, double x, double y, double width, double height, Placement how = {});
    // Shown and not minimised.
    bool is_visible(WindowHandle window);
    // Whether a parked window is withdrawn as well as moved (here: while a window manager
    // runs). Its toolkit is then told to hide and show it too, or it may not draw again.
    bool parking_withdraws();
    // Dark title bar in the given colours (a text that is not a colour takes the default),
    // and the small icon when the file exists and loads as one. Never fails.
    void style_title_bar(WindowHandle window, std::string_view caption = DEFAULT_CAPTION_COLOR,
                         std::string_view text = DEFAULT_CAPTION_TEXT_COLOR,
                         const std::optional<std::filesystem::path>& icon = std::nullopt);
    // No taskbar button (and, with no_activate, never activated by a click). Throws
    // std::system_error when the window's style can't be changed.
    void keep_off_taskbar(WindowHandle window, bool no_activate = false);
    void round_corners(WindowHandle window);
    // No rounded corner and no border line, so a panel covers its screen edge exactly.
    void square_edges(WindowHandle window);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace nim
