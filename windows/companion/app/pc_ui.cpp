// The window shell's constants and small helpers, and the page interface object.
#include "pc_ui.hpp"

#include "nim_company.hpp"
#include "nim_log.hpp"
#include "nim_paths.hpp"
#include "nim_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#ifndef NIM_SOURCE_DIR
#define NIM_SOURCE_DIR "."
#endif
#ifndef NIM_MANUAL_BATTLENET_STEAM
// Only this first macro is tested, so a build has to define all seven or none. Defining just this
// one leaves the table below without its other values and it won't compile.
#define NIM_MANUAL_BATTLENET_STEAM ""
#define NIM_MANUAL_STEAM_INPUT ""
#define NIM_MANUAL_XBOX ""
#define NIM_MANUAL_ARMOURY ""
#define NIM_MANUAL_LEGION ""
#define NIM_MANUAL_MSI ""
#define NIM_MANUAL_8BITDO ""
#endif

namespace nim {

const std::vector<std::pair<std::string, std::string>> MANUAL_URLS = {
    {"Battle.net in Steam", NIM_MANUAL_BATTLENET_STEAM},
    {"Steam Input long press", NIM_MANUAL_STEAM_INPUT},
    {"Xbox Accessories", NIM_MANUAL_XBOX},
    {"Armoury Crate", NIM_MANUAL_ARMOURY},
    {"Legion Space", NIM_MANUAL_LEGION},
    {"MSI Center M", NIM_MANUAL_MSI},
    {"8BitDo Ultimate Software", NIM_MANUAL_8BITDO},
};

namespace {
// Guards g_resource_folder, which is read and written only through the two functions below.
std::mutex g_resource_mutex;
std::optional<fs::path> g_resource_folder;
}  // namespace

// Passing nullopt drops the override, and resource_folder() answers the program's own folder
// again.
void set_resource_folder(std::optional<fs::path> folder) {
    std::lock_guard lock(g_resource_mutex);
    g_resource_folder = std::move(folder);
}

fs::path resource_folder() {
    {
        // The folder is copied out while the lock is held, so a later set_resource_folder() can't
        // change what the caller got. The inner block releases the lock before the program's path
        // is looked up.
        std::lock_guard lock(g_resource_mutex);
        if (g_resource_folder) return *g_resource_folder;
    }
    // Never the working folder: the Run key and shortcuts start the program from anywhere.
    return program_file().parent_path();
}

#ifdef NIM_PACKAGED
// A packaged copy keeps every resource in its own folder; no folder of the build machine counts.
fs::path source_resource_folder() { return resource_folder(); }
#else
fs::path source_resource_folder() { return fs::path(NIM_SOURCE_DIR); }
#endif

// The resource folder wins over the source folder when both hold the file. With the error_code
// form of exists, a path that can't be checked counts as absent instead of throwing. If neither
// has it, the first path is returned, so a caller must still cope with a file that isn't there.
fs::path resource(const std::string& name) {
    const fs::path first = resource_folder() / name;
    std::error_code ec;
    if (fs::exists(first, ec)) return first;
    const fs::path second = source_resource_folder() / name;
    if (fs::exists(second, ec)) return second;
    return first;
}

// The tests run in order on a lower-case copy and the first match wins. "Input failed: connection
// lost" therefore gets the Steam Deck text, since "connection" is tested before "input failed". A
// new rule has to be placed with that in mind.
std::string plain_problem(std::string_view error) {
    std::string low(error);
    // tolower is undefined for negative values, so each byte is taken as unsigned char; UTF-8
    // bytes above 127 would otherwise be negative where char is signed.
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto has = [&](std::string_view part) { return low.find(part) != std::string::npos; };
    if (low.starts_with("link") || has("connection")) return "The connection to the Steam Deck dropped. It reconnects by itself.";
    if (low.starts_with("input failed"))
        return "Typing into WoW didn't work. Is WoW running as administrator? Then run Nimbrel that way too.";
    if (has("could not look for wow")) return "Couldn't check whether WoW is running.";
    if (has("update")) return "The update didn't come through. It is tried again later.";
    if (has("tray")) return "The tray icon couldn't start, so closing this window quits Nimbrel.";
    return "Something went wrong. Details are in the log.";
}

std::string _mb(double gb) {
    char text[64];
    // The unit is chosen before rounding, with 1000 MB to the GB: 0.148 gives "148 MB", 1.5 gives
    // "1.5 GB", and 0.9996 gives "1000 MB".
    if (gb < 1.0) {
        std::snprintf(text, sizeof text, "%.0f MB", py_round(gb * 1000.0));
    } else {
        std::snprintf(text, sizeof text, "%.1f GB", gb);
    }
    return text;
}

// The width follows the screen's height times the size factor, limited by a share of the screen's
// width. The minimum of 160 is applied last, so it wins over that limit on a very narrow screen.
int panel_width(const Rect& screen, double size) {
    const double h = screen.height(), w = screen.width();
    const auto by_height = static_cast<long long>(h * PANEL_HEIGHT_SHARE * size);
    const auto by_width = static_cast<long long>(w * PANEL_MAX_WIDTH_SHARE);
    return static_cast<int>(std::max<long long>(160, std::min(by_height, by_width)));
}

// Height limits come from the whole screen, the scaled maximum and the work area, and the smallest
// counts. Both sides are held within the work area, so the leftover space is never negative and
// the window is centred inside it. An odd leftover of 101 puts 50 in front and 51 behind. The
// width isn't multiplied by scale here, so it must already be in the same units as the rectangles.
std::array<int, 4> main_window_place(const Rect& screen, const Rect& work, double scale, double width) {
    const double tallest = std::min({screen.height() * MAIN_HEIGHT_SHARE, MAIN_HEIGHT_MAX * scale,
                                     static_cast<double>(work.height())});
    const int height = static_cast<int>(tallest);
    const int w = std::min(static_cast<int>(width), work.width());
    const auto half_down = [](int n) { return static_cast<int>(std::floor(n / 2.0)); };
    return {work.left + half_down(work.width() - w), work.top + half_down(work.height() - height), w, height};
}

// Takes a number or a text holding one. What can't be read as a number gives 1.0, while a number
// out of range is moved to the nearest limit.
double clamp_size(const Json& value) {
    double number = 0.0;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        const std::string text = py_strip(value.get<std::string>());
        if (text.empty()) return 1.0;
        char* end = nullptr;
        number = std::strtod(text.c_str(), &end);
        // The whole text has to be used up, so "1.2x" is refused rather than read as 1.2.
        if (end != text.c_str() + text.size()) return 1.0;
    } else {
        return 1.0;
    }
    // NaN has to be caught before the clamp, because its comparisons are all false and it would
    // pass through unchanged. Infinity may go on, as the clamp turns it into a limit.
    if (std::isnan(number)) return 1.0;
    return py_round(std::clamp(number, SIZE_MIN, SIZE_MAXIMUM), 1);
}

