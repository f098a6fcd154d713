#pragma once
// The app's icon in the taskbar's notification area: a hidden window with its own message
// loop on the thread "companion-tray"; a left click reports "open", a right click opens the
// menu, and the choices arrive as event strings through on_event, on that thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nim {

struct TrayMenuItem {
    int id;
    const char* event;
    const char* label;
};
// In menu order; a separator stands before "quit".
inline constexpr std::array<TrayMenuItem, 4> MENU_ITEMS = {{
    {1, "open", "Open Nimbrel"},
    {2, "panel", "Open the side panel"},
    {3, "autostart", "Start with Windows"},
    {4, "quit", "Quit"},
}};
inline constexpr const char* TRAY_THREAD_NAME = "companion-tray";
inline constexpr const char* TRAY_WINDOW_CLASS = "NimbrelCompanionTray";
inline constexpr const char* TRAY_WINDOW_TITLE = "Nimbrel tray";
// The tip field holds 128 UTF-16 units with its terminating zero.
inline constexpr std::size_t TRAY_TIP_UNITS = 127;
inline constexpr double TRAY_STOP_SECONDS = 3.0;

// The tip as it fits the field: its first 127 UTF-16 units, never half a surrogate pair.
std::u16string tray_tip_units(std::string_view tip);
// The event of a menu id; none for 0 (dismissed) or an unknown id.
std::optional<std::string> tray_menu_event(int id);

struct TrayOptions {
    std::function<void(const std::string&)> on_event;
    // Whether Start with Windows is on (its menu row's check mark); empty: off.
    std::function<bool()> autostart_checked;
    // icons/tray.ico of the app's resources; the executable's own icon when it is missing.
    std::filesystem::path icon_file;
    // For tests, what start answers. This machine has no notification area, so its stand-in
    // starts only when told true; on Windows false refuses as a taskbar that takes no icon
    // would, and true or none is the real icon.
    std::optional<bool> starts;
};

class TrayIcon {
public:
    explicit TrayIcon(TrayOptions options);
    ~TrayIcon();  // stops
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Starts the thread and waits until it is ready or the time is up; true only when the
    // window exists and the icon was accepted.
    bool start(double timeout_seconds = 5.0);
    // Takes the icon away and adds it again, so a changed taskbar-corner setting applies at once.
    void refresh();
    // Sent only when it differs from the current tip; kept for the first add otherwise.
    void set_tip(std::string_view tip);
    // Closes the window and waits at most TRAY_STOP_SECONDS for the thread.
    void stop();
    // Why start failed, if it did.
    std::optional<std::string> error() const;
    // The hidden window (an HWND on Windows), none before it exists and after it is gone.
    std::optional<std::uintptr_t> window() const;

    // What has gone to the notification area so far, for tests.
    struct Record {
        std::string tip;        // the tip as last sent, cut to fit
        int adds = 0;           // the first add, re-adds after a taskbar restart and refreshes
        int deletes = 0;
        int tip_updates = 0;
        int refreshes = 0;
    };
    Record record() const;
    // This machine's stand-in: an event as a click or menu choice would report it, on the tray thread.
    void deliver(const std::string& event);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace nim
