/*
 * Carries out window operations through Win32 calls: focus, placement, monitor geometry, title-bar
 * styling and taskbar presence. Callers hold windows as plain integer handles, which are cast to
 * HWND at each call, with 0 meaning no window. The monitor scale and the DWM styling depend on two
 * optional system DLLs, bound once on first use into state shared by the methods; without them the
 * scale is 1.0 and the styling is skipped. Queries report failure through empty or fallback
 * results, while a failed change to the extended style throws.
 */
#include "win_windows.hpp"

#include "win_keys.hpp"
#include "win_wide.hpp"

#include <windows.h>

#include <mutex>
#include <system_error>
#include <vector>

namespace nim {

namespace {

// With the move and size bits set, the zeros that bring_to_front passes for position and size are
// ignored: 2 + 1 + 64 = 67.
constexpr UINT SWP_BRING_TO_FRONT = SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW;  // 67
static_assert(SWP_BRING_TO_FRONT == 67);
constexpr DWORD DWMWA_DARK_MODE = 20;
constexpr DWORD DWMWA_CORNERS = 33;
constexpr DWORD DWMWA_BORDER = 34;
constexpr DWORD DWMWA_CAPTION = 35;
constexpr DWORD DWMWA_TEXT = 36;
constexpr int DWMWCP_DONOTROUND = 1;
constexpr int DWMWCP_ROUND = 2;
constexpr std::uint32_t DWMWA_COLOR_NONE = 0xFFFFFFFE;
constexpr int MDT_EFFECTIVE_DPI = 0;

HWND hwnd(WindowHandle handle) { return reinterpret_cast<HWND>(handle); }

// Optional libraries come from the system folder only: the app's own folder is writable
// by the user, and a DLL planted there must not load into us.
HMODULE system_library(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

// Returns null when the library or the export is missing, so callers must test the pointer. The
// module is never freed, which keeps a returned pointer valid for the life of the process.
template <typename Fn>
Fn bound(const wchar_t* library, const char* name) {
    HMODULE module = system_library(library);
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

SendOutcome send_input(const std::vector<KeyRecord>& records) {
    // Value-initialised, so the time and extra-info fields that the loop leaves alone are zero.
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wVk = records[i].vk;
        inputs[i].ki.wScan = records[i].scan;
        inputs[i].ki.dwFlags = records[i].flags;
    }
    const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    // The error code is read straight after SendInput, before another API call can overwrite it.
    // It tells something only when fewer events were sent than asked for.
    return {sent, GetLastError()};
}

std::uint16_t scan_code(std::uint16_t vk) { return static_cast<std::uint16_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)); }

Rect rect_of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

// The pointers are written only inside bind, so code that reads them must call it first. A library
// that fails to load is not tried again, because call_once has already completed.
struct WinWindows::State {
    WinSeams seams;
    std::once_flag bound_once;
    GetDpiForMonitorFn get_dpi = nullptr;
    DwmSetWindowAttributeFn set_attribute = nullptr;

    void bind() {
        std::call_once(bound_once, [this] {
            get_dpi = bound<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
            set_attribute = bound<DwmSetWindowAttributeFn>(L"dwmapi.dll", "DwmSetWindowAttribute");
        });
    }

    double scale(HMONITOR monitor) {
        bind();
        if (!get_dpi) return 1.0;
        UINT dpi_x = 0, dpi_y = 0;
        get_dpi(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y);  // a failure leaves 0, read as 1.0
        return scale_for_dpi(static_cast<double>(dpi_x));
    }

