/*
 * Answers what a WoW version folder implies, and finds the running client and its chat log where
 * the game runs under Wine or Proton. The process route scans proc, scores the command lines that
 * name a WoW exe, and looks for the winner's client folder through its working directory, then
 * through its Windows exe path mapped by the Wine prefix in its environment. The disk route
 * instead collects existing log files below the home folder, Steam libraries and mounted cards,
 * and picks the one modified last. Neither route calls the other, and both skip entries that
 * vanish or cannot be read.
 */
#include "social_wow_client.hpp"

#include "nim_files.hpp"
#include "nim_paths.hpp"
#include "nim_regex.hpp"
#include "nim_text.hpp"
#include "nim_utf8.hpp"


#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

namespace nim {

std::string wow_client_folder(const std::vector<std::optional<std::string>>& args) {
    // Each match takes its separators, so of two version folders directly one inside the
    // other only the outer one is found.
    static const Regex folder(R"((?:^|[/\\])(_[A-Za-z0-9]+(?:_[A-Za-z0-9]+)*_)(?:[/\\]|\Z))");
    for (const auto& arg : args) {
        if (!arg || arg->empty()) continue;
        const std::string text = sanitize_utf8(*arg);
        const auto found = folder.find_all(text);
        // The last match is the deepest folder: /_beta_/games/_retail_/Wow.exe gives _retail_.
        // Later arguments are not looked at once one has matched.
        if (!found.empty()) return ascii_lower(found.back().group(1));
    }
    return "";
}

namespace {
bool in_folders(const std::optional<std::string>& folder) {
    if (!folder) return false;
    const std::string lower = ascii_lower(*folder);
    for (const char* f : CHAT_CLOSES_ITSELF_FOLDERS)
        if (lower == f) return true;
    return false;
}
}  // namespace

bool wow_chat_closes_itself(const std::optional<std::string>& folder) { return in_folders(folder); }
bool wow_one_word_names(const std::optional<std::string>& folder) { return in_folders(folder); }

bool link_addon_installed(const std::optional<std::filesystem::path>& client_folder) {
    if (!client_folder || client_folder->empty()) return false;
    for (const char* name : LINK_ADDON_FOLDERS) {
        // With an error code, a folder that cannot be examined counts as absent instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::is_directory(*client_folder / "Interface" / "AddOns" / name, ec)) return true;
    }
    return false;
}

// ---- finding WoW on the Steam Deck ----

namespace {

namespace fs = std::filesystem;

// UTF-8 with undecodable bytes dropped.
std::string decode_dropping(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The lead byte tells how long the sequence should be. A stray continuation byte gets
        // length 1 and then fails the validity check.
        const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const std::string_view seq = bytes.substr(i, n);
        if (seq.size() == n && valid_utf8(seq)) {
            out.append(seq);
            i += n;
        } else {
            // Dropping one byte, not the whole expected length, keeps good characters behind a
            // broken one: E2 followed by "A" loses E2 and keeps "A".
            ++i;
        }
    }
    return out;
}

// Turns a failed read into none, because a process can end between the listing of proc and the
// reading of its files.
std::optional<std::string> read_bytes(const fs::path& file) {
    try {
        return read_file(file);
    } catch (...) {
        return std::nullopt;
    }
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Plain ASCII digits only, and not empty, so std::stoll gets no sign, blank or stray letter from
// the callers.
bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Directory order is unspecified, so sorting keeps the results stable between runs. A folder that
// cannot be opened gives an empty list, and an error midway keeps the entries read so far.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec))
        out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// Has no ignore-case flag, so the text must be lower-cased first. The lookbehind makes "wow" start
// a name: wowclassic.exe matches after a slash, notwow.exe does not.
const Regex& wow_exe_pattern() {
    static const Regex re(std::string("(?:^|(?<=[/\\\\\"'") + PY_SPACE_CLASS + "]))wow[\\w-]*\\.exe");
    return re;
}

// Group 1 is the drive letter and group 2 the path behind its first backslash. Blanks are allowed
// inside, so "Program Files (x86)" does not end the path; the lazy part stops at the first exe
// with "wow" in its own name.
const Regex& windows_exe_pattern() {
    static const Regex re(R"(\b([A-Za-z]):\\(.*?\\[^\\"]*wow[^\\"]*\.exe)\b)", Regex::IGNORECASE);
    return re;
}

// A variable that is set but empty counts as not set.
bool set_and_not_empty(const ProcessEnv& env, const char* name) {
    auto it = env.find(name);
    return it != env.end() && !it->second.empty();
}

}  // namespace

fs::path DECK_HOME() {
    if (auto home = account_home("deck")) return *home;
    return user_home();
}

fs::path DEFAULT_LOG_GLOB(const fs::path& home) { return home / "Documents" / "BattleNet" / "World of Warcraft"; }

std::optional<ProcessEnv> _read_process_env(long long pid, const fs::path& proc) {
    const auto raw = read_bytes(proc / std::to_string(pid) / "environ");
    if (!raw) return std::nullopt;
    ProcessEnv env;
    std::size_t start = 0;
    // Entries are separated by NUL. The bound includes the end so that a last entry without a NUL
    // is still read; after a final NUL this yields one empty item, which has no "=" and is
    // skipped.
    while (start <= raw->size()) {
        std::size_t end = raw->find('\0', start);
        if (end == std::string::npos) end = raw->size();
        const std::string_view item = std::string_view(*raw).substr(start, end - start);
        // Splits at the first "=", so A=b=c gives the value "b=c". A repeated name keeps its last
        // value.
        if (const auto eq = item.find('='); eq != std::string_view::npos)
            env[decode_dropping(item.substr(0, eq))] = decode_dropping(item.substr(eq + 1));
        start = end + 1;
    }
    return env;
}

std::optional<long long> _read_process_start_ticks(long long pid, const fs::path& proc) {
    const auto raw = read_bytes(proc / std::to_string(pid) / "stat");
    if (!raw) return std::nullopt;
    // The command name may hold ")" and blanks: the fields start after the last ")".
    const std::size_t close = raw->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the ")" and the blank after it. The minimum keeps substr from throwing when the text
    // ends at the ")".
    const std::string rest = decode_dropping(std::string_view(*raw).substr(std::min(raw->size(), close + 2)));
    const auto fields = py_split(rest);
    // The start time is field 22 of stat. The first field after the name is number 3, so it has
    // index 19 here. At most 18 digits are accepted, which always fit a long long.
    if (fields.size() < 20 || !all_digits(fields[19]) || fields[19].size() > 18) return std::nullopt;
    return std::stoll(fields[19]);
}

// An explicit WINEPREFIX wins. Proton's compat data folder is one level higher and holds the
// prefix in "pfx".
std::optional<fs::path> _wine_prefix(const ProcessEnv& env) {
    if (set_and_not_empty(env, "WINEPREFIX")) return fs::path(env.at("WINEPREFIX"));
    if (set_and_not_empty(env, "STEAM_COMPAT_DATA_PATH")) return fs::path(env.at("STEAM_COMPAT_DATA_PATH")) / "pfx";
    return std::nullopt;
}

std::optional<fs::path> _windows_path_on_deck(const std::string& drive, const std::string& rest, const ProcessEnv& env,
                                              const fs::path& root) {
    const std::string letter = ascii_lower(drive);
    std::string unix_rest = rest;
    // Leading slashes must go, because joining an absolute path with fs::path's "/" would discard
    // the folder on the left.
    std::replace(unix_rest.begin(), unix_rest.end(), '\\', '/');
    while (!unix_rest.empty() && unix_rest.front() == '/') unix_rest.erase(unix_rest.begin());
    if (const auto prefix = _wine_prefix(env)) {
        const fs::path link = *prefix / "dosdevices" / (letter + ":");
        std::error_code ec;
        // Wine keeps one link per drive in dosdevices. exists() follows it, so a dangling link
        // falls through to the fixed places below.
        if (fs::exists(link, ec) && !ec) {
            const fs::path target = fs::canonical(link, ec);
            if (!ec) return target / unix_rest;
        }
        if (letter == "c") return *prefix / "drive_c" / unix_rest;
    }
    // Wine maps Z: to the file-system root by default, so this works even without a known prefix.
    // Other drives without a link have no known place.
    if (letter == "z") return root / unix_rest;
    return std::nullopt;
}

bool _looks_like_wow_client(const fs::path& folder) {
    if (!is_dir(folder)) return false;
    if (is_dir(folder / "Logs") || is_dir(folder / "WTF")) return true;
    for (const auto& entry : sorted_entries(folder)) {
        // Lower-cased, so Wow.EXE counts too, whereas the Logs and WTF checks above use the exact
        // spelling.
        const std::string name = py_lower(decode_dropping(entry.filename().string()));
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0 && name.find("wow") != std::string::npos)
            return true;
    }
    return false;
}

