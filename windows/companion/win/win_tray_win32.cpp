/*
 * Keeps an icon in the taskbar's notification area, driven by a hidden window on a thread of its
 * own. start launches that thread and waits until run has either added the icon or failed. After
 * that, set_tip and refresh call the shell straight from the caller's thread, while deliver and
 * stop only post messages to the window. Clicks, menu choices and delivered events meet in the
 * window procedure, which hands them to on_event on the tray thread. Both sides share one State,
 * which the thread also owns, so it outlives the TrayIcon if the thread does.
 */
#include "win_tray.hpp"

#include "nim_thread.hpp"
#include "nim_utf8.hpp"
#include "win_wide.hpp"

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace nim {

namespace {

// The shell sends this message to the window for mouse activity on the icon; numbers from WM_APP
// up are free for an application's own use.
constexpr UINT WM_TRAY = WM_APP + 1;
// A menu choice made without the menu (deliver): its item id in wparam.
constexpr UINT WM_TRAY_CHOICE = WM_APP + 2;
// Together with the window handle this names the icon to the shell, so add, modify and delete must
// all pass the same number.
constexpr UINT TRAY_ID = 1;

}  // namespace

// The window handle, the tip and the error are touched only under the lock, and so is
// every Shell_NotifyIconW call: the shell's check thread sets the tip every second and the
// tray-choice thread refreshes, while the tray thread adds and deletes.
struct TrayIcon::State {
    // Filled by the constructor before the thread exists, so the tray thread reads it without the
    // lock.
    TrayOptions options;
    mutable std::mutex mutex;
    std::condition_variable ready_cv;
    // Set once run has an outcome, good or bad, and never reset; start waits on it.
    bool ready = false;
    // Null until run stores it and again after WM_DESTROY. The other methods take null to mean
    // there is no icon to touch.
    HWND window = nullptr;
    HICON icon = nullptr;
    std::u16string tip;
    // Never cleared once set, so later calls of start keep returning false.
    std::optional<std::string> error;
    Record record;
    UINT taskbar_created = 0;
    NamedThread thread;
    // Never reset, so the thread is launched at most once; a start after a stop makes no new icon.
    bool started = false;

    // Every call fills a fresh record; nothing sets a version, so the callback's lParam
    // carries the mouse message itself.
    NOTIFYICONDATAW data(UINT flags) const {
        // The zero fill also supplies the tip's terminator, since the copy below brings none.
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof d;
        d.hWnd = window;
        d.uID = TRAY_ID;
        d.uFlags = flags;
        d.uCallbackMessage = WM_TRAY;
        d.hIcon = icon;
        // The copy has no bound of its own: the tip must fit szTip with one unit left for the
        // terminator.
        std::memcpy(d.szTip, tip.data(), tip.size() * sizeof(char16_t));
        return d;
    }
    // Under the lock.
    bool add_locked() {
        // Needs icon and window already set, since data reads both. The record counts the attempt
        // before the shell answers, so adds includes refused ones.
        NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
        ++record.adds;
        record.tip = from_utf16(tip);
        return Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
    }
    void delete_locked() {
        // The window and the id are enough to find the icon for a delete, so no flag marks another
        // field as valid.
        NOTIFYICONDATAW d = data(0);
        ++record.deletes;
        Shell_NotifyIconW(NIM_DELETE, &d);
    }

    // Called without the lock, so a handler may itself call set_tip or refresh, which take it.
    void report(const std::optional<std::string>& event) {
        if (event && options.on_event) options.on_event(*event);
    }

    // An exception from the callback counts as unchecked: the menu still opens, and nothing is
    // thrown through the window procedure.
    bool autostart_on() {
        try {
            return options.autostart_checked && options.autostart_checked();
        } catch (...) {
            return false;
        }
    }

    // The menu is built anew for each opening, so the autostart mark shows the state of that
    // moment.
    void show_menu(HWND hwnd) {
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        int chosen = 0;
        for (const TrayMenuItem& item : MENU_ITEMS) {
            if (std::string_view(item.event) == "quit") AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            UINT flags = MF_STRING;
            if (std::string_view(item.event) == "autostart" && autostart_on()) flags |= MF_CHECKED;
            AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.id), wide(item.label).c_str());
        }
        POINT at{};
        GetCursorPos(&at);
        // without the foreground the menu would not close on a click elsewhere
        SetForegroundWindow(hwnd);
        // With TPM_RETURNCMD the call blocks until the menu closes and returns the chosen item's
        // id, or 0 when it was dismissed; TPM_NONOTIFY keeps the window from getting menu messages
        // as well.
        chosen = static_cast<int>(TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, 0,
                                                 hwnd, nullptr));
        // The customary empty message after a notification icon's menu; without it the next menu
        // may close as soon as it opens.
        PostMessageW(hwnd, WM_NULL, 0, 0);
        DestroyMenu(menu);
        report(tray_menu_event(chosen));
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        // CreateWindowExW passes the State along here. Messages that come earlier find no pointer
        // and take the default path below; this one goes on to DefWindowProcW, whose answer lets
        // the creation continue.
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
        if (message == WM_TRAY) {
            const auto mouse = static_cast<UINT>(lparam);
            // One double click can match more than once, as button-up and as double-click, so the
            // handler may get "open" repeatedly.
            if (mouse == WM_LBUTTONUP || mouse == WM_LBUTTONDBLCLK) {
                self->report("open");
            } else if (mouse == WM_RBUTTONUP || mouse == WM_CONTEXTMENU) {
                self->show_menu(hwnd);
            }
            return 0;
        }
        if (message == WM_TRAY_CHOICE) {
            self->report(tray_menu_event(static_cast<int>(wparam)));
            return 0;
        }
        // The first test matters if registration failed: the id would then be 0, which equals
        // WM_NULL, the message show_menu posts, and each menu would add the icon again.
        if (self->taskbar_created && message == self->taskbar_created) {
            std::lock_guard lock(self->mutex);  // the taskbar restarted: the icon is gone from it
            if (self->window) self->add_locked();
            return 0;
        }
        switch (message) {
        case WM_CLOSE:
            // A window can only be destroyed by the thread that made it, which is why stop posts
            // WM_CLOSE instead of destroying it directly.
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY: {
            std::lock_guard lock(self->mutex);
            // The icon goes first, since data still needs the handle. Both steps share one lock,
            // so no refresh or tip update can fall between them.
            self->delete_locked();
            self->window = nullptr;
            PostQuitMessage(0);
            return 0;
        }
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    // Tries the configured file, then the program's own icon resources 1 and 101, then the
    // system's stock icon. A file that is absent or does not load just leads to the next choice.
    HICON choose_icon(HINSTANCE instance) {
        std::error_code ec;
        if (!options.icon_file.empty() && std::filesystem::is_regular_file(options.icon_file, ec)) {
            HANDLE loaded = LoadImageW(nullptr, options.icon_file.wstring().c_str(), IMAGE_ICON,
                                       GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE);
            if (loaded) return static_cast<HICON>(loaded);
        }
        for (WORD id : {WORD{1}, WORD{101}}) {
            HANDLE own = LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED);
            if (own) return static_cast<HICON>(own);
        }
        return LoadIconW(nullptr, IDI_APPLICATION);
    }

    // Takes the lock itself, so callers must have released it. Changing the flag under the lock
    // keeps start from missing the wake-up.
    void mark_ready() {
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        ready_cv.notify_all();
    }

    void run() {
        // Done before the window exists, so the procedure knows the id from its first message on.
        taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
        HINSTANCE instance = GetModuleHandleW(nullptr);
        const std::wstring class_name = wide(TRAY_WINDOW_CLASS);
        WNDCLASSW wc{};
        wc.lpfnWndProc = procedure;
        wc.hInstance = instance;
        wc.lpszClassName = class_name.c_str();
        RegisterClassW(&wc);  // already registered by an earlier icon: fine
        // A top-level window, never shown: a message-only window would not hear "TaskbarCreated".
        HWND hwnd = CreateWindowExW(0, class_name.c_str(), wide(TRAY_WINDOW_TITLE).c_str(), 0, 0, 0, 0, 0, nullptr,
                                    nullptr, instance, this);
        if (!hwnd) {
            {
                std::lock_guard lock(mutex);
                error = "CreateWindowExW failed (" + std::to_string(GetLastError()) + ")";
            }
            // Failure is signalled too, or start would wait out its whole timeout.
            mark_ready();
            return;
        }
        HICON chosen = choose_icon(instance);
        {
            std::lock_guard lock(mutex);
            icon = chosen;
            window = hwnd;
            // A refused icon leaves the window and its loop running, so a later taskbar restart
            // can still add it; the error stays.
            if (!add_locked()) error = "the taskbar did not accept the icon";
        }
        mark_ready();
        MSG msg;
        // Ends on WM_QUIT, which gives 0, and on a failure, which gives -1.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
};

