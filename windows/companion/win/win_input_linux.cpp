// This machine's keyboard and mouse reading: the keys held on the X display through
// XQueryKeymap, the pointer's buttons through XInput2 (the core pointer mask has no
// buttons 8 and 9). No XInput pads here. One connection for the process, made at the first
// call and used under its lock; without a display nothing is held. Valve controllers come
// through hidapi. A second connection of its own thread only listens for the display's raw
// key and button events, so the pollers can sleep while nothing is pressed.
#include "win_input_platform.hpp"

#include "nim_utf8.hpp"
#include "win_steam_pads.hpp"
#include "win_x11_trap.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <poll.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace nim {

namespace {

// A virtual-key code's keysyms; the plain Shift, Ctrl and Alt codes read either side.
std::vector<KeySym> keysyms_of(KeyCode vk) {
    if (vk >= '0' && vk <= '9') return {static_cast<KeySym>(vk)};
    if (vk >= 'A' && vk <= 'Z') return {static_cast<KeySym>(vk - 'A' + 'a')};
    if (vk >= 96 && vk <= 105) return {static_cast<KeySym>(XK_KP_0 + (vk - 96))};
    if (vk >= 112 && vk <= 135) return {static_cast<KeySym>(XK_F1 + (vk - 112))};
    switch (vk) {
    case 8: return {XK_BackSpace};
    case 9: return {XK_Tab};
    case 13: return {XK_Return, XK_KP_Enter};
    case 16: return {XK_Shift_L, XK_Shift_R};
    case 17: return {XK_Control_L, XK_Control_R};
    case 18: return {XK_Alt_L, XK_Alt_R};
    case 19: return {XK_Pause};
    case 20: return {XK_Caps_Lock};
    case 27: return {XK_Escape};
    case 32: return {XK_space};
    case 33: return {XK_Prior};
    case 34: return {XK_Next};
    case 35: return {XK_End};
    case 36: return {XK_Home};
    case 37: return {XK_Left};
    case 38: return {XK_Up};
    case 39: return {XK_Right};
    case 40: return {XK_Down};
    case 44: return {XK_Print};
    case 45: return {XK_Insert};
    case 46: return {XK_Delete};
    case 91: return {XK_Super_L};
    case 92: return {XK_Super_R};
    case 93: return {XK_Menu};
    case 106: return {XK_KP_Multiply};
    case 107: return {XK_KP_Add};
    case 109: return {XK_KP_Subtract};
    case 110: return {XK_KP_Decimal};
    case 111: return {XK_KP_Divide};
    case 144: return {XK_Num_Lock};
    case 145: return {XK_Scroll_Lock};
    case 160: return {XK_Shift_L};
    case 161: return {XK_Shift_R};
    case 162: return {XK_Control_L};
    case 163: return {XK_Control_R};
    case 164: return {XK_Alt_L};
    case 165: return {XK_Alt_R};
    case 186: return {XK_semicolon};
    case 187: return {XK_equal};
    case 188: return {XK_comma};
    case 189: return {XK_minus};
    case 190: return {XK_period};
    case 191: return {XK_slash};
    case 192: return {XK_grave};
    case 219: return {XK_bracketleft};
    case 220: return {XK_backslash};
    case 221: return {XK_bracketright};
    case 222: return {XK_apostrophe};
    default: return {};
    }
}

// The X button of a mouse code: left, right, middle, back, forward.
int x_button_of(KeyCode vk) {
    switch (vk) {
    case 1: return 1;
    case 2: return 3;
    case 4: return 2;
    case 5: return 8;
    case 6: return 9;
    default: return 0;
    }
}

struct Connection {
    std::mutex mutex;
    std::optional<std::string> opened_for;  // the DISPLAY of the last attempt
    Display* display = nullptr;
    bool xi2 = false;

    // Under the lock. The connection stays while DISPLAY names the same server; a new name
    // gets a new connection, and the old one is left unused rather than closed, since its
    // server may have gone and closing would end the process.
    Display* get() {
        const char* name = std::getenv("DISPLAY");
        const std::string wanted = name ? name : "";
        if (opened_for != wanted) {
            opened_for = wanted;
            display = wanted.empty() ? nullptr : XOpenDisplay(wanted.c_str());
            xi2 = false;
            int opcode = 0, event = 0, error = 0;
            if (display && XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
                int major = 2, minor = 0;
                xi2 = XIQueryVersion(display, &major, &minor) == Success;
            }
        }
        return display;
    }
};

Connection& connection() {
    static Connection* c = new Connection;  // never ended: threads may poll until the process goes
    return *c;
}

bool button_down(Connection& c, int button) {
    if (!c.xi2) return false;
    Window root_return = 0, child = 0;
    double root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    bool down = false;
    ErrorTrap trap(c.display);
    constexpr int VIRTUAL_CORE_POINTER = 2;
    if (XIQueryPointer(c.display, VIRTUAL_CORE_POINTER, DefaultRootWindow(c.display), &root_return, &child, &root_x,
                       &root_y, &win_x, &win_y, &buttons, &mods, &group)) {
        down = buttons.mask && button < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, button);
    }
    if (buttons.mask) XFree(buttons.mask);
    return trap.finish() == 0 && down;
}

std::string display_name_now() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

