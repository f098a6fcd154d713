// This machine's desktop. The recorder keeps what would be typed; the X11 body finds WoW in
// /proc (a Wine process's argv[0] is its Windows path), reads the front window's
// _NET_WM_PID and types through XTest. Its X connection is its own, used under one lock.
#include "win_desktop.hpp"

#include "nim_files.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"
#include "win_keys.hpp"
#include "win_x11_trap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace nim {

namespace {

namespace fs = std::filesystem;

bool known_key(const std::string& name) {
    if (name == "ENTER" || name == "BACKSPACE") return true;
    return name.size() == 6 && name.rfind("CTRL+", 0) == 0 && name[5] >= 'A' && name[5] <= 'Z';
}

// Between a keymap change and the keys that use it, and before a code changes again: the
// reader must have fetched one mapping before the next replaces it. A game reads its events
// once a frame, so this is a few frames, not the few milliseconds an idle reader needs. A
// reader fetches the map when it reads the keys, so a later one still misses it: where the
// reader tells (wait_keys_read), the typist waits for that instead.
constexpr auto MAPPING_SETTLE = std::chrono::milliseconds(50);
// 100 ns units from 1601 to 1970, as Windows counts creation times.
constexpr long long FILETIME_UNIX_EPOCH = 116444736000000000LL;

// "" for a process that has gone: its files vanish or fail to read (ESRCH) at any moment,
// and a stream's buffer iterator would throw for that.
std::string read_proc_file(const fs::path& path) { return read_file(path).value_or(""); }

// The start time of a process as a FILETIME-style decimal, "" when /proc does not say.
std::string process_started(const fs::path& proc) {
    const std::string stat = read_proc_file(proc / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // after the name come the state (field 3) and the rest; the start time is field 22
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
    }
    long long ticks = 0;
    try {
        ticks = std::stoll(field);
    } catch (const std::exception&) {
        return "";
    }
    std::istringstream boot(read_proc_file("/proc/stat"));
    std::string line;
    long long btime = -1;
    while (std::getline(boot, line))
        if (line.rfind("btime ", 0) == 0) btime = std::atoll(line.c_str() + 6);
    const long hz = sysconf(_SC_CLK_TCK);
    if (btime < 0 || hz <= 0 || ticks < 0) return "";
    return std::to_string(FILETIME_UNIX_EPOCH + btime * 10'000'000LL + ticks * (10'000'000LL / hz));
}

// A character's keysym: its Latin-1 code where that is a printable keysym, else the
// Unicode range.
KeySym keysym_of(char32_t cp) {
    if (cp == U'\t') return XK_Tab;
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return static_cast<KeySym>(cp);
    return static_cast<KeySym>(0x01000000 + cp);
}

std::u32string code_points(const std::u16string& units) {
    std::u32string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xd800 && u < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
            out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

}  // namespace

// The X11 body: its connection, used one call at a time under the lock.
struct X11Desktop {
    std::mutex mutex;
    Display* display = nullptr;
    std::function<void(std::size_t)> wait_keys_read;
    std::size_t keys_sent = 0;  // every key tapped, modifiers aside

    X11Desktop(Display* d, std::function<void(std::size_t)> wait) : display(d), wait_keys_read(std::move(wait)) {}
    ~X11Desktop() { XCloseDisplay(display); }
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    static std::unique_ptr<X11Desktop> open(std::function<void(std::size_t)> wait_keys_read) {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return nullptr;
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
            XCloseDisplay(d);
            return nullptr;
        }
        return std::make_unique<X11Desktop>(d, std::move(wait_keys_read));
    }