TrayIcon::TrayIcon(TrayOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

TrayIcon::~TrayIcon() { stop(); }

// Returns true only with a window and no error. Waiting releases the lock, which run needs to
// store its results. On a timeout the thread is left running, and a later call waits for it again.
bool TrayIcon::start(double timeout_seconds) {
    std::unique_lock lock(state_->mutex);
    if (state_->options.starts == false) {
        state_->error = "the taskbar did not accept the icon";
        return false;
    }
    if (!state_->started) {
        state_->started = true;
        // The thread keeps the state alive: a stop that gave up waiting leaves it running.
        state_->thread = NamedThread(TRAY_THREAD_NAME, [state = state_](const StopEvent&) { state->run(); });
    }
    state_->ready_cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] { return state_->ready; });
    return state_->window != nullptr && !state_->error;
}

// Removes and adds the icon under one hold of the lock, so no other shell call comes between.
void TrayIcon::refresh() {
    std::lock_guard lock(state_->mutex);
    if (!state_->window) return;
    ++state_->record.refreshes;
    state_->delete_locked();
    state_->add_locked();
}

// Without a window the tip is only stored, and the later add carries it. An unchanged tip returns
// early and spares the shell a call.
void TrayIcon::set_tip(std::string_view tip) {
    const std::u16string units = tray_tip_units(tip);
    std::lock_guard lock(state_->mutex);
    if (units == state_->tip) return;
    state_->tip = units;
    if (!state_->window) return;
    NOTIFYICONDATAW d = state_->data(NIF_TIP);
    ++state_->record.tip_updates;
    state_->record.tip = from_utf16(units);
    Shell_NotifyIconW(NIM_MODIFY, &d);
}

