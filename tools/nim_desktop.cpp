// Developer command for the windows layer on this machine (X11) or Windows:
//   nim_desktop place ID X Y W H [--hide]   move and size a window, shown unless --hide
//   nim_desktop rect ID                     print "left top right bottom", or "gone"
// ID is a window id in decimal or 0x hexadecimal (xwininfo prints the latter).
#include "win_windows.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: nim_desktop place ID X Y W H [--hide] | rect ID\n");
    return 2;
}

bool number(const std::string& text, long long& out) {
    try {
        std::size_t used = 0;
        out = std::stoll(text, &used, 0);
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    try {
        nim::WinWindows windows;
        long long id = 0;
        if (args[0] == "rect" && args.size() == 2 && number(args[1], id) && id > 0) {
            const auto rect = windows.window_rect(static_cast<nim::WindowHandle>(id));
            if (!rect) {
                std::printf("gone\n");
                return 1;
            }
            std::printf("%d %d %d %d\n", rect->left, rect->top, rect->right, rect->bottom);
            return 0;
        }
        if (args[0] == "place" && (args.size() == 6 || (args.size() == 7 && args[6] == "--hide"))) {
            long long v[4];
            if (!number(args[1], id) || id <= 0) return usage();
            for (int i = 0; i < 4; ++i) {
                if (!number(args[2 + static_cast<std::size_t>(i)], v[i])) return usage();
            }
            const auto handle = static_cast<nim::WindowHandle>(id);
            windows.place_window(handle, static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                                 static_cast<double>(v[3]), {.show = args.size() == 6});
            if (!windows.window_rect(handle)) {
                std::printf("gone\n");
                return 1;
            }
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nim_desktop: %s\n", e.what());
        return 1;
    }
    return usage();
}