std::optional<std::string> client_log_for_process(long long pid, const std::string& cmdline,
                                                  const std::optional<ProcessEnv>& env, const fs::path& proc,
                                                  const fs::path& root) {
    try {
        std::vector<fs::path> candidates;
        std::error_code ec;
        // The working directory is tried before the exe's folder. It is a link that may be
        // unreadable or gone, and then only the exe path is left.
        const fs::path cwd = fs::canonical(proc / std::to_string(pid) / "cwd", ec);
        if (!ec) candidates.push_back(cwd);
        const std::string text = sanitize_utf8(cmdline);  // the match points into it
        if (const auto m = windows_exe_pattern().search(text)) {
            // An environment passed in saves a second read; without one it is read here, and an
            // unreadable one acts as empty. C:\WoW\_retail_\Wow.exe with prefix /p and no drive
            // link becomes the folder /p/drive_c/WoW/_retail_.
            const ProcessEnv environment = env ? *env : _read_process_env(pid, proc).value_or(ProcessEnv{});
            if (const auto exe = _windows_path_on_deck(m->group(1), m->group(2), environment, root))
                candidates.push_back(exe->parent_path());
        }
        std::error_code rc;
        const fs::path real_root = fs::weakly_canonical(root, rc);
        for (const auto& folder : candidates) {
            // The root is not accepted as a client folder, even if it has a Logs folder. The
            // resolved root is compared as well, since the caller may pass another one than "/".
            if (folder == fs::path("/") || (!rc && folder == real_root)) continue;
            if (_looks_like_wow_client(folder)) return (folder / "Logs" / "WoWChatLog.txt").string();
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<wow_session_record> find_local_wow_process(const fs::path& proc, const fs::path& root) {
    struct Candidate {
        int score;
        long long pid;
        long long ticks;
        std::string cmdline;
        ProcessEnv env;
    };
    std::optional<Candidate> best;
    std::error_code ec;
    fs::directory_iterator it(proc, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        try {
            const std::string name = it->path().filename().string();
            if (!all_digits(name) || name.size() > 18) continue;
            const long long pid = std::stoll(name);
            auto raw = read_bytes(it->path() / "cmdline");
            if (!raw) continue;
            // Arguments are separated by NUL; blanks turn them into one searchable line.
            std::replace(raw->begin(), raw->end(), '\0', ' ');
            const std::string cmdline = decode_dropping(*raw);
            const std::string lower = py_lower(cmdline);
            if (!wow_exe_pattern().search(lower)) continue;
            auto env = _read_process_env(pid, proc);
            if (!env) continue;
            // Wow.exe with a prefix and a display scores 200 + 100 + 50 = 350, while
            // WowClassic.exe in the same surroundings gets 150. The exe name thus outweighs both
            // environment hints together, and a match with no hint at all is dropped.
            int score = 0;
            if (lower.find("wowb.exe") != std::string::npos || lower.find("wow.exe") != std::string::npos) score += 200;
            if (set_and_not_empty(*env, "STEAM_COMPAT_DATA_PATH") || set_and_not_empty(*env, "WINEPREFIX")) score += 100;
            if (set_and_not_empty(*env, "DISPLAY")) score += 50;
            if (score == 0) continue;
            const auto ticks = _read_process_start_ticks(pid, proc);
            if (!ticks) continue;
            // Equal scores go to the higher pid, so the order in which proc lists its entries does
            // not change the pick. The environment is moved only when the candidate wins.
            if (!best || std::tie(score, pid, *ticks) > std::tie(best->score, best->pid, best->ticks))
                best = Candidate{score, pid, *ticks, cmdline, std::move(*env)};
        } catch (...) {
            // This process went away or could not be read: the scan goes on.
        }
    }
    if (!best) return std::nullopt;
    wow_session_record rec;
    rec.pid = best->pid;
    rec.start_ticks = best->ticks;
    rec.cmdline = best->cmdline;
    // A pid can be reused after its process ends; the start ticks tell the two processes apart.
    rec.token = std::to_string(best->pid) + ":" + std::to_string(best->ticks);
    rec.log_path = client_log_for_process(best->pid, best->cmdline, best->env, proc, root);
    return rec;
}

std::vector<fs::path> _steam_wow_roots(const std::vector<fs::path>& libraries) {
    std::vector<fs::path> roots;
    for (const auto& lib : libraries) {
        try {
            const fs::path compat = lib / "steamapps" / "compatdata";
            if (!is_dir(compat)) continue;
            const auto apps = sorted_entries(compat);
            // Within a library, the x86 folder of every app comes before any plain one. This order
            // reaches the list of found logs, where it settles equal file times.
            for (const char* program_files : {"Program Files (x86)", "Program Files"}) {
                for (const auto& app : apps) {
                    const fs::path p = app / "pfx" / "drive_c" / program_files / "World of Warcraft";
                    std::error_code ec;
                    if (fs::exists(p, ec)) roots.push_back(p);
                }
            }
        } catch (...) {
        }
    }
    return roots;
}

std::optional<std::string> autodetect_log(const fs::path& home, const fs::path& root) {
    try {
        std::vector<fs::path> libraries = {home / ".local" / "share" / "Steam", home / ".steam" / "steam"};
        const auto cards = sorted_entries(root / "run" / "media");
        libraries.insert(libraries.end(), cards.begin(), cards.end());
        // Cards may be mounted directly in run/media or one level down in a folder per user, so
        // both levels count as possible libraries.
        for (const auto& card : cards)
            if (is_dir(card)) {
                const auto below = sorted_entries(card);
                libraries.insert(libraries.end(), below.begin(), below.end());
            }

        std::vector<fs::path> found;
        std::set<fs::path> seen;
        // Keeps existing regular files only, each path once, in the order of discovery.
        const auto add = [&](const fs::path& p) {
            std::error_code ec;
            if (fs::is_regular_file(p, ec) && seen.insert(p).second) found.push_back(p);
        };
        const fs::path glob = DEFAULT_LOG_GLOB(home);
        std::error_code ec;
        if (fs::exists(glob, ec)) {
            for (const auto& sub : sorted_entries(glob)) add(sub / "Logs" / "WoWChatLog.txt");
            add(glob / "Logs" / "WoWChatLog.txt");
            // Catches logs at other depths than the two tried above. They are gathered and sorted
            // first because the walk has no fixed order, and add() drops those already found.
            std::vector<fs::path> deep;
            for (fs::recursive_directory_iterator it(glob, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                const fs::path& p = it->path();
                if (p.filename() == "WoWChatLog.txt" && p.parent_path().filename() == "Logs") deep.push_back(p);
            }
            std::sort(deep.begin(), deep.end());
            for (const auto& p : deep) add(p);
        }
        for (const auto& wow : _steam_wow_roots(libraries))
            for (const auto& sub : sorted_entries(wow)) add(sub / "Logs" / "WoWChatLog.txt");

        std::optional<fs::path> newest;
        long long newest_ns = 0;
        for (const auto& p : found) {
            const auto st = file_info(p);
            if (!st) continue;
            const long long ns = st->mtime_ns;
            // Strictly newer, so of two logs with the same time the one found first stays. A file
            // that can no longer be examined is passed over.
            if (!newest || ns > newest_ns) {
                newest = p;
                newest_ns = ns;
            }
        }
        if (newest) return newest->string();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace nim
