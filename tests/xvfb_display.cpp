/*
 * Starts Xvfb and openbox as child processes for window tests, captures the screen and writes
 * captures as PNG files. A server's display name is the link between the parts: the window manager
 * and the pixel reader take it as an argument, while key presses go to the one display kept for
 * the whole process. Each X helper opens a connection of its own and closes it before returning,
 * so no Xlib state is shared between calls.
 */
#include "xvfb_display.hpp"

#include "nim_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace nim::test {

XvfbDisplay::XvfbDisplay(const std::string& screen) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    ProcessOptions o;
    // -displayfd 1 makes the server pick a free number and write it to its stdout, which the
    // constructor reads back. -noreset matters because helpers here connect and disconnect:
    // without it the server would reset when its last client left.
    o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    try {
        server_ = std::make_unique<ChildProcess>(o);
    } catch (const std::exception&) {
        return;
    }
    // The number arrives once the server is ready, so "99" becomes ":99". After 20 seconds without
    // a line the name stays empty, but server_ is still set and the destructor ends the process.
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
    // Only the child's copy of the environment gets this DISPLAY; the test process keeps its own.
    env_set(*o.env, "DISPLAY", display);
    try {
        process_ = std::make_unique<ChildProcess>(o);
    } catch (const std::exception&) {
        return;
    }
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    // False creates the atom if nobody has yet, so polling can start before the window manager has
    // used the name.
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    // Up to 200 tries 100 ms apart, about 20 seconds of sleeping; one window id in the root
    // property ends the wait.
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

std::vector<unsigned char> screen_pixels(const std::string& display, int x, int y, int width, int height) {
    std::vector<unsigned char> rgb;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return rgb;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image) {
        rgb.reserve(static_cast<std::size_t>(width) * height * 3);
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col) {
                const unsigned long p = XGetPixel(image, col, row);
                // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0x336699
                // gives 33, 66, 99 in hex.
                rgb.push_back(static_cast<unsigned char>((p >> 16) & 0xff));
                rgb.push_back(static_cast<unsigned char>((p >> 8) & 0xff));
                rgb.push_back(static_cast<unsigned char>(p & 0xff));
            }
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return rgb;
}

std::size_t colour_count(const std::vector<unsigned char>& rgb) {
    std::set<std::uint32_t> colours;
    // The bound skips an incomplete last pixel: 7 bytes count as two pixels.
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        colours.insert(static_cast<std::uint32_t>(rgb[i]) << 16 | static_cast<std::uint32_t>(rgb[i + 1]) << 8 | rgb[i + 2]);
    return colours.size();
}

namespace {

// Appends one PNG chunk: big-endian length, four-character type, data, CRC. The length counts the
// data alone, while the CRC covers type and data.
void png_chunk(std::string& out, const char* type, const std::string& data) {
    const auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// rgb must hold width * height * 3 bytes, since rows are copied without a size check.
void write_png(const std::filesystem::path& path, int width, int height, const std::vector<unsigned char>& rgb) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
        // Each row starts with its filter type, 0 for unfiltered, so a 2x2 picture gives 2 * (1 +
        // 6) = 14 raw bytes.
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * width * 3,
                   static_cast<std::size_t>(width) * 3);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 6);
    // compress2 replaced the upper bound in size with the real length; the rest is cut off.
    packed.resize(size);
    std::string header;
    for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<char>((width >> s) & 0xff));
    for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<char>((height >> s) & 0xff));
    // The explicit length keeps the zero bytes, at which the literal would otherwise end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    std::string png = "\x89PNG\r\n\x1a\n";
    png_chunk(png, "IHDR", header);
    png_chunk(png, "IDAT", packed);
    png_chunk(png, "IEND", "");
    std::ofstream(path, std::ios::binary) << png;
}

const std::string& process_display(const std::string& screen) {
    static XvfbDisplay server(screen);
    // A static initialiser, so the environment is set once, and left alone when no server started.
    // Call this before GTK opens its display; later calls ignore their screen argument.
    static const bool set = !server.name().empty() && ::setenv("DISPLAY", server.name().c_str(), 1) == 0 &&
                            ::setenv("NO_AT_BRIDGE", "1", 1) == 0;
    (void)set;
    return server.name();
}

std::filesystem::path screenshot_dir() {
    // An empty variable counts as unset.
    if (const char* dir = std::getenv("NIM_SCREENSHOT_DIR"); dir && *dir) return dir;
    return build_dir();
}

void hold_key(const char* keysym_name, bool down) {
    Display* dpy = XOpenDisplay(process_display().c_str());
    ASSERT_NE(dpy, nullptr);
    // The server holds the key state, so a key pressed here stays down after the connection
    // closes, until a call with down false.
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XStringToKeysym(keysym_name)), down ? True : False, 0);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

}  // namespace nim::test
