// X errors caught around a call on one connection, instead of Xlib's default handler ending the process.
#include "win_x11_trap.hpp"

namespace nim {

namespace {

std::recursive_mutex g_trap_mutex;
Display* g_trap_display = nullptr;
int g_trap_error = 0;
int g_trap_depth = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_handler(Display* display, XErrorEvent* event) {
    if (display == g_trap_display) {
        if (!g_trap_error) g_trap_error = event->error_code;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// The toolkit keeps a handler stack of its own: a pop of it can put ours back while no trap is
// set, and taking ours as the one before would make an error outside a trap call ours again
// for ever.
void remember_previous(XErrorHandler previous) {
    if (previous != trap_handler) g_previous_handler = previous;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : lock_(g_trap_mutex), display_(display) {
    XSync(display_, False);
    if (g_trap_depth++ == 0) {
        g_trap_display = display_;
        remember_previous(XSetErrorHandler(trap_handler));
    }
    outer_error_ = g_trap_error;
    g_trap_error = 0;
}

int ErrorTrap::finish() {
    if (!done_) {
        XSync(display_, False);
        error_ = g_trap_error;
        g_trap_error = outer_error_;
        if (--g_trap_depth == 0) {
            XSetErrorHandler(g_previous_handler);
            g_trap_display = nullptr;
        }
        done_ = true;
    }
    return error_;
}

}  // namespace nim