    std::optional<unsigned long> window_property(Window window, const char* name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> out;
        ErrorTrap trap(display);
        if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type, &actual, &format,
                               &count, &after, &data) == Success &&
            data && format == 32 && count == 1)
            out = reinterpret_cast<const unsigned long*>(data)[0];  // 32-bit items arrive as longs
        if (data) XFree(data);
        if (trap.finish()) out.reset();
        return out;
    }

    bool shown(Window window) {
        XWindowAttributes attrs;
        Window child = 0;
        int x = 0, y = 0;
        ErrorTrap trap(display);
        const bool known = XGetWindowAttributes(display, window, &attrs) &&
                           XTranslateCoordinates(display, window, attrs.root, 0, 0, &x, &y, &child);
        if (trap.finish() || !known || attrs.map_state != IsViewable) return false;
        XWindowAttributes screen;
        if (!XGetWindowAttributes(display, attrs.root, &screen)) return false;
        return x < screen.width && y < screen.height && x + attrs.width > 0 && y + attrs.height > 0;
    }

    // _NET_ACTIVE_WINDOW when a window manager sets it, else the input focus and its
    // parents up to the top level; the first with a _NET_WM_PID names the process.
    std::optional<long long> foreground_pid() {
        std::lock_guard lock(mutex);
        const Window root = DefaultRootWindow(display);
        std::vector<Window> candidates;
        if (const auto active = window_property(root, "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
            if (*active == 0) return std::nullopt;
            candidates.push_back(static_cast<Window>(*active));
        } else {
            Window focused = 0;
            int revert = 0;
            XGetInputFocus(display, &focused, &revert);
            ErrorTrap trap(display);
            for (Window w = focused; w != None && w != PointerRoot && w != root;) {
                candidates.push_back(w);
                Window parent_root = 0, parent = 0;
                Window* children = nullptr;
                unsigned count = 0;
                if (!XQueryTree(display, w, &parent_root, &parent, &children, &count)) break;
                if (children) XFree(children);
                w = parent;
            }
        }
        // A window that is not on screen (unmapped, or parked beyond every edge) is never in front,
        // even while the focus or the window manager's note still names it.
        if (!candidates.empty() && !shown(candidates.front())) return std::nullopt;
        for (const Window w : candidates) {
            const auto pid = window_property(w, "_NET_WM_PID", XA_CARDINAL);
            if (pid) {
                if (*pid == 0) return std::nullopt;
                return static_cast<long long>(*pid);
            }
        }
        return std::nullopt;
    }

    KeyCode code_of(KeySym sym) { return XKeysymToKeycode(display, sym); }

    void tap(KeyCode code, const std::vector<KeyCode>& held) {
        for (const KeyCode h : held) XTestFakeKeyEvent(display, h, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        ++keys_sent;
        for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    }

    input_result keys(KeySym sym, std::vector<KeySym> modifiers) {
        std::lock_guard lock(mutex);
        const KeyCode code = code_of(sym);
        std::vector<KeyCode> held;
        for (const KeySym m : modifiers) held.push_back(code_of(m));
        if (!code || std::find(held.begin(), held.end(), 0) != held.end())
            return input_result::refused("the keyboard map has no key for it");
        ErrorTrap trap(display);
        tap(code, held);
        XSync(display, False);
        if (const int error = trap.finish())
            return input_result::refused("the X server refused the input (error " + std::to_string(error) + ")");
        return input_result::success();
    }

    // The keymap lacks some characters: they get the codes that hold no symbol, all remapped
    // in one change before their keys and restored after the line. With more such characters
    // than spare codes the line goes in batches; a code is remapped again only once the reader
    // has read the keys that used it (a settle where nothing tells).
    input_result type(const std::string& text) {
        const std::u32string chars = code_points(typing_units(text));
        std::lock_guard lock(mutex);
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        const int count = max_code - min_code + 1;
        int per = 0;
        KeySym* mapping = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), count, &per);
        if (!mapping || per < 1) {
            if (mapping) XFree(mapping);
            return input_result::refused("the X server gave no keyboard map");
        }
        const std::vector<KeySym> original(mapping, mapping + static_cast<std::ptrdiff_t>(count) * per);
        XFree(mapping);
        auto sym_at = [&](int code, int level) { return original[static_cast<std::size_t>((code - min_code) * per + level)]; };

        std::map<KeySym, std::pair<KeyCode, bool>> present;  // the lowest code, and whether on the shifted level
        std::vector<KeyCode> spares;
        for (int code = max_code; code >= min_code; --code) {
            bool empty = true;
            for (int level = 0; level < per; ++level) empty = empty && sym_at(code, level) == NoSymbol;
            if (empty) spares.insert(spares.begin(), static_cast<KeyCode>(code));
            for (int level = std::min(per, 2) - 1; level >= 0; --level)
                if (const KeySym s = sym_at(code, level); s != NoSymbol) present[s] = {static_cast<KeyCode>(code), level == 1};
        }
        const KeyCode shift = code_of(XK_Shift_L);

        struct Key {
            KeyCode code;
            bool shifted;
        };
        struct Batch {
            std::map<KeyCode, KeySym> remap;
            std::vector<Key> keys;
        };
        std::vector<Batch> plan(1);
        std::map<KeySym, KeyCode> assigned;
        for (const char32_t cp : chars) {
            const KeySym sym = keysym_of(cp);
            if (const auto it = present.find(sym); it != present.end() && (!it->second.second || shift)) {
                plan.back().keys.push_back({it->second.first, it->second.second});
                continue;
            }
            if (spares.empty()) return input_result::refused("the keyboard map has no spare key for the text");
            auto it = assigned.find(sym);
            if (it == assigned.end()) {
                if (assigned.size() == spares.size()) {
                    plan.emplace_back();
                    assigned.clear();
                }
                const KeyCode code = spares[assigned.size()];
                it = assigned.emplace(sym, code).first;
                plan.back().remap[code] = sym;
            }
            plan.back().keys.push_back({it->second, false});
        }

        const int low = spares.empty() ? 0 : spares.front();
        const int high = spares.empty() ? 0 : spares.back();
        bool remapped = false;
        auto write_spares = [&](const std::map<KeyCode, KeySym>& remap) {
            std::vector<KeySym> syms(original.begin() + static_cast<std::ptrdiff_t>(low - min_code) * per,
                                     original.begin() + static_cast<std::ptrdiff_t>(high - min_code + 1) * per);
            for (const auto& [code, sym] : remap)
                for (int level = 0; level < per; ++level)
                    syms[static_cast<std::size_t>((code - low) * per + level)] = level < 2 ? sym : NoSymbol;
            XChangeKeyboardMapping(display, low, per, syms.data(), high - low + 1);
            XSync(display, False);
        };
        auto until_read = [&] {
            if (wait_keys_read) {
                wait_keys_read(keys_sent);
            } else {
                std::this_thread::sleep_for(MAPPING_SETTLE);
            }
        };
        ErrorTrap trap(display);
        for (const Batch& batch : plan) {
            if (!batch.remap.empty()) {
                if (remapped) until_read();
                write_spares(batch.remap);
                remapped = true;
                std::this_thread::sleep_for(MAPPING_SETTLE);
            }
            for (const Key& key : batch.keys) {
                if (key.shifted) {
                    tap(key.code, {shift});
                } else {
                    tap(key.code, {});
                }
            }
            XFlush(display);
        }
        XSync(display, False);
        if (remapped) {
            until_read();
            write_spares({});
        }
        if (const int error = trap.finish())
            return input_result::refused("the X server refused the input (error " + std::to_string(error) + ")");
        return input_result::success();
    }
};

