#pragma once
// Window lookups the window benchmarks share.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace nim::bench {

// The first window of this title under at (at itself included), or 0.
inline Window window_titled(Display* d, Window at, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, at, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match) return at;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, at, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) found = window_titled(d, children[i], title);
    if (children) XFree(children);
    return found;
}

}  // namespace nim::bench