// The lock is released before the join because the WM_DESTROY handler needs it; holding it here
// would block the tray thread until the wait ran out.
void TrayIcon::stop() {
    HWND hwnd = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        hwnd = state_->window;
    }
    if (hwnd) PostMessageW(hwnd, WM_CLOSE, 0, 0);
    if (state_->thread.joinable() && !state_->thread.join_for(TRAY_STOP_SECONDS)) state_->thread.detach();
}

std::optional<std::string> TrayIcon::error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

std::optional<std::uintptr_t> TrayIcon::window() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->window) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(state_->window);
}

TrayIcon::Record TrayIcon::record() const {
    std::lock_guard lock(state_->mutex);
    return state_->record;
}

// An event that is neither "open" nor in the menu posts nothing, and neither does a call without a
// window.
void TrayIcon::deliver(const std::string& event) {
    HWND hwnd = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        hwnd = state_->window;
    }
    if (!hwnd) return;
    // As a click or a menu choice would: through the window, so the event comes on the tray thread.
    if (event == "open") {
        PostMessageW(hwnd, WM_TRAY, 0, WM_LBUTTONUP);
        return;
    }
    for (const TrayMenuItem& item : MENU_ITEMS)
        if (event == item.event) PostMessageW(hwnd, WM_TRAY_CHOICE, static_cast<WPARAM>(item.id), 0);
}

}  // namespace nim