struct WindowsDesktop::State {
    WinSeams seams;
    mutable std::mutex mutex;
    std::unique_ptr<X11Desktop> x11;
    bool pretend_wow = false;
    std::optional<pc_wow_record> wow;
    std::optional<bool> in_front;
    std::optional<std::string> lookup_failure;
    std::vector<Input> inputs;
};

WindowsDesktop::WindowsDesktop(std::vector<std::string> extra_exe_names, WinSeams seams, DesktopBody body)
    : state_(std::make_unique<State>()) {
    state_->seams = std::move(seams);
    for (const std::string& name : extra_exe_names) extra_.push_back(ascii_lower(name));
    if (body == DesktopBody::screen) state_->x11 = X11Desktop::open(state_->seams.wait_keys_read);
}

WindowsDesktop::~WindowsDesktop() = default;

bool WindowsDesktop::on_screen() const { return state_->x11 != nullptr; }

std::optional<pc_wow_record> WindowsDesktop::find_wow() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->lookup_failure) throw std::runtime_error(*state_->lookup_failure);
        if (state_->pretend_wow || !state_->x11) return state_->wow;
    }
    std::vector<long long> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 12)
            pids.push_back(std::stoll(name));
    }
    std::sort(pids.begin(), pids.end());
    for (const long long pid : pids) {
        if (state_->seams.wow_candidate && !state_->seams.wow_candidate(pid)) continue;
        const fs::path proc = fs::path("/proc") / std::to_string(pid);
        const std::string cmdline = read_proc_file(proc / "cmdline");  // "" for one that has gone
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        const auto cut = argv0.find_last_of("/\\");
        const std::string exe = cut == std::string::npos ? argv0 : argv0.substr(cut + 1);
        if (exe.empty()) continue;
        bool match = wow_exe_name(exe);
        const std::string folded = ascii_lower(exe);
        for (std::size_t i = 0; !match && i < extra_.size(); ++i) match = folded == extra_[i];
        if (!match || cut == std::string::npos || cut == 0) continue;  // no folder to find the log in
        const char sep = argv0[cut];
        const std::string dir = argv0.substr(0, cut);
        const auto folder_cut = dir.find_last_of("/\\");
        pc_wow_record record;
        record.pid = pid;
        record.started = process_started(proc);
        record.exe = exe;
        record.folder = folder_cut == std::string::npos ? dir : dir.substr(folder_cut + 1);
        record.log_path = dir + sep + "Logs" + sep + "WoWChatLog.txt";
        record.link_addon = state_->seams.link_addon_installed && state_->seams.link_addon_installed(fs::path(dir));
        return record;
    }
    return std::nullopt;
}

