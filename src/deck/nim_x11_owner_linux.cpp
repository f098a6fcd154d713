// The in-process CLIPBOARD owner, on Xlib loaded at run time so the service runs (and the
// other paths work) on a system without it.
#include "nim_utf8.hpp"
#include "nim_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nim::deck {
namespace {

// Serves one text as the X11 CLIPBOARD from inside the service process, for a short time. The
// owner function takes a process-wide lock, loads Xlib into this table of function pointers,
// points XAUTHORITY at the wanted file, then opens the display and claims the selection. It
// reports success or failure through the ready object first and answers paste requests afterwards,
// setting the served event once text has gone out. The lock covers the whole run, because both the
// loaded table and the environment variable are shared by the process.
struct Xlib {
    decltype(&::XOpenDisplay) OpenDisplay;
    decltype(&::XCloseDisplay) CloseDisplay;
    decltype(&::XDefaultScreen) default_screen;
    decltype(&::XRootWindow) root_window;
    decltype(&::XCreateSimpleWindow) CreateSimpleWindow;
    decltype(&::XDestroyWindow) DestroyWindow;
    decltype(&::XInternAtom) InternAtom;
    decltype(&::XSetSelectionOwner) SetSelectionOwner;
    decltype(&::XGetSelectionOwner) GetSelectionOwner;
    decltype(&::XFlush) Flush;
    decltype(&::XPending) Pending;
    decltype(&::XNextEvent) NextEvent;
    decltype(&::XChangeProperty) ChangeProperty;
    decltype(&::XSendEvent) SendEvent;
    decltype(&::XSetErrorHandler) SetErrorHandler;
};

// A requestor that vanished gives a protocol error; Xlib's default handler would end the
// whole service for it.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// A function-local static, so the mutex is built on first use and shared by every owner run in the
// process.
std::mutex& owner_lock() {
    static std::mutex m;
    return m;
}

// Tries once per process and remembers failure as well as success, so a library missing at the
// first call stays missing until a restart. The statics have no lock of their own here; the caller
// holds owner_lock().
const Xlib* load_xlib() {
    static std::optional<Xlib> lib;
    static bool tried = false;
    if (tried) return lib ? &*lib : nullptr;
    tried = true;
    void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) h = ::dlopen("libX11.so", RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    Xlib x{};
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
        ok = ok && fn != nullptr;
    };
    get(x.OpenDisplay, "XOpenDisplay");
    get(x.CloseDisplay, "XCloseDisplay");
    get(x.default_screen, "XDefaultScreen");
    get(x.root_window, "XRootWindow");
    get(x.CreateSimpleWindow, "XCreateSimpleWindow");
    get(x.DestroyWindow, "XDestroyWindow");
    get(x.InternAtom, "XInternAtom");
    get(x.SetSelectionOwner, "XSetSelectionOwner");
    get(x.GetSelectionOwner, "XGetSelectionOwner");
    get(x.Flush, "XFlush");
    get(x.Pending, "XPending");
    get(x.NextEvent, "XNextEvent");
    get(x.ChangeProperty, "XChangeProperty");
    get(x.SendEvent, "XSendEvent");
    get(x.SetErrorHandler, "XSetErrorHandler");
    // One missing symbol rejects the whole table, so a caller with a non-null result can use each
    // pointer unchecked.
    if (!ok) return nullptr;
    lib = x;
    return &*lib;
}

// One byte per code point: é (U+00E9) becomes the byte 0xE9, while € (U+20AC) lies above 0xFF and
// becomes "?".
std::string to_latin1(const std::string& text) {
    std::string out;
    for (const char32_t c : decode_utf8(text)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
}

// XAUTHORITY set for the call, and put back as it was.
class AuthorityOverride {
public:
    explicit AuthorityOverride(const std::optional<std::string>& path) {
        if (!path) return;
        active_ = true;
        // Copied into a string because the pointer from getenv may not survive the setenv that
        // follows.
        if (const char* old = std::getenv("XAUTHORITY")) old_ = old;
        ::setenv("XAUTHORITY", path->c_str(), 1);
    }
    ~AuthorityOverride() {
        if (!active_) return;
        if (old_)
            ::setenv("XAUTHORITY", old_->c_str(), 1);
        else
            ::unsetenv("XAUTHORITY");
    }
    AuthorityOverride(const AuthorityOverride&) = delete;
    AuthorityOverride& operator=(const AuthorityOverride&) = delete;

private:
    bool active_ = false;
    std::optional<std::string> old_;
};

void signal_ready(X11OwnerReady& ready, std::optional<std::string> display, std::optional<std::string> error) {
    {
        // Both fields are written before the event is set, so a waiter woken by it finds the
        // finished result.
        std::lock_guard lock(ready.mutex);
        ready.display = std::move(display);
        ready.error = std::move(error);
    }
    ready.event.set();
}

}  // namespace