// The listening connection: once its events are chosen it is never handed to Xlib again.
// Its thread only reads the socket's bytes (each read is a change), so a server that goes
// away is an end of file here and never Xlib's fatal error.
class ChangeWatch {
public:
    static ChangeWatch& get() {
        static ChangeWatch* w = new ChangeWatch;  // never ended, like the connection above
        return *w;
    }
    bool reporting() {
        const std::string name = display_name_now();
        std::lock_guard lock(mutex_);
        // the thread takes the name from here: a getenv beside a test's setenv is a race
        wanted_ = name;
        if (!started_ && ::pipe2(stop_pipe_, O_CLOEXEC) == 0) {
            started_ = true;
            thread_ = std::thread([this] { run(); });
            std::atexit([] { get().stop(); });
        }
        return live_for_ && *live_for_ == name;
    }

private:
    // A connection with raw key and button events of every device chosen on the root
    // window, or -1.
    int listen(const std::string& name, std::optional<std::string>& refused) {
        if (name.empty()) return -1;
        Display* display = XOpenDisplay(name.c_str());
        if (!display) return -1;
        int opcode = 0, event = 0, error = 0;
        int major = 2, minor = 2;  // 2.1 or later: raw events come during grabs too
        bool chosen = false;
        {
            ErrorTrap trap(display);
            if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error) &&
                XIQueryVersion(display, &major, &minor) == Success) {
                unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
                XISetMask(bits, XI_RawKeyPress);
                XISetMask(bits, XI_RawKeyRelease);
                XISetMask(bits, XI_RawButtonPress);
                XISetMask(bits, XI_RawButtonRelease);
                XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
                XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
                XSync(display, False);
                chosen = true;
            }
            chosen = trap.finish() == 0 && chosen;
        }
        // left open either way (closing a connection whose server may go ends the process),
        // and kept, so it is never taken for lost memory
        {
            std::lock_guard lock(mutex_);
            kept_.push_back(display);
        }
        if (!chosen) refused = name;
        return chosen ? ConnectionNumber(display) : -1;
    }

    // At exit, before the statics it uses go: the thread ends within its next wait. One
    // stuck in a server that does not answer is left, as a detached thread would be.
    void stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        const char byte = 0;
        (void)!::write(stop_pipe_[1], &byte, 1);
        if (ended_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return ended_; })) {
            lock.unlock();
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    // Waits for the fd (or only for the stop when fd < 0) at most timeout_ms; false once
    // stopping.
    bool wait(int fd, int timeout_ms, bool& readable) {
        pollfd p[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        const int got = ::poll(p, fd >= 0 ? 2 : 1, timeout_ms);
        readable = got > 0 && fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR));
        return !(got > 0 && (p[0].revents & POLLIN));
    }

    void run() {
        pthread_setname_np(pthread_self(), "input-watch");
        watch();
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_cv_.notify_all();
    }

    void watch() {
        std::string name;
        std::optional<std::string> refused;  // a server without these events is not asked again
        int fd = -1;
        for (;;) {
            std::string wanted;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                wanted = wanted_;
            }
            if (fd < 0 || wanted != name) {
                const bool was_live = fd >= 0;
                name = wanted;
                fd = refused == name ? -1 : listen(name, refused);
                {
                    std::lock_guard lock(mutex_);
                    live_for_ = fd >= 0 ? std::optional<std::string>(name) : std::nullopt;
                }
                // a poller of the old display goes back to its own rhythm at once
                if (was_live || fd >= 0) note_input_change();
                if (fd < 0) {
                    bool unused = false;
                    if (!wait(-1, 1000, unused)) return;
                    continue;
                }
            }
            // a second's wait at most, so a new DISPLAY is seen soon
            bool readable = false;
            if (!wait(fd, 1000, readable)) return;
            if (!readable) continue;
            char bytes[4096];
            const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got > 0) {
                note_input_change();
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                fd = -1;  // the server went; its name is tried again each second
            }
        }
    }

    std::mutex mutex_;
    bool started_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    std::condition_variable ended_cv_;
    std::thread thread_;
    int stop_pipe_[2] = {-1, -1};
    std::string wanted_;                   // the display the pollers use now
    std::optional<std::string> live_for_;  // the display whose changes come now
    std::vector<Display*> kept_;           // every listening connection made
};

}  // namespace

bool input_changes_reported() { return ChangeWatch::get().reporting(); }

bool key_down(KeyCode vk) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    Display* display = c.get();
    if (!display) return false;
    if (const int button = x_button_of(vk)) return button_down(c, button);
    const auto syms = keysyms_of(vk);
    if (syms.empty()) return false;
    char keys[32];
    XQueryKeymap(display, keys);
    for (const KeySym sym : syms) {
        const ::KeyCode code = XKeysymToKeycode(display, sym);
        if (code && (keys[code / 8] & (1 << (code % 8)))) return true;
    }
    return false;
}

std::vector<PadReading> xinput_pads() { return {}; }

PadBits platform_valve_bits() { return steam_pads_held(); }

// The fixed names, then the character on the code's first level in the keyboard map.
std::string key_name(KeyCode vk) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    Display* display = c.get();
    if (!display) return default_key_name(vk);
    return key_name_from(
        vk,
        [&](KeyCode code) -> unsigned {
            const auto syms = keysyms_of(code);
            return syms.empty() ? 0 : XKeysymToKeycode(display, syms[0]);
        },
        [&](long argument) -> std::string {
            int per = 0;
            const auto code = static_cast<::KeyCode>((argument >> 16) & 0xff);
            KeySym* map = XGetKeyboardMapping(display, code, 1, &per);
            const KeySym sym = map && per > 0 ? map[0] : NoSymbol;
            if (map) XFree(map);
            if (sym == NoSymbol) return "";
            if ((sym >= 0x21 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
                return encode_utf8(std::u32string(1, static_cast<char32_t>(sym)));
            if (sym > 0x01000000 && sym <= 0x0110ffff)
                return encode_utf8(std::u32string(1, static_cast<char32_t>(sym - 0x01000000)));
            return "";  // X's own names ("Control_L") read worse than the fallback
        });
}

}  // namespace nim
