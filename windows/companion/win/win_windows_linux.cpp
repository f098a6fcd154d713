// This machine's windows are X11 windows: the app's GTK windows and the web view hand out
// their X window ids, and everything here goes over one connection of our own, one call at
// a time under its lock.
#include "win_windows.hpp"

#include "win_x11_trap.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace nim {

namespace {

constexpr long NET_WM_STATE_REMOVE = 0;
constexpr long NET_WM_STATE_ADD = 1;

}  // namespace

struct WinWindows::State {
    std::mutex mutex;
    Display* display = nullptr;
    Window root = 0;
    // Kept off the taskbar: a manager forgets a withdrawn window's states, so they are
    // given again each time such a window comes back on screen.
    std::set<Window> off_taskbar;

    Atom atom(const char* name) { return XInternAtom(display, name, False); }

    // A window manager announces itself through _NET_SUPPORTING_WM_CHECK on the root.
    bool window_manager() {
        const auto check = cardinal_property(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
        return !check.empty() && check[0] != 0;
    }

    std::vector<unsigned long> cardinal_property(Window window, const char* name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        ErrorTrap trap(display);
        if (XGetWindowProperty(display, window, atom(name), 0, 1024, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);  // 32-bit items arrive as longs
            out.assign(values, values + count);
        }
        if (data) XFree(data);
        if (trap.finish()) out.clear();
        return out;
    }

    std::vector<Atom> net_wm_state(Window window) {
        std::vector<Atom> out;
        for (unsigned long a : cardinal_property(window, "_NET_WM_STATE", XA_ATOM)) out.push_back(a);
        return out;
    }

    bool mapped(Window window) {
        XWindowAttributes attrs;
        ErrorTrap trap(display);
        const bool ok = XGetWindowAttributes(display, window, &attrs) != 0;
        return trap.finish() == 0 && ok && attrs.map_state != IsUnmapped;
    }

    // A mapped window's state goes through the window manager; an unmapped one's (or any
    // window's without a manager) is the property itself, which a manager reads at the map.
    void change_state(Window window, Atom state, bool on) {
        if (window_manager() && mapped(window)) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = window;
            ev.xclient.message_type = atom("_NET_WM_STATE");
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = on ? NET_WM_STATE_ADD : NET_WM_STATE_REMOVE;
            ev.xclient.data.l[1] = static_cast<long>(state);
            ev.xclient.data.l[3] = 1;  // a normal application
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
            return;
        }
        std::vector<Atom> states = net_wm_state(window);
        const auto it = std::find(states.begin(), states.end(), state);
        if (on == (it != states.end())) return;
        if (on) {
            states.push_back(state);
        } else {
            states.erase(it);
        }
        XChangeProperty(display, window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    }

    // The child of the root that holds the window (the window itself without a manager's frame).
    Window top_level(Window window) {
        ErrorTrap trap(display);
        while (window && window != root) {
            Window parent_root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, window, &parent_root, &parent, &children, &count)) return 0;
            if (children) XFree(children);
            if (parent == root || parent == 0) return window;
            window = parent;
        }
        return 0;
    }

    void focus(Window window) {
        if (window_manager()) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = window;
            ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = 1;  // a normal application
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
            XFlush(display);
            return;
        }
        ErrorTrap trap(display);  // a window that is not viewable can't take the focus
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
    }

    std::optional<Window> foreground() {
        if (window_manager()) {
            const auto active = cardinal_property(root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
            if (active.empty() || active[0] == 0) return std::nullopt;
            return static_cast<Window>(active[0]);
        }
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(display, &focused, &revert);
        if (focused == None || focused == PointerRoot || focused == root) return std::nullopt;
        const Window top = top_level(focused);
        if (!top) return std::nullopt;
        return top;
    }

    std::optional<Rect> rect_of(Window window) {
        if (!window) return std::nullopt;
        XWindowAttributes attrs;
        Window child = 0;
        int x = 0, y = 0;
        ErrorTrap trap(display);
        if (!XGetWindowAttributes(display, window, &attrs)) return std::nullopt;
        if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) return std::nullopt;
        if (trap.finish()) return std::nullopt;
        return Rect{x, y, x + attrs.width, y + attrs.height};
    }

    std::vector<Rect> monitors(std::optional<std::size_t>* primary) {
        std::vector<Rect> out;
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
        for (int i = 0; info && i < count; ++i) {
            out.push_back({info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height});
            if (info[i].primary && primary && !*primary) *primary = static_cast<std::size_t>(i);
        }
        if (info) XRRFreeMonitors(info);
        if (out.empty()) {
            // no RandR: the root window is the one screen
            out.push_back({0, 0, DisplayWidth(display, DefaultScreen(display)),
                           DisplayHeight(display, DefaultScreen(display))});
        }
        return out;
    }

    // Xft.dpi in the root's resource database, which desktops set to the screen's scaling;
    // read at each call, since a change of scaling rewrites it.
    double scale() {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        {
            ErrorTrap trap(display);
            if (XGetWindowProperty(display, root, XA_RESOURCE_MANAGER, 0, 1 << 16, False, XA_STRING, &actual, &format,
                                   &count, &after, &data) == Success &&
                data && format == 8)
                text.assign(reinterpret_cast<const char*>(data), count);
            if (data) XFree(data);
        }
        std::size_t at = 0;
        while ((at = text.find("Xft.dpi:", at)) != std::string::npos) {
            if (at == 0 || text[at - 1] == '\n') {
                const std::string value = text.substr(at + std::strlen("Xft.dpi:"));
                char* end = nullptr;
                const double dpi = std::strtod(value.c_str(), &end);
                if (end != value.c_str() && std::isfinite(dpi)) return scale_for_dpi(dpi);
                return 1.0;
            }
            ++at;
        }
        return 1.0;
    }
};

