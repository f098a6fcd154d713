#include "nim_x11.hpp"
#include "nim_files.hpp"
#include "nim_keyboard.hpp"
#include "nim_process.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

namespace nim {

namespace {

// Decoding that drops what is not UTF-8: a byte that starts no valid sequence is skipped.
std::string drop_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                                   : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (b == 0xE0) lo = 0xA0;
                if (b == 0xED) hi = 0x9F;
                if (b == 0xF0) lo = 0x90;
                if (b == 0xF4) hi = 0x8F;
            }
            ok = c >= lo && c <= hi;
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            ++i;
        }
    }
    return out;
}

std::optional<std::string> read_small(const std::filesystem::path& file) {
    // /proc files report size 0, so they are read to the end.
    return read_file(file);
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::string* env_get(const std::vector<std::pair<std::string, std::string>>& env, const char* name) {
    for (const auto& [k, v] : env)
        if (k == name) return &v;
    return nullptr;
}

bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// The all-digit entries of /proc, or none when it can't be listed.
std::optional<std::vector<std::pair<long, std::filesystem::path>>> list_processes(const std::filesystem::path& proc,
                                                                                  std::string& error) {
    std::error_code ec;
    std::filesystem::directory_iterator it(proc, ec), end;
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    std::vector<std::pair<long, std::filesystem::path>> out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (all_digits(name) && name.size() < 10) out.emplace_back(std::stol(name), it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void pause_for(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

std::filesystem::path DeckPlaces::code_folder() const {
    if (code_dir) return *code_dir;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

std::filesystem::path DeckPlaces::plugin_folder() const {
    if (plugin_dir) return *plugin_dir;
    if (const char* env = std::getenv("DECKY_PLUGIN_DIR"); env && *env) return env;
    return code_folder().parent_path();
}

std::pair<std::optional<std::filesystem::path>, std::vector<std::filesystem::path>> DeckPlaces::find_helper(
    const std::string& name) const {
    std::vector<std::filesystem::path> places = {code_folder() / name, plugin_folder() / "bin" / name};
    for (const auto& p : places) {
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) return {p, places};
    }
    return {std::nullopt, places};
}

std::vector<std::pair<std::string, std::string>> parse_proc_environ(std::string_view data) {
    std::vector<std::pair<std::string, std::string>> env;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string_view::npos) end = data.size();
        const std::string_view entry = data.substr(start, end - start);
        if (const std::size_t eq = entry.find('='); eq != std::string_view::npos)
            env.emplace_back(drop_invalid_utf8(entry.substr(0, eq)), drop_invalid_utf8(entry.substr(eq + 1)));
        start = end + 1;
    }
    return env;
}

std::string parse_proc_cmdline(std::string_view data) {
    std::string out(data);
    std::replace(out.begin(), out.end(), '\0', ' ');
    return drop_invalid_utf8(out);
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_proc_environ(const std::filesystem::path& file) {
    const auto data = read_small(file);
    if (!data) return std::nullopt;
    return parse_proc_environ(*data);
}

std::optional<std::string> read_proc_cmdline(const std::filesystem::path& file) {
    const auto data = read_small(file);
    if (!data) return std::nullopt;
    return parse_proc_cmdline(*data);
}

bool is_local_display(const std::string& name) {
    if (name.size() < 2 || name[0] != ':') return false;
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) return all_digits(name.substr(1));
    return all_digits(name.substr(1, dot - 1)) && all_digits(name.substr(dot + 1));
}

std::vector<std::string> x_socket_displays(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.size() > 1 && name[0] == 'X' && all_digits(name.substr(1))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) n = ":" + n.substr(1);
    return names;
}

namespace deck {

LocalPasteMixin::LocalPasteMixin(DeckPlaces p) : places(std::move(p)) {}

std::optional<unsigned> LocalPasteMixin::deck_uid() const {
    try {
        return lookup_account(places.account).uid;
    } catch (const ProcessError&) {
        return std::nullopt;
    }
}

bool LocalPasteMixin::owned_by_deck(const std::filesystem::path& path, unsigned uid) const {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && st.st_uid == uid;
}

std::string LocalPasteMixin::resolve_authority(long pid, const std::string& path) const {
    if (path.empty() || path[0] != '/') return path;
    const std::string inside = (places.proc_dir / std::to_string(pid) / "root").string() + path;
    struct stat st{};
    return ::lstat(inside.c_str(), &st) == 0 ? inside : path;
}

bool LocalPasteMixin::authority_ok(const std::string& path, unsigned uid) const {
    // Not followed: a link could point the X library at any file root may read.
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

std::vector<X11Candidate> LocalPasteMixin::_local_x11_candidates() {
    std::vector<X11Candidate> found;
    auto add = [&](int score, const std::string& display, std::optional<std::string> xauth, std::string where) {
        if (!is_local_display(display)) return;
        found.push_back({score, display, std::move(xauth), std::move(where)});
    };
    std::string error;
    const auto uid = deck_uid();
    if (uid) {
        if (const auto procs = list_processes(places.proc_dir, error)) {
            for (const auto& [pid, dir] : *procs) {
                if (!owned_by_deck(dir, *uid)) continue;
                const auto env = read_proc_environ(dir / "environ");
                if (!env) continue;
                const std::string* display = env_get(*env, "DISPLAY");
                if (!display || display->empty()) continue;
                const std::string cmd = ascii_lower(read_proc_cmdline(dir / "cmdline").value_or(""));
                int score = 0;
                if (env_get(*env, "STEAM_COMPAT_DATA_PATH") || env_get(*env, "WINEPREFIX")) score += 100;
                if (const auto* g = env_get(*env, "GAMESCOPE_WAYLAND_DISPLAY"); g && !g->empty()) score += 50;
                for (const char* word : {"wow.exe", "world of warcraft", "battle.net", "wine", "proton"})
                    if (contains(cmd, word)) {
                        score += 100;
                        break;
                    }
                if (contains(cmd, "wow")) score += 200;
                if (score == 0) continue;
                std::optional<std::string> xauth;
                if (const auto* x = env_get(*env, "XAUTHORITY"); x && !x->empty() &&
                                                                 authority_ok(resolve_authority(pid, *x), *uid))
                    xauth = *x;
                add(score, *display, xauth, dir.string());
            }
        }
    }
    if (const char* own = std::getenv("DISPLAY"); own && *own) {
        const char* own_auth = std::getenv("XAUTHORITY");
        add(25, own, own_auth ? std::optional<std::string>(own_auth) : std::nullopt, "DISPLAY");
    }
    for (const auto& display : x_socket_displays(places.x11_socket_dir))
        add(1, display, std::nullopt, (places.x11_socket_dir / ("X" + display.substr(1))).string());

    std::stable_sort(found.begin(), found.end(), [](const X11Candidate& a, const X11Candidate& b) {
        return a.score > b.score;
    });
    std::vector<X11Candidate> out;
    std::set<std::pair<std::string, std::optional<std::string>>> seen;
    for (auto& c : found)
        if (seen.emplace(c.display, c.xauthority).second) out.push_back(std::move(c));
    return out;
}

std::optional<WowX11Environment> LocalPasteMixin::_find_wow_x11_environment(LeveledLogger& logger) {
    struct Match {
        int score;
        long pid;
        std::string display, xauthority, resolved;
        std::optional<std::string> compat;
    };
    std::optional<Match> best;
    std::string error;
    const auto uid = deck_uid();
    const auto procs = list_processes(places.proc_dir, error);
    if (!procs) logger.debug("Could not scan /proc for WoW X11 environment: " + error);
    if (procs && uid) {
        for (const auto& [pid, dir] : *procs) {
            if (!owned_by_deck(dir, *uid)) continue;
            const auto cmdline = read_proc_cmdline(dir / "cmdline");
            if (!cmdline) continue;
            const std::string cmd = ascii_lower(*cmdline);
            if (!contains(cmd, "wow") || !contains(cmd, ".exe")) continue;
            const auto env = read_proc_environ(dir / "environ");
            if (!env) continue;
            const std::string* display = env_get(*env, "DISPLAY");
            const std::string* xauth = env_get(*env, "XAUTHORITY");
            if (!display || display->empty() || !xauth || xauth->empty() || !is_local_display(*display)) continue;
            const std::string resolved = resolve_authority(pid, *xauth);
            if (!authority_ok(resolved, *uid)) continue;
            const std::string* compat = env_get(*env, "STEAM_COMPAT_DATA_PATH");
            const int score = (contains(cmd, "wow.exe") ? 100 : 0) + (compat ? 50 : 0);
            if (!best || score > best->score || (score == best->score && pid > best->pid))
                best = Match{score, pid, *display, *xauth, resolved,
                             compat ? std::optional<std::string>(*compat) : std::nullopt};
        }
    }
    if (!best) {
        logger.info("Local clipboard paste unavailable: active WoW.exe X11 environment not found");
        return std::nullopt;
    }
    logger.info("Direct WoW X11 target: pid=" + std::to_string(best->pid) + " DISPLAY=" + best->display +
                " XAUTHORITY=" + best->xauthority + " compat=" + best->compat.value_or(""));
    if (best->resolved != best->xauthority) logger.info("Resolved WoW XAUTHORITY: " + best->resolved);
    return WowX11Environment{best->pid, best->display, best->resolved, best->compat};
}

namespace {

// A helper that floods its output must not flood the service's log as well.
constexpr std::size_t HELPER_LINES_LOGGED = 100;

void log_rest(ChildProcess& child, LeveledLogger& logger) {
    auto log_lines = [&](const std::vector<std::string>& lines, const std::string& prefix) {
        for (const auto& line : lines)
            if (const std::string s = py_strip(line); !s.empty()) logger.info(prefix + s);
    };
    log_lines(child.take_out_lines(HELPER_LINES_LOGGED), "X11 clipboard helper: ");
    log_lines(child.take_err_lines(HELPER_LINES_LOGGED), "X11 clipboard helper stderr: ");
}

}  // namespace

bool LocalPasteMixin::_send_text_via_local_clipboard(const std::string& text, LeveledLogger& logger,
                                                     double ready_delay) {
    try {
        const auto wow = _find_wow_x11_environment(logger);
        if (!wow) return false;
        const auto [helper, checked] = places.find_helper(X11_CLIPBOARD_HELPER);
        if (!helper) {
            logger.info("Local clipboard paste unavailable: helper not found; checked " + checked[0].string() + ", " +
                        checked[1].string());
            return false;
        }
        logger.info("Using X11 clipboard helper: " + helper->string());
        ProcessOptions options;
        options.argv = {helper->string(), "--timeout-ms", X11_CLIPBOARD_TIMEOUT_MS};
        options.account = lookup_account(places.account);
        Environment env = current_environment();
        env_set(env, "DISPLAY", wow->display);
        env_set(env, "XAUTHORITY", wow->xauthority);
        options.env = std::move(env);
        ChildProcess child(options);
        const std::string payload = sanitize_utf8(text);
        if (!child.write_input(payload, 2.0)) throw ProcessError("[Errno 32] Broken pipe");
        child.close_input();

        bool ready = false;
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        const double ready_limit = clipboard_waits.ready;
        while (elapsed() < ready_limit) {
            if (!child.running()) break;
            const auto line = child.read_line(std::min(0.05, ready_limit - elapsed()));
            if (!line) continue;
            const std::string s = py_strip(*line);
            if (s.empty()) continue;
            logger.info("X11 clipboard helper: " + s);
            if (s.rfind("owned CLIPBOARD", 0) == 0) {
                ready = true;
                break;
            }
        }
        if (!ready) {
            if (!child.wait(0.2)) {
                child.terminate();
                child.wait(0.3);
            }
            log_rest(child, logger);
            logger.info("Local clipboard helper never became ready; Ctrl+V suppressed");
            return false;  // a program still running is killed and reaped with the child
        }
        pause_for(ready_delay);
        if (!_press_keys(CTRL_V, logger, "Ctrl+V")) {
            logger.warning("Local clipboard Ctrl+V failed");
            child.terminate();
            child.wait(0.3);
            return false;
        }
        auto code = child.wait(clipboard_waits.consumed);
        if (!code) {
            child.terminate();
            code = child.wait(0.3);
            if (!code) {
                child.kill();
                code = child.wait(5.0);
            }
        }
        log_rest(child, logger);
        if (code && *code == 0) {
            logger.info("Pasted " + std::to_string(payload.size()) + " UTF-8 bytes through WoW Proton/XWayland clipboard");
            return true;
        }
        logger.info("WoW Proton/XWayland clipboard was not consumed (helper exit " +
                    (code ? std::to_string(*code) : std::string("None")) + ")");
        return false;
    } catch (const std::exception& e) {
        logger.warning(std::string("Local Proton/XWayland clipboard paste failed: ") + e.what());
        return false;
    }
}

}  // namespace deck
}  // namespace nim