std::string _copyright_line() {
    try {
        return company::copyright_line();
    } catch (...) {
        return "";
    }
}

bool is_setup_step(std::string_view step) {
    return std::find(SETUP_STEPS.begin(), SETUP_STEPS.end(), step) != SETUP_STEPS.end();
}

// ---- page interface ---------------------------------------------------------------------

namespace page_args {
namespace {

// An argument that was not sent reads as null, the same as one sent as null, so the readers below
// treat both alike.
const Json& at_or_null(const Json& args, std::size_t at) {
    static const Json none;
    return args.is_array() && at < args.size() ? args[at] : none;
}

}  // namespace

// With or_empty, an absent, null or false argument becomes "", but 0 still becomes "0". Without
// it, an absent argument becomes the text "None", which the called method receives like any other
// text.
std::string text(const Json& args, std::size_t at, bool or_empty) {
    const Json& v = at_or_null(args, at);
    if (v.is_string()) return v.get<std::string>();
    if (or_empty && (v.is_null() || (v.is_boolean() && !v.get<bool>()))) return "";
    // the text form the page would see of it
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return dump_json(v);
}

long long whole(const Json& args, std::size_t at) {
    const Json& v = at_or_null(args, at);
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The cut goes towards zero: 2.9 gives 2 and -2.9 gives -2. The bound stays below the
        // largest long long, about 9.22e18, since converting a larger double is undefined.
        if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<long long>(std::trunc(d));
    } else if (v.is_string()) {
        const std::string t = py_strip(v.get<std::string>());
        std::size_t digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        // A sign alone fails as it has no digits. At most 18 digits always fit a long long, so
        // stoll below can't run out of range.
        const bool all_digits = t.size() > digits && t.size() - digits <= 18 &&
                                std::all_of(t.begin() + static_cast<long>(digits), t.end(),
                                            [](unsigned char c) { return std::isdigit(c) != 0; });
        if (all_digits) return std::stoll(t);
    }
    throw std::invalid_argument("not a whole number: " + dump_json(v));
}

// Only a real boolean is taken. 0, 1, "true" or an absent argument throws, so a malformed call
// never flips a switch.
bool truth(const Json& args, std::size_t at) {
    const Json& v = at_or_null(args, at);
    if (v.is_boolean()) return v.get<bool>();
    throw std::invalid_argument("not true or false: " + dump_json(v));
}

