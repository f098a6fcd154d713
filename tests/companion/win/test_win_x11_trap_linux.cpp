// The X error trap against a toolkit that pushes and pops the process's error handler itself.
#include <gtest/gtest.h>

#include "win_x11_trap.hpp"
#include "xvfb_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nim {
namespace {

int g_seen = 0;
int counting_handler(Display*, XErrorEvent*) {
    ++g_seen;
    return 0;
}

// A call that fails: a property read of a window that does not exist.
void bad_call(Display* dpy) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, 0x7fffffe, XA_PRIMARY, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    XSync(dpy, False);
}

TEST(X11Trap, AHandlerPutBackByTheToolkitIsNeverTakenForTheOneBefore) {
    test::XvfbDisplay xvfb;
    if (xvfb.name().empty()) GTEST_SKIP() << "no Xvfb";
    Display* ours = XOpenDisplay(xvfb.name().c_str());
    Display* toolkit = XOpenDisplay(xvfb.name().c_str());
    ASSERT_TRUE(ours && toolkit);
    const XErrorHandler before = XSetErrorHandler(counting_handler);
    {
        ErrorTrap first(ours);
        // the toolkit pushes its handler while ours is set, and pops it after the trap ended
        const XErrorHandler saved = XSetErrorHandler(counting_handler);
        EXPECT_EQ(first.finish(), 0);
        XSetErrorHandler(saved);
    }
    {
        ErrorTrap second(ours);
        bad_call(ours);
        EXPECT_NE(second.finish(), 0) << "an error on our connection is the trap's";
    }
    // an error on the toolkit's connection outside any trap reaches the toolkit's handler
    // (before, it went round ours for ever)
    g_seen = 0;
    bad_call(toolkit);
    EXPECT_EQ(g_seen, 1);
    {
        ErrorTrap inner(ours);
        bad_call(toolkit);
        EXPECT_EQ(inner.finish(), 0) << "another connection's error is not the trap's";
    }
    EXPECT_EQ(g_seen, 2);
    XSetErrorHandler(before);
    XCloseDisplay(toolkit);
    XCloseDisplay(ours);
}

}  // namespace
}  // namespace nim
