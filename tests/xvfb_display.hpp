#pragma once
// A private X display for window tests: Xvfb on a display number it picks itself, stopped
// when the object goes.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nim {
class ChildProcess;
}

namespace nim::test {

class XvfbDisplay {
public:
    explicit XvfbDisplay(const std::string& screen = "1280x1024x24");
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N", or empty when Xvfb is missing or did not start.
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
};

// A window manager from Debian (openbox) on a display, as on a player's desktop; stopped
// when the object goes.
class WindowManager {
public:
    explicit WindowManager(const std::string& display);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // It runs and has announced itself on the root window.
    bool ok() const { return ok_; }

private:
    std::unique_ptr<ChildProcess> process_;
    bool ok_ = false;
};

// What the screen of a display shows in a rectangle, as RGB rows (as a player would see it,
// whatever window is in front); empty when it can't be read.
std::vector<unsigned char> screen_pixels(const std::string& display, int x, int y, int width, int height);
// The number of different colours among RGB pixels: a page drawn has text and edges, one
// that is not is a plain fill.
std::size_t colour_count(const std::vector<unsigned char>& rgb);
void write_png(const std::filesystem::path& path, int width, int height, const std::vector<unsigned char>& rgb);

// The one display of a test process whose windows GTK opens (GTK opens a display once per
// process): started at the first call with that call's screen, set as DISPLAY, with no
// accessibility bus (a test machine has no session bus for it); empty without Xvfb.
const std::string& process_display(const std::string& screen = "1920x1080x24");

// Holds a key (by its X keysym name) down on the process's display, or lets it go, as a
// keyboard would.
void hold_key(const char* keysym_name, bool down);

// Where window tests leave their pictures for a person to look at: $NIM_SCREENSHOT_DIR, else
// the build folder.
std::filesystem::path screenshot_dir();

}  // namespace nim::test