void LocalPasteMixin::_x11_clipboard_owner(const std::string& display_name, const std::optional<std::string>& xauthority,
                                           const std::string& text, X11OwnerReady& ready, StopEvent& served,
                                           const StopEvent& stop, LeveledLogger& logger) {
    // One owner at a time: the authority file travels through the process environment.
    std::lock_guard module(owner_lock());
    const Xlib* x = load_xlib();
    if (!x) {
        signal_ready(ready, std::nullopt, "libX11.so not found");
        return;
    }
    // Declared after the lock, so it is destroyed first: the old XAUTHORITY is back before another
    // owner can start.
    AuthorityOverride authority(xauthority);
    Display* dpy = nullptr;
    Window win = 0;
    try {
        x->SetErrorHandler(ignore_x_error);
        dpy = x->OpenDisplay(display_name.c_str());
        if (!dpy) throw std::runtime_error("XOpenDisplay failed for " + display_name);
        win = x->CreateSimpleWindow(dpy, x->root_window(dpy, x->default_screen(dpy)), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = x->InternAtom(dpy, "CLIPBOARD", False);
        const Atom targets = x->InternAtom(dpy, "TARGETS", False);
        const Atom utf8 = x->InternAtom(dpy, "UTF8_STRING", False);
        const Atom string = x->InternAtom(dpy, "STRING", False);
        const Atom text_atom = x->InternAtom(dpy, "TEXT", False);
        const Atom plain_utf8 = x->InternAtom(dpy, "text/plain;charset=utf-8", False);
        const Atom plain = x->InternAtom(dpy, "text/plain", False);
        // The time 0 is CurrentTime. The request itself gets no answer, so ownership is confirmed
        // by asking the server who the owner is before ready is signalled.
        x->SetSelectionOwner(dpy, clipboard, win, 0);
        x->Flush(dpy);
        if (x->GetSelectionOwner(dpy, clipboard) != win)
            throw std::runtime_error("Could not own X11 clipboard on " + display_name);
        signal_ready(ready, display_name, std::nullopt);

        const std::string latin1 = to_latin1(text);
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        std::optional<clock::time_point> last_served;
        auto seconds_since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
        // Ends one second after the start, on stop, when another client takes the clipboard, or
        // 0.2 s after text was last handed out. Text served at 0.3 s and again at 0.4 s ends the
        // loop at about 0.6 s.
        while (seconds_since(start) < 1.0 && !stop.is_set()) {
            if (last_served && seconds_since(*last_served) >= 0.2) break;
            // XNextEvent blocks on an empty queue, which would keep the loop from noticing the
            // time limits or stop.
            if (x->Pending(dpy) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            XEvent event;
            x->NextEvent(dpy, &event);
            if (event.type == SelectionClear) break;
            if (event.type != SelectionRequest) continue;
            const XSelectionRequestEvent& req = event.xselectionrequest;
            // Old clients may send no property; by X convention the target's name then serves as
            // the property.
            Atom property = req.property != 0 ? req.property : req.target;
            bool gave_text = false;
            if (req.target == targets) {
                const Atom offered[] = {targets, utf8, string, text_atom, plain_utf8, plain};
                // Format 32 data is passed to Xlib as an array of longs, which Atom matches even
                // on 64-bit systems. The count 6 must follow the array's length.
                x->ChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                  reinterpret_cast<const unsigned char*>(offered), 6);
            } else if (req.target == utf8 || req.target == text_atom || req.target == plain_utf8 ||
                       req.target == plain) {
                // TEXT leaves the encoding to the owner, so the reply names the real type,
                // UTF8_STRING.
                x->ChangeProperty(dpy, req.requestor, property, req.target == text_atom ? utf8 : req.target, 8,
                                  PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
                gave_text = true;
            } else if (req.target == string) {
                x->ChangeProperty(dpy, req.requestor, property, string, 8, PropModeReplace,
                                  reinterpret_cast<const unsigned char*>(latin1.data()),
                                  static_cast<int>(latin1.size()));
                gave_text = true;
            } else {
                // A reply with property 0 tells the requestor that this target is refused.
                property = 0;
            }
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.send_event = True;
            reply.xselection.display = dpy;
            reply.xselection.requestor = req.requestor;
            reply.xselection.selection = req.selection;
            reply.xselection.target = req.target;
            reply.xselection.property = property;
            reply.xselection.time = req.time;
            x->SendEvent(dpy, req.requestor, False, 0, &reply);
            x->Flush(dpy);
            // A TARGETS query only asks for the formats, so it neither counts as served nor starts
            // the 0.2 s countdown.
            if (gave_text) {
                served.set();
                last_served = clock::now();
            }
        }
    } catch (const std::exception& e) {
        // Wakes a caller waiting on ready with the reason; control then falls through to the
        // cleanup below.
        signal_ready(ready, std::nullopt, e.what());
        logger.debug(std::string("Local X11 clipboard owner failed: ") + e.what());
    }
    // The window belongs to this connection, so it goes first. Destroying it also gives up the
    // selection if it is still held.
    if (dpy) {
        if (win) x->DestroyWindow(dpy, win);
        x->CloseDisplay(dpy);
    }
}

}  // namespace nim::deck