    // Cosmetic: every failure is swallowed.
    void dwm_set(WindowHandle window, DWORD attribute, std::int32_t value) {
        try {
            // A supplied seam takes the place of the real call, and returning here means this path
            // does not load the DWM library.
            if (seams.set_window_attribute) {
                seams.set_window_attribute(hwnd(window), attribute, &value, sizeof value);
                return;
            }
            bind();
            if (set_attribute) set_attribute(hwnd(window), attribute, &value, sizeof value);
        } catch (...) {
        }
    }
};

WinWindows::WinWindows(WinSeams seams) : state_(std::make_unique<State>()) { state_->seams = std::move(seams); }

// Defaulted here, where State is a complete type, as the unique_ptr needs in order to delete it.
WinWindows::~WinWindows() = default;

std::optional<WindowHandle> WinWindows::foreground_window() {
    HWND window = GetForegroundWindow();
    if (!window) return std::nullopt;
    return reinterpret_cast<WindowHandle>(window);
}

void WinWindows::set_foreground_window(std::optional<WindowHandle> window) {
    // An empty optional and a 0 handle are both ignored, so a result of foreground_window can be
    // handed back without a check.
    if (!window || !*window) return;
    SetForegroundWindow(hwnd(*window));
}

void WinWindows::bring_to_front(WindowHandle window) {
    // The window stays topmost after this call, until place_window runs with topmost off.
    SetWindowPos(hwnd(window), HWND_TOPMOST, 0, 0, 0, 0, SWP_BRING_TO_FRONT);
    // Windows hands the foreground to a background program only right after input; the
    // game does nothing on an Alt tap alone.
    (void)send_records(vk_tap(VK_MENU_KEY, {}, scan_code), send_input);
    SetForegroundWindow(hwnd(window));
}

screen_info WinWindows::screen_of(std::optional<WindowHandle> window) {
    // With no window given, the screen of the foreground window is used, and the primary monitor
    // if there is none either.
    HWND target = window && *window ? hwnd(*window) : GetForegroundWindow();
    HMONITOR monitor = target ? MonitorFromWindow(target, MONITOR_DEFAULTTOPRIMARY) : nullptr;
    if (!monitor) monitor = MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!monitor || !GetMonitorInfoW(monitor, &info)) {
        // Without monitor data the primary screen's full size serves as both whole and work area,
        // so the taskbar is not subtracted.
        const Rect whole{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        return {whole, whole, 1.0};
    }
    return {rect_of(info.rcMonitor), rect_of(info.rcWork), state_->scale(monitor)};
}

std::optional<Rect> WinWindows::window_rect(WindowHandle window) {
    if (!window) return std::nullopt;
    RECT r{};
    if (!GetWindowRect(hwnd(window), &r)) return std::nullopt;
    return rect_of(r);
}

bool WinWindows::on_some_screen(const Rect& rect) {
    const RECT r{rect.left, rect.top, rect.right, rect.bottom};
    // DEFAULTTONULL makes the answer null when the rectangle touches no monitor; the other
    // defaults would always name one.
    return MonitorFromRect(&r, MONITOR_DEFAULTTONULL) != nullptr;
}

void WinWindows::place_window(WindowHandle window, double x, double y, double width, double height, Placement how) {
    UINT flags = 0;
    if (how.show) flags |= SWP_SHOWWINDOW;
    if (!how.activate) flags |= SWP_NOACTIVATE;
    // Casts drop the fraction toward zero: 10.9 becomes 10 and -10.9 becomes -10. Every call also
    // sets the topmost state anew, since no flag here preserves the z-order.
    SetWindowPos(hwnd(window), how.topmost ? HWND_TOPMOST : HWND_NOTOPMOST, static_cast<int>(x), static_cast<int>(y),
                 static_cast<int>(width), static_cast<int>(height), flags);
}

// A parked window stays shown off screen: nothing pulls it back.
bool WinWindows::parking_withdraws() { return false; }

bool WinWindows::is_visible(WindowHandle window) {
    // A minimised window still counts as visible to IsWindowVisible, hence the separate IsIconic
    // test.
    return window && IsWindowVisible(hwnd(window)) && !IsIconic(hwnd(window));
}

void WinWindows::style_title_bar(WindowHandle window, std::string_view caption, std::string_view text,
                                 const std::optional<std::filesystem::path>& icon) {
    state_->dwm_set(window, DWMWA_DARK_MODE, 1);
    state_->dwm_set(window, DWMWA_CAPTION,
                    static_cast<std::int32_t>(colorref(caption, colorref(DEFAULT_CAPTION_COLOR, 0))));
    state_->dwm_set(window, DWMWA_TEXT,
                    static_cast<std::int32_t>(colorref(text, colorref(DEFAULT_CAPTION_TEXT_COLOR, 0))));
    std::error_code ec;
    // The error_code overload keeps an unreadable path from throwing; the window then keeps its
    // present icon.
    if (!icon || !std::filesystem::is_regular_file(*icon, ec)) return;
    const int size = GetSystemMetrics(SM_CXSMICON);
    // a file that is not an icon leaves the window's own; the window keeps using a loaded
    // icon, so it is not freed
    HANDLE image = LoadImageW(nullptr, icon->wstring().c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE);
    if (image) SendMessageW(hwnd(window), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(image));
}

void WinWindows::keep_off_taskbar(WindowHandle window, bool no_activate) {
    // Changed on the window itself: the web view's own taskbar switch rebuilds the window,
    // which aborts the web view's start.
    SetLastError(0);
    LONG_PTR style = GetWindowLongPtrW(hwnd(window), GWL_EXSTYLE);
    // Zero is also a valid style, so only zero together with a last error means failure. That is
    // why the last error is cleared before the call.
    if (style == 0 && GetLastError() != 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetWindowLongPtrW failed");
    }
    // Other style bits are kept. For example, 0x40000 (app window) becomes 0x80 (tool window), and
    // 0x08000080 with no_activate.
    style = (style | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
    if (no_activate) style |= WS_EX_NOACTIVATE;
    SetLastError(0);
    // The return value is the previous style, which may rightly be 0, so the last error decides
    // here too.
    if (SetWindowLongPtrW(hwnd(window), GWL_EXSTYLE, style) == 0 && GetLastError() != 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "SetWindowLongPtrW failed");
    }
}

void WinWindows::round_corners(WindowHandle window) { state_->dwm_set(window, DWMWA_CORNERS, DWMWCP_ROUND); }

void WinWindows::square_edges(WindowHandle window) {
    state_->dwm_set(window, DWMWA_CORNERS, DWMWCP_DONOTROUND);
    // The cast keeps the bits: 0xFFFFFFFE travels as -2, and DWM reads the same four bytes.
    state_->dwm_set(window, DWMWA_BORDER, static_cast<std::int32_t>(DWMWA_COLOR_NONE));
}

}  // namespace nim
