#include "xvfb_display.hpp"

#include "nim_process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace nim::test {

XvfbDisplay::XvfbDisplay(const std::string& screen) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    ProcessOptions o;
    o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    try {
        server_ = std::make_unique<ChildProcess>(o);
    } catch (const std::exception&) {
        return;
    }
    if (const auto line = server_->read_line(20.0); line && !line->empty()) name_ = ":" + *line;
}

XvfbDisplay::~XvfbDisplay() {
    if (!server_) return;
    // asked, not killed, so it removes its socket and lock file
    server_->terminate();
    if (!server_->wait(5.0)) server_->kill();
}

WindowManager::WindowManager(const std::string& display) {
    if (display.empty() || !std::filesystem::exists("/usr/bin/openbox")) return;
    ProcessOptions o;
    o.argv = {"/usr/bin/openbox", "--sm-disable"};
    o.env = current_environment();
    env_set(*o.env, "DISPLAY", display);
    try {
        process_ = std::make_unique<ChildProcess>(o);
    } catch (const std::exception&) {
        return;
    }
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    for (int i = 0; i < 200 && !ok_; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data);
        if (data) XFree(data);
        ok_ = count == 1;
        if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XCloseDisplay(dpy);
}

WindowManager::~WindowManager() {
    if (!process_) return;
    process_->terminate();
    if (!process_->wait(5.0)) process_->kill();
}

}  // namespace nim::test