WinWindows::WinWindows(WinSeams /*seams*/) : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(nullptr);
    if (!state_->display) throw std::runtime_error("cannot open the X display");
    state_->root = DefaultRootWindow(state_->display);
}

WinWindows::~WinWindows() {
    if (state_->display) XCloseDisplay(state_->display);
}

std::optional<WindowHandle> WinWindows::foreground_window() {
    std::lock_guard lock(state_->mutex);
    const auto window = state_->foreground();
    if (!window) return std::nullopt;
    return static_cast<WindowHandle>(*window);
}

void WinWindows::set_foreground_window(std::optional<WindowHandle> window) {
    if (!window || !*window) return;
    std::lock_guard lock(state_->mutex);
    state_->focus(static_cast<Window>(*window));
    XSync(state_->display, False);
}

void WinWindows::bring_to_front(WindowHandle window) {
    if (!window) return;
    std::lock_guard lock(state_->mutex);
    const auto w = static_cast<Window>(window);
    {
        ErrorTrap trap(state_->display);
        state_->change_state(w, state_->atom("_NET_WM_STATE_ABOVE"), true);
        XMapRaised(state_->display, w);
    }
    state_->focus(w);
    XSync(state_->display, False);
}

screen_info WinWindows::screen_of(std::optional<WindowHandle> window) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    std::optional<Window> target;
    if (window && *window) {
        target = static_cast<Window>(*window);
    } else {
        target = s.foreground();
    }
    std::optional<std::size_t> primary;
    const std::vector<Rect> list = s.monitors(&primary);
    std::size_t chosen = primary.value_or(0);
    if (target) {
        if (const auto r = s.rect_of(*target)) {
            const int cx = r->left + r->width() / 2;
            const int cy = r->top + r->height() / 2;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (cx >= list[i].left && cx < list[i].right && cy >= list[i].top && cy < list[i].bottom) {
                    chosen = i;
                    break;
                }
            }
        }
    }
    screen_info info;
    info.screen = list[chosen];
    info.work = info.screen;
    if (s.window_manager()) {
        // the current desktop's work area spans every monitor: this monitor's share of it
        const auto area = s.cardinal_property(s.root, "_NET_WORKAREA", XA_CARDINAL);
        if (area.size() >= 4) {
            const Rect work{static_cast<int>(area[0]), static_cast<int>(area[1]),
                            static_cast<int>(area[0] + area[2]), static_cast<int>(area[1] + area[3])};
            const Rect cut{std::max(work.left, info.screen.left), std::max(work.top, info.screen.top),
                           std::min(work.right, info.screen.right), std::min(work.bottom, info.screen.bottom)};
            if (cut.width() > 0 && cut.height() > 0) info.work = cut;
        }
    }
    info.scale = s.scale();
    return info;
}

