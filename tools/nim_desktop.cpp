// Developer command for the windows layer on this machine (X11) or Windows:
//   nim_desktop place ID X Y W H [--hide]   move and size a window, shown unless --hide
//   nim_desktop rect ID                     print "left top right bottom", or "gone"
//   nim_desktop type TEXT                   type TEXT into the focused window; print "ok" or the refusal
//   nim_desktop key NAME                    press ENTER, BACKSPACE or CTRL+ and a letter; the same
//   nim_desktop held VK...                  print the codes of those held, "none" for none
//   nim_desktop foreground                  print the front window's process id, or "none"
//   nim_desktop wow                         print the running WoW's pid, started, exe, folder and
//                                           log path, one a line, or "none"
// ID is a window id in decimal or 0x hexadecimal (xwininfo prints the latter).
#include "win_desktop.hpp"
#include "win_input.hpp"
#include "win_windows.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: nim_desktop place ID X Y W H [--hide] | rect ID | type TEXT | key NAME | held VK... |"
                 " foreground | wow\n");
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

int print_result(const nim::input_result& result) {
    if (result.ok) {
        std::printf("ok\n");
        return 0;
    }
    std::printf("refused: %s\n", result.error.value_or("").c_str());
    return 1;
}

// The desktop commands; -1 when args are none of them.
int desktop_command(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    if (command == "held" && args.size() >= 2) {
        std::vector<nim::KeyCode> codes;
        for (std::size_t i = 1; i < args.size(); ++i) {
            long long code = 0;
            if (!number(args[i], code) || code < 1 || code > 254) return usage();
            codes.push_back(static_cast<nim::KeyCode>(code));
        }
        const nim::KeySet held = nim::held_keys(codes);
        std::string line;
        for (const nim::KeyCode code : held) line += (line.empty() ? "" : " ") + std::to_string(code);
        std::printf("%s\n", held.empty() ? "none" : line.c_str());
        return 0;
    }
    const bool text = (command == "type" || command == "key") && args.size() == 2;
    if (!text && !((command == "foreground" || command == "wow") && args.size() == 1)) return -1;
    nim::WindowsDesktop desktop({}, {}, nim::DesktopBody::screen);
    if (!desktop.on_screen()) {
        std::fprintf(stderr, "nim_desktop: no desktop to use (is DISPLAY set?)\n");
        return 1;
    }
    if (command == "type") return print_result(desktop.type_text(args[1]));
    if (command == "key") return print_result(desktop.press_key(args[1]));
    if (command == "foreground") {
        const auto pid = desktop.foreground_pid();
        if (pid) {
            std::printf("%lld\n", *pid);
        } else {
            std::printf("none\n");
        }
        return 0;
    }
    const auto wow = desktop.find_wow();
    if (!wow) {
        std::printf("none\n");
        return 0;
    }
    std::printf("%lld\n%s\n%s\n%s\n%s\n", wow->pid, wow->started.c_str(), wow->exe.c_str(), wow->folder.c_str(),
                wow->log_path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    try {
        if (const int code = desktop_command(args); code >= 0) return code;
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