Json list(const Json& args, std::size_t at) {
    const Json& v = at_or_null(args, at);
    if (v.is_null()) return Json::array();
    if (v.is_array()) return v;
    throw std::invalid_argument("not a list: " + dump_json(v));
}

}  // namespace page_args

// Finds the handler by name and runs it on the app. The table is built once, on the first call,
// and its handlers capture nothing, so one table serves any UiApp. Argument errors from page_args
// are thrown on to the caller.
Json UiApi::call(const std::string& method, const Json& args) {
    using namespace page_args;
    static const std::unordered_map<std::string, Row> rows = {
        {"state", [](UiApp& app, const Json&) { return app.state(); }},
        {"prefs",
         [](UiApp& app, const Json&) {
             const Json ui = app.settings.get("ui");
             return ui.is_object() ? ui : Json::object();
         }},
        {"set_pref",
         [](UiApp& app, const Json& a) {
             const std::string key = text(a, 0);
             // The value is passed on as raw JSON, not as text, and an absent one becomes null.
             app.set_pref(key, a.is_array() && a.size() > 1 ? a[1] : Json());
             return Json(true);
         }},
        {"change_size",
         [](UiApp& app, const Json& a) {
             const std::string kind = text(a, 0);
             return Json(app.change_size(kind, whole(a, 1)));
         }},
        {"setup_step",
         [](UiApp& app, const Json& a) {
             app.set_setup_step(text(a, 0));
             return Json(true);
         }},
        {"setup_where", [](UiApp& app, const Json& a) { return Json(app.setup_where(text(a, 0))); }},
        {"setup_models",
         [](UiApp& app, const Json& a) {
             const Json models = list(a, 0);
             const bool gpu_pack = truth(a, 1);
             std::vector<std::string> ids;
             // Each id goes through text(), so a null inside the list becomes "None" instead of
             // being skipped. Both arguments are read before the app is called, so a bad one
             // changes nothing.
             for (std::size_t i = 0; i < models.size(); ++i) ids.push_back(text(models, i));
             return Json(app.setup_models(ids, gpu_pack));
         }},
        {"quit",
         [](UiApp& app, const Json&) {
             // Here, as in panel_close and open_main, true only means the event was handed over,
             // not that it was carried out.
             app.events.put("quit");
             return Json(true);
         }},
        {"panel_close",
         [](UiApp& app, const Json&) {
             app.events.put("panel_close");
             return Json(true);
         }},
        {"open_main",
         [](UiApp& app, const Json&) {
             app.events.put("open");
             return Json(true);
         }},
        {"open_manual", [](UiApp& app, const Json& a) { return Json(app.open_manual(text(a, 0))); }},
        {"set_autostart", [](UiApp& app, const Json& a) { return Json(app.set_autostart(truth(a, 0), app.start_hidden())); }},
        {"set_start_hidden",
         [](UiApp& app, const Json& a) {
             const bool hidden = truth(a, 0);
             // Stored before the autostart command is rewritten, so the new choice stays saved
             // whatever that rewrite answers.
             app.settings.set("start_hidden", hidden);
             // the command carries the tray option, so it is written again
             if (app.autostart()) return Json(app.set_autostart(true, hidden));
             return Json(true);
         }},
        {"restart_to_update", [](UiApp& app, const Json&) { return Json(app.restart_to_update()); }},
        {"choose_log", [](UiApp& app, const Json&) { return Json(app.choose_log()); }},
        {"auto_log",
         [](UiApp& app, const Json&) {
             app.settings.set("log_path", nullptr);
             return Json(true);
         }},
        {"toast",
         [](UiApp& app, const Json& a) {
             // The body may be left out and is then empty; a title left out would show as "None".
             app.notify(text(a, 0), text(a, 1, true));
             return Json(true);
         }},
        {"give_rights", [](UiApp& app, const Json&) { return Json(app.give_rights()); }},
        {"pair_state", [](UiApp& app, const Json&) { return app.pair_state(); }},
        {"pair_answer",
         [](UiApp& app, const Json& a) {
             // truth() throws before the app is reached, so a malformed answer counts as neither
             // yes nor no.
             app.pair_answer(truth(a, 0));
             return Json(true);
         }},
        {"pair_drawn", [](UiApp& app, const Json& a) { return Json(app.pair_drawn(whole(a, 0))); }},
    };
    // The table above is asked first, then panel_page_call(), then more_rows(). A name present in
    // more than one is answered by the earliest, which hides the others.
    if (const auto row = rows.find(method); row != rows.end()) return row->second(_app, args);
    if (auto answer = panel_page_call(_app, method, args)) return *answer;
    const auto& more = more_rows();
    const auto row = more.find(method);
    if (row == more.end()) throw std::invalid_argument("no such call: " + method);
    return row->second(_app, args);
}

}  // namespace nim