std::optional<Rect> WinWindows::window_rect(WindowHandle window) {
    std::lock_guard lock(state_->mutex);
    return state_->rect_of(static_cast<Window>(window));
}

bool WinWindows::on_some_screen(const Rect& rect) {
    std::lock_guard lock(state_->mutex);
    for (const Rect& monitor : state_->monitors(nullptr)) {
        if (overlaps(rect, monitor)) return true;
    }
    return false;
}

void WinWindows::place_window(WindowHandle window, double x, double y, double width, double height, Placement how) {
    if (!window) return;
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const auto w = static_cast<Window>(window);
    const Rect asked{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x) + std::max(1, static_cast<int>(width)),
                     static_cast<int>(y) + std::max(1, static_cast<int>(height))};
    bool on_screen = false;
    for (const Rect& monitor : s.monitors(nullptr)) on_screen = on_screen || overlaps(asked, monitor);
    const bool manager = s.window_manager();
    {
        ErrorTrap trap(s.display);
        // The asked place is where the window goes, also far off screen, whatever a
        // manager would choose on its own. A manager puts its frame at the asked place, so
        // the frame's edges are taken off: the place is that of the window itself, as
        // window_rect reads it, and a place read back and applied again stays where it was.
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(s.display, w, &hints, &supplied);
        // A window of static gravity (the toolkit's, for windows made at a place) is placed
        // by its own corner already.
        const bool own_corner = (hints.flags & PWinGravity) && hints.win_gravity == StaticGravity;
        int left_edge = 0, top_edge = 0;
        if (manager && s.mapped(w) && !own_corner) {
            const auto extents = s.cardinal_property(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
            if (extents.size() == 4) {
                left_edge = static_cast<int>(extents[0]);
                top_edge = static_cast<int>(extents[2]);
            }
        }
        hints.flags |= USPosition | USSize;
        hints.x = asked.left - left_edge;
        hints.y = asked.top - top_edge;
        hints.width = asked.width();
        hints.height = asked.height();
        // a window of fixed size holds it through its size limits, which a manager keeps to
        if (hints.flags & PMaxSize) {
            hints.min_width = hints.max_width = hints.width;
            hints.min_height = hints.max_height = hints.height;
            hints.flags |= PMinSize;
        } else if (hints.flags & PMinSize) {
            hints.min_width = std::min(hints.min_width, hints.width);
            hints.min_height = std::min(hints.min_height, hints.height);
        }
        XSetWMNormalHints(s.display, w, &hints);
        XMoveResizeWindow(s.display, w, hints.x, hints.y, static_cast<unsigned>(hints.width),
                          static_cast<unsigned>(hints.height));
        if (manager && !on_screen) {
            // A manager pulls a mapped window back onto the screen: a parked window is
            // withdrawn, and mapped again where it is placed next.
            XWithdrawWindow(s.display, w, DefaultScreen(s.display));
        } else {
            const auto states = [&] {
                if (s.off_taskbar.count(w)) {
                    s.change_state(w, s.atom("_NET_WM_STATE_SKIP_TASKBAR"), true);
                    s.change_state(w, s.atom("_NET_WM_STATE_SKIP_PAGER"), true);
                }
                s.change_state(w, s.atom("_NET_WM_STATE_ABOVE"), how.topmost);
            };
            states();
            if (how.topmost) XRaiseWindow(s.display, w);
            if (how.show) XMapWindow(s.display, w);
            if (manager && how.show) {
                // A toolkit that maps the window itself writes its own states at the map,
                // which the manager may read after ours: given again once it holds the window.
                for (int i = 0; i < 100 && !s.mapped(w); ++i) {
                    XSync(s.display, False);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (s.mapped(w)) states();
            }
        }
        if (manager && on_screen && (how.show || s.mapped(w))) {
            // A toolkit with its own configure request in flight (or its own idea of the
            // place when the window maps again) applies it after ours and undoes our place;
            // the place is asked again until it holds.
            int held = 0;
            for (int round = 0; round < 20 && held < 3; ++round) {
                XSync(s.display, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const auto now = s.rect_of(w);
                if (now && *now == asked) {
                    ++held;
                    continue;
                }
                held = 0;
                const auto extents = s.cardinal_property(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
                if (extents.size() == 4 && !own_corner) {
                    hints.x = asked.left - static_cast<int>(extents[0]);
                    hints.y = asked.top - static_cast<int>(extents[2]);
                }
                XSetWMNormalHints(s.display, w, &hints);
                XMoveResizeWindow(s.display, w, hints.x, hints.y, static_cast<unsigned>(hints.width),
                                  static_cast<unsigned>(hints.height));
            }
        }
    }
    if (how.activate && !(manager && !on_screen)) s.focus(w);
    XSync(s.display, False);
}

bool WinWindows::is_visible(WindowHandle window) {
    if (!window) return false;
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const auto w = static_cast<Window>(window);
    XWindowAttributes attrs;
    {
        ErrorTrap trap(s.display);
        const bool ok = XGetWindowAttributes(s.display, w, &attrs) != 0;
        if (trap.finish() || !ok || attrs.map_state != IsViewable) return false;
    }
    // WM_STATE Iconic (3), or a manager's hidden state, is a minimised window
    const auto wm_state = s.cardinal_property(w, "WM_STATE", s.atom("WM_STATE"));
    if (!wm_state.empty() && wm_state[0] == IconicState) return false;
    const auto states = s.net_wm_state(w);
    return std::find(states.begin(), states.end(), s.atom("_NET_WM_STATE_HIDDEN")) == states.end();
}

bool WinWindows::parking_withdraws() {
    std::lock_guard lock(state_->mutex);
    return state_->window_manager();
}

// Title bar colours, icons and corners belong to the window manager here.
void WinWindows::style_title_bar(WindowHandle, std::string_view, std::string_view,
                                 const std::optional<std::filesystem::path>&) {}
void WinWindows::round_corners(WindowHandle) {}
void WinWindows::square_edges(WindowHandle) {}

void WinWindows::keep_off_taskbar(WindowHandle window, bool no_activate) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const auto w = static_cast<Window>(window);
    ErrorTrap trap(s.display);
    if (w) {
        s.off_taskbar.insert(w);
        s.change_state(w, s.atom("_NET_WM_STATE_SKIP_TASKBAR"), true);
        s.change_state(w, s.atom("_NET_WM_STATE_SKIP_PAGER"), true);
        // a tool window's type: a manager gives it no taskbar entry and no decoration
        const Atom utility = s.atom("_NET_WM_WINDOW_TYPE_UTILITY");
        XChangeProperty(s.display, w, s.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&utility), 1);
        if (no_activate) {
            XWMHints* hints = XGetWMHints(s.display, w);
            XWMHints fresh{};
            XWMHints* use = hints ? hints : &fresh;
            use->flags |= InputHint;
            use->input = False;
            XSetWMHints(s.display, w, use);
            if (hints) XFree(hints);
        }
    }
    if (const int error = w ? trap.finish() : BadWindow) {
        char text[256] = {};
        XGetErrorText(s.display, error, text, sizeof text);
        throw std::system_error(error, std::generic_category(), std::string("keep_off_taskbar failed: ") + text);
    }
}

}  // namespace nim