std::optional<long long> WindowsDesktop::foreground_pid() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->in_front || !state_->x11) {
            if (state_->in_front.value_or(false) && state_->wow) return state_->wow->pid;
            return std::nullopt;
        }
    }
    return state_->x11->foreground_pid();
}

bool WindowsDesktop::wow_in_front(long long pid) {
    const auto front = foreground_pid();
    return front && *front == pid;
}

input_result WindowsDesktop::type_text(const std::string& text) {
    if (state_->x11) return state_->x11->type(text);
    std::string typed = text;
    for (char& c : typed)
        if (c == '\r' || c == '\n') c = ' ';
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back({"type", typed});
    return input_result::success();
}

input_result WindowsDesktop::press_key(const named_key& name) {
    if (state_->x11) {
        const std::string key = normal_key_name(name);
        if (!known_key(key)) return input_result::refused(unknown_key_error(key));
        if (key == "ENTER") return state_->x11->keys(XK_Return, {});
        if (key == "BACKSPACE") return state_->x11->keys(XK_BackSpace, {});
        return state_->x11->keys(static_cast<KeySym>(key[5] - 'A' + 'a'), {XK_Control_L});
    }
    const std::string key = ascii_upper(py_strip(name));
    if (!known_key(key)) return input_result::refused("unknown key " + py_repr(key));
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back({"key", key});
    return input_result::success();
}

input_result WindowsDesktop::tap_caps_lock() {
    if (state_->x11) return state_->x11->keys(XK_Caps_Lock, {});
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back({"key", "CAPSLOCK"});
    return input_result::success();
}

void WindowsDesktop::pretend_wow(std::optional<pc_wow_record> wow) {
    std::lock_guard lock(state_->mutex);
    state_->pretend_wow = true;
    state_->wow = std::move(wow);
}

void WindowsDesktop::pretend_in_front(bool in_front) {
    std::lock_guard lock(state_->mutex);
    state_->in_front = in_front;
}

void WindowsDesktop::pretend_lookup_failure(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->lookup_failure = std::move(error);
}

std::vector<WindowsDesktop::Input> WindowsDesktop::inputs() const {
    std::lock_guard lock(state_->mutex);
    return state_->inputs;
}

void WindowsDesktop::clear_inputs() {
    std::lock_guard lock(state_->mutex);
    state_->inputs.clear();
}

}  // namespace nim
