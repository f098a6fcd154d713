// The cross-built NimbrelCompanion.exe under Wine, driven from this side by the Deck's real
// link client: a stored pairing resumed, a chat line typed into the game's window, a second
// start taking over and the installer's quit. Runs when the Windows stage names its build
// folder (NIM_WIN_BUILD) and its running prefix (WINEPREFIX, DISPLAY); skips otherwise.
#include "deck/deck_support.hpp"
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_link.hpp"
#include "nim_random.hpp"
#include "nim_process.hpp"
#include "nim_utf8.hpp"
#include "test_support.hpp"
#include "wine_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace nim::test {
namespace {

const char* const WINE = "/usr/lib/wine/wine64";

// A Linux path as the running prefix's programs see it (the build folder, or the tests'
// folders in its C:).
std::string wine_path(const fs::path& p) {
    const char* prefix = std::getenv("WINEPREFIX");
    return wine_path_in(prefix ? prefix : "", p);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Why the suite cannot run here, or nothing when it can.
std::optional<std::string> missing_windows_stage(const fs::path& build) {
    if (build.empty()) return "NIM_WIN_BUILD names no Windows build folder (scripts/test-windows sets it)";
    for (const char* exe : {"NimbrelCompanion.exe", "nim_launch.exe", "nim_pair_store.exe", "nim_test_target.exe",
                            "nim_window_text.exe"})
        if (!fs::exists(build / exe)) return (build / exe).string() + " is missing";
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix || !fs::exists(fs::path(prefix) / "system.reg")) return "no running Wine prefix in WINEPREFIX";
    if (!std::getenv("DISPLAY")) return "no DISPLAY for Wine";
    if (!fs::exists(WINE)) return std::string(WINE) + " is missing";
    return std::nullopt;
}

// argv[0] of every process, by pid: Wine names a Windows process by its Windows path.
std::vector<std::pair<pid_t, std::string>> process_names() {
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string cmdline = read_file(entry.path() / "cmdline").value_or("");
        out.emplace_back(static_cast<pid_t>(std::stol(name)), cmdline.substr(0, cmdline.find('\0')));
    }
    return out;
}

// "pid image" lines of the processes whose image holds part (any case), for a failure's text.
std::string names_like(const std::string& part) {
    std::string out;
    for (const auto& [pid, name] : process_names())
        if (lower(name).find(part) != std::string::npos) out += std::to_string(pid) + " " + name + "\n";
    return out;
}

// The processes whose image is exe (a Windows path, any case).
std::set<pid_t> processes_of(const std::string& exe) {
    std::set<pid_t> pids;
    for (const auto& [pid, name] : process_names())
        if (lower(name) == lower(exe)) pids.insert(pid);
    return pids;
}

// A connected TCP socket to 127.0.0.1:port; -1 when it was refused.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// One Windows program started from here through nim_launch, with the variables it is given,
// its output in a file. Ended with what it started (the launcher's job) when it goes, unless
// what it starts is let go (a copy that hands over to its next one).
class WinRun {
public:
    WinRun(const fs::path& build, const fs::path& out, const Environment& vars, const fs::path& exe,
           const std::vector<std::string>& args, const fs::path& folder = {}, bool let_go = false)
        : out_(out) {
        std::vector<std::string> all{WINE, wine_path(build / "nim_launch.exe")};
        if (!folder.empty()) all.insert(all.end(), {"--in", wine_path(folder)});
        if (let_go) all.emplace_back("--let-go");
        for (const auto& [name, value] : vars) all.push_back(name + "=" + value);
        all.push_back("--");
        all.push_back(wine_path(exe));
        all.insert(all.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int none = ::open("/dev/null", O_RDONLY);
            ::dup2(none, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~WinRun() {
        if (pid_ > 0 && !code_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WinRun(const WinRun&) = delete;
    WinRun& operator=(const WinRun&) = delete;

    bool running() { return pid_ > 0 && !reap(); }
    // The exit code once it ended within the time, else -1 (a signal's end: -2).
    int wait_exit(double seconds) {
        eventually([&] { return reap(); }, seconds);
        return code_.value_or(-1);
    }
    std::string output() const { return read_file(out_).value_or(""); }

private:
    bool reap() {
        if (code_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        return true;
    }

    fs::path out_;
    pid_t pid_ = -1;
    std::optional<int> code_;
};

// The game: a copy of nim_test_target named Wow.exe in a _retail_ folder, which the PC's
// desktop finds by its image name and which records every key down and character it gets.
class Game {
public:
    Game(const fs::path& build, const fs::path& folder, const Environment& vars) : record_(folder / "game-record.txt") {
        fs::create_directories(folder / "_retail_");
        exe_ = folder / "_retail_" / "Wow.exe";
        fs::copy_file(build / "nim_test_target.exe", exe_);
        run_ = std::make_unique<WinRun>(build, folder / "game-out.txt", vars, exe_,
                                        std::vector<std::string>{wine_path(record_)});
    }
    bool ready() {
        const auto lines = events();
        return !lines.empty() && lines[0].starts_with("ready ");
    }
    // Every line recorded so far ("down <vk>", "char <utf16 unit>").
    std::vector<std::string> events() const {
        std::istringstream in(read_file(record_).value_or(""));
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // still being written
            lines.push_back(line);
        }
        return lines;
    }
    // The characters received, their UTF-16 units as UTF-8.
    std::string typed() const {
        std::u16string units;
        for (const std::string& line : events())
            if (line.starts_with("char ")) units.push_back(static_cast<char16_t>(std::stoul(line.substr(5))));
        return from_utf16(units);
    }
    const fs::path& exe() const { return exe_; }

private:
    fs::path record_;
    fs::path exe_;
    std::unique_ptr<WinRun> run_;
};

class WindowsRoad : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("NIM_WIN_BUILD");
        build_ = build && *build ? fs::absolute(build) : fs::path();
        if (const auto why = missing_windows_stage(build_)) GTEST_SKIP() << "WindowsRoad skipped: " << *why;
        exe_ = build_ / "NimbrelCompanion.exe";
        vars_ = {{"APPDATA", wine_path(appdata_)},
                 {"LOCALAPPDATA", wine_path(dir / "local")},
                 {"NIMBREL_CONTROL_PORT", std::to_string(free_tcp_port())},
                 {"NIMBREL_LINK_LOOPBACK", "1"},
                 // nothing listens there: the update check is refused at once, off the network
                 {"NIMBREL_TEST_UPDATE_URL", "https://127.0.0.1:" + std::to_string(free_tcp_port()) + "/updates/pc.json"}};
        fs::create_directories(appdata_);
        fs::create_directories(dir / "local");
    }

    // The settings folder's parent, set before SetUp names it.
    void use_appdata(const fs::path& folder) {
        appdata_ = folder;
        env_set(vars_, "APPDATA", wine_path(appdata_));
        fs::create_directories(appdata_);
    }
    fs::path settings_file() const { return appdata_ / "Nimbrel" / "companion.json"; }

    // Wine's reg on the running prefix's Run key; what it printed.
    std::string run_key(const std::vector<std::string>& args) {
        std::vector<std::string> all{args[0], "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"};
        all.insert(all.end(), args.begin() + 1, args.end());
        WinRun& reg = start(fs::path(std::getenv("WINEPREFIX")) / "drive_c/windows/system32/reg.exe", all);
        reg.wait_exit(120);
        return reg.output();
    }
    // The Start with Windows command, empty when there is none.
    std::string run_value() {
        const auto values = reg_query_values(run_key({"query"}));
        return values.count("Nimbrel") ? values.at("Nimbrel") : "";
    }
    void TearDown() override {
        game_.reset();
        runs_.clear();
        if (exe_.empty()) return;  // skipped before anything started
        // What a launcher's job may have left behind: copies of this build's exe and the game.
        for (const std::string& image : {wine_path(exe_), wine_path(dir / "_retail_" / "Wow.exe")})
            for (pid_t pid : processes_of(image)) ::kill(pid, SIGKILL);
        if (!installed_.empty())
            for (pid_t pid : processes_of(wine_path(installed_))) ::kill(pid, SIGKILL);
    }

    // The installer run silently into the player's own folder, Start with Windows off; its
    // program in installed_, and elsewhere made as the working folder of its starts.
    void install() {
        const auto setup = find_setup(build_);
        ASSERT_TRUE(setup) << "no single NimbrelCompanion-Setup-*.exe in " << build_;
        const fs::path log = dir / "install-log.txt";
        fs::create_directories(elsewhere);
        // the installer needs Windows 10 or 11; Debian's Wine makes a prefix that says Windows 7
        WinRun& version = start(fs::path(std::getenv("WINEPREFIX")) / "drive_c/windows/system32/winecfg.exe", {"-v", "win10"});
        ASSERT_EQ(version.wait_exit(120), 0) << version.output();
        const std::vector<std::string> options{"/S", "/LOG=" + wine_path(log), "/STARTUP=off"};
        WinRun* install = &start(*setup, options);
        int code = install->wait_exit(300);
        if (wine_never_ran_installer(code, log, install->output())) {
            std::cout << "Wine did not run the installer (exit 1, nothing logged): started once more" << std::endl;
            install = &start(*setup, options);
            code = install->wait_exit(300);
        }
        ASSERT_EQ(code, 0) << installer_log_text(read_file(log).value_or("")) << install->output();
        std::error_code ec;
        for (const auto& user : fs::directory_iterator(fs::path(std::getenv("WINEPREFIX")) / "drive_c/users", ec))
            if (user.path().filename() != "Public") installed_ = user.path() / "AppData/Local/Programs/Nimbrel/NimbrelCompanion.exe";
        ASSERT_TRUE(fs::is_regular_file(installed_));
    }

    WinRun& start(const fs::path& exe, const std::vector<std::string>& args = {}, const fs::path& folder = {},
                  bool let_go = false) {
        const fs::path out = dir / ("out-" + std::to_string(runs_.size()) + ".txt");
        runs_.push_back(std::make_unique<WinRun>(build_, out, vars_, exe, args, folder, let_go));
        return *runs_.back();
    }

    // The pairing as the app keeps it, stored by the app's own store; the Deck's matching
    // state is written once the PC's link answers (its address and port).
    void store_pairing() {
        WinRun& store = start(build_ / "nim_pair_store.exe", {deck_id_, "Player's Deck", to_hex(key_)});
        ASSERT_EQ(store.wait_exit(120), 0) << store.output();
        const std::string out = store.output();
        const auto brace = out.rfind("\n{", out.size() - 1);
        const auto doc = parse_json(out.substr(brace == std::string::npos ? 0 : brace + 1));
        ASSERT_TRUE(doc && doc->is_object()) << out;
        pc_id_ = json_string(*doc, "pc_id");
        pc_name_ = json_string(*doc, "pc_name");
        ASSERT_FALSE(pc_id_.empty()) << out;
        const Json stored = parse_json(read_file(settings_file()).value_or("")).value_or(Json());
        ASSERT_TRUE(stored.is_object() && stored["decks"].contains(deck_id_)) << stored.dump();
        EXPECT_NE(stored["decks"][deck_id_]["key"], to_hex(key_)) << "the key is stored protected";
    }

    // The first copy started and its link found: the UDP port through /proc, the TCP port
    // through the Deck client's own discovery. The build's copy unless another is named.
    void start_app(fs::path exe = {}, const std::vector<std::string>& args = {}, const fs::path& folder = {}) {
        if (exe.empty()) exe = exe_;
        const std::set<pid_t> before = processes_of(wine_path(exe));
        app_ = &start(exe, args, folder);
        pid_t pid = 0;
        ASSERT_TRUE(eventually([&] {
            for (pid_t p : processes_of(wine_path(exe)))
                if (!before.count(p)) pid = p;
            return pid > 0 && (udp_port_ = loopback_udp_port(pid)) > 0;
        }, 90)) << "the link never listened\n" << app_->output();
        TempDir scratch;
        CompanionClientOptions o;
        o.listen_for_announcements = false;
        o.listen_host = o.broadcast_address = "127.0.0.1";
        o.discovery_port = udp_port_;
        o.times = fast_times();
        CompanionClient look(scratch.path(), std::move(o));
        std::vector<Json> pcs;
        ASSERT_TRUE(eventually([&] { return !(pcs = look.discover(1.0)).empty(); }, 30)) << "no answer to discovery";
        look.close();
        EXPECT_EQ(json_string(pcs[0], "pc_id"), pc_id_) << "the PC answers with the stored identity";
        tcp_port_ = static_cast<int>(json_int(pcs[0], "port", 0));
        ASSERT_GT(tcp_port_, 0);
        fs::create_directories(deck_dir.path());
        write_file_atomic(deck_dir / "companion.json",
                          dump_json_file(Json{{"device_id", deck_id_},
                                              {"enabled", true},
                                              {"pc", {{"pc_id", pc_id_},
                                                      {"pc_name", pc_name_},
                                                      {"key", to_hex(key_)},
                                                      {"address", "127.0.0.1"},
                                                      {"port", tcp_port_},
                                                      {"paired_at", "2026-01-01 12:00"}}}}));
    }

    std::unique_ptr<CompanionClient> deck() {
        CompanionClientOptions c = loopback_deck(udp_port_, "Player's Deck", std::nullopt);
        heard_.hook(c);
        return std::make_unique<CompanionClient>(deck_dir.path(), std::move(c));
    }

    // The installer's quit ends the running copy, which exits 0.
    void quit(WinRun& running, const fs::path& exe = {}) {
        WinRun& quitter = start(exe.empty() ? exe_ : exe, {"--quit-running"});
        EXPECT_EQ(quitter.wait_exit(90), 0) << quitter.output();
        EXPECT_EQ(running.wait_exit(60), 0) << running.output();
    }

    TempDir dir;
    TempDir deck_dir;
    fs::path appdata_ = dir / "appdata";
    fs::path build_, exe_;
    fs::path installed_;  // where the installer put the app, once a test ran it
    fs::path elsewhere = dir / "elsewhere";  // another working folder than the program's
    Environment vars_;
    std::string deck_id_ = new_device_id();
    std::string key_ = random_bytes(32);
    std::string pc_id_, pc_name_;
    int udp_port_ = 0, tcp_port_ = 0;
    Heard heard_;
    WinRun* app_ = nullptr;
    std::unique_ptr<Game> game_;
    std::vector<std::unique_ptr<WinRun>> runs_;
};

TEST_F(WindowsRoad, TheStoredDecksLineArrivesInTheGameAndASecondStartTakesOver) {
    ASSERT_NO_FATAL_FAILURE(store_pairing());
    ASSERT_NO_FATAL_FAILURE(start_app());
    // The game is started last, so its window is in front.
    game_ = std::make_unique<Game>(build_, dir.path(), vars_);
    ASSERT_TRUE(eventually([&] { return game_->ready(); }, 60)) << "the game's window never came up";

    auto client = deck();
    ASSERT_TRUE(eventually([&] { return client->connected(); }, 60)) << "the Deck never resumed\n" << app_->output();
    EXPECT_TRUE(heard_.results().empty()) << "a stored pairing resumes without a pairing attempt";

    // Typed as it stands: the PC presses no Enter of its own around a line, a slash command
    // or not.
    const std::string line = "/p ready in 5 \xE2\x80\x93 \xC3\xA7" "a marche \xF0\x9F\x98\x80";
    std::pair<bool, std::optional<std::string>> sent{false, std::nullopt};
    ASSERT_TRUE(eventually([&] {
        // the link server looks for WoW every few seconds
        sent = client->type_text(line);
        return sent.first;
    }, 60)) << sent.second.value_or("") << "\n" << app_->output();
    EXPECT_TRUE(eventually([&] { return game_->typed() == line; }, 20)) << game_->typed();
    std::vector<std::string> expected{game_->events().front()};
    for (char16_t unit : to_utf16(line)) {
        expected.push_back("down 231");  // VK_PACKET, then the unit's character
        expected.push_back("char " + std::to_string(unit));
    }
    EXPECT_EQ(game_->events(), expected);

    // A second start takes over: the first copy exits 0 and the second runs on.
    const std::set<pid_t> before = processes_of(wine_path(exe_));
    WinRun& second = start(exe_);
    EXPECT_EQ(app_->wait_exit(90), 0) << app_->output();
    EXPECT_TRUE(eventually([&] {
        for (pid_t p : processes_of(wine_path(exe_)))
            if (!before.count(p) && loopback_udp_port(p) > 0) return true;
        return false;
    }, 90)) << "the second copy's link never listened\n" << second.output();
    EXPECT_TRUE(second.running()) << second.output();
    client->close();
    quit(second);
    const Json stored = parse_json(read_file(settings_file()).value_or("")).value_or(Json());
    EXPECT_TRUE(stored.is_object() && stored["decks"].contains(deck_id_)) << "the PC keeps the pairing";
}

// The player's own road, each step against the installed copy: the installer run silently into
// its own folder; Start with Windows switched on by the installed program
// in another working folder, its Run value holding that program's quoted path; that command
// started in another working folder, as sign-in starts it, serving the stored Deck; and with no
// WebView2 runtime in this prefix the player is told what is missing and where to get it.
TEST_F(WindowsRoad, TheInstalledCopyStartedByItsRunValueElsewhereServesTheDeckAndNamesTheMissingRuntime) {
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_EQ(run_value(), "") << "installed with Start with Windows off";

    WinRun& on = start(installed_, {"--startup=tray"}, elsewhere);
    EXPECT_EQ(on.wait_exit(120), 0) << on.output();
    const std::string quoted = "\"" + wine_path(installed_) + "\"";
    EXPECT_EQ(run_value(), quoted + " --minimized");

    ASSERT_NO_FATAL_FAILURE(store_pairing());
    ASSERT_NO_FATAL_FAILURE(start_app(installed_, {"--minimized"}, elsewhere));
    WinRun& box = start(build_ / "nim_window_text.exe", {"Nimbrel", "90"});
    EXPECT_EQ(box.wait_exit(120), 0) << "no message box\n" << app_->output();
    EXPECT_NE(box.output().find("needs the Microsoft Edge WebView2 Runtime, which is missing on this PC"), std::string::npos)
        << box.output();
    EXPECT_NE(box.output().find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos);
    auto client = deck();
    EXPECT_TRUE(eventually([&] { return client->connected(); }, 60)) << "the Deck never resumed\n" << app_->output();
    client->close();
    quit(*app_, installed_);
    run_key({"delete", "/v", "Nimbrel", "/f"});
}

// The installed copy as the packaged build behaves (NIMBREL_TEST_PACKAGED), started from
// another working folder, on the two roads where it starts its own file again: "Give WoW's
// rights" asks the elevation prompt (a record stands in for it under Wine) to start the
// installed program, and a ready update is swapped into the install folder at the next start
// and runs from there.
TEST_F(WindowsRoad, TheInstalledCopyHandsItsOwnPathToTheElevationPromptAndSwapsInAReadyUpdate) {
    ASSERT_NO_FATAL_FAILURE(install());
    env_set(vars_, "NIMBREL_TEST_PACKAGED", "1");

    // The page's button, pressed once the copy is up: the prompt is asked for the installed
    // program, quoted, with this start's options and the elevated start's mark.
    const fs::path prompt = dir / "elevation-prompt.txt";
    env_set(vars_, "NIMBREL_TEST_ELEVATE_RECORD", wine_path(prompt));
    env_set(vars_, "NIMBREL_TEST_PAGE_CALL", "give_rights");
    WinRun& asking = start(installed_, {"--minimized"}, elsewhere);
    ASSERT_TRUE(eventually([&] { return read_file(prompt).value_or("").ends_with("\n"); }, 120))
        << "no elevation prompt asked for\n" << asking.output();
    EXPECT_EQ(read_file(prompt).value_or(""), "\"" + wine_path(installed_) + "\" --minimized --elevate\n");
    EXPECT_TRUE(eventually([&] { return asking.output().find("Restarting with administrator rights") != std::string::npos; }, 30))
        << asking.output();
    quit(asking, installed_);
    env_set(vars_, "NIMBREL_TEST_PAGE_CALL", "");
    env_set(vars_, "NIMBREL_TEST_ELEVATE_RECORD", "");

    // A ready update as the app keeps one: the build's own executable (the installer ships a
    // stripped copy, so the two differ) in its build's folder of the updates, with its SHA-256.
    const std::string shipped = read_file(installed_).value_or(""), fresh = read_file(exe_).value_or("");
    ASSERT_FALSE(shipped.empty());
    ASSERT_NE(shipped, fresh);
    const std::string build = "9000000000000";
    const fs::path update = appdata_ / "Nimbrel" / "updates" / build / "NimbrelCompanion.exe";
    fs::create_directories(update.parent_path());
    fs::copy_file(exe_, update);
    Json stored = parse_json(read_file(settings_file()).value_or("")).value_or(Json::object());
    ASSERT_TRUE(stored.is_object());
    stored["pending_update"] = Json{{"build", std::stoll(build)},
                                    {"version", "99.0.0"},
                                    {"path", wine_path(update)},
                                    {"sha256", to_hex(sha256(fresh))}};
    write_file_atomic(settings_file(), stored.dump());

    // The start swaps it in and hands over to it, in the install folder.
    const std::set<pid_t> before = processes_of(wine_path(installed_));
    WinRun& restart = start(installed_, {"--minimized"}, elsewhere, true);
    EXPECT_EQ(restart.wait_exit(120), 0) << restart.output();
    EXPECT_TRUE(read_file(installed_) == fresh) << "the installed program is the update";
    EXPECT_TRUE(read_file(installed_.parent_path() / "NimbrelCompanion.old.exe") == shipped) << "the shipped one moved aside";
    // It runs on, started detached in the install folder with this start's options (its log
    // goes to the settings folder).
    const fs::path log = appdata_ / "Nimbrel" / "companion.log";
    pid_t updated = 0;
    EXPECT_TRUE(eventually([&] {
        for (pid_t p : processes_of(wine_path(installed_)))
            if (!before.count(p)) updated = p;
        return updated > 0 && read_file(log).value_or("").find(" running in the tray") != std::string::npos;
    }, 90)) << "the updated copy never came up\n" << restart.output() << names_like("nimbrel") << read_file(log).value_or("");
    WinRun& quitter = start(installed_, {"--quit-running"});
    EXPECT_EQ(quitter.wait_exit(90), 0) << quitter.output();
    EXPECT_TRUE(eventually([&] { return !processes_of(wine_path(installed_)).count(updated); }, 60));
}

// The settings folder of this run is named outside every code page (Han and an emoji), so
// only the wide calls reach it.
TEST_F(WindowsRoad, AHalfFrameOnTheLinkAndGarbageOnTheControlPortLeaveTheAppServing) {
    use_appdata(dir / "appdata \xE8\xA8\xAD\xE5\xAE\x9A \xF0\x9F\x98\x80");
    ASSERT_NO_FATAL_FAILURE(store_pairing());
    ASSERT_NO_FATAL_FAILURE(start_app());

    // A Deck's hello cut in half, its connection left open, and another one closed after it.
    const std::string payload = encode_message(Json{{"t", "hello"},
                                                    {"v", PROTOCOL_VERSION},
                                                    {"mode", "resume"},
                                                    {"device_id", deck_id_},
                                                    {"device_name", "Player's Deck"},
                                                    {"dh", std::string(64, 'a')},
                                                    {"nonce", new_nonce()}});
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((payload.size() >> (24 - 8 * i)) & 0xff);
    frame += payload;
    const std::string half = frame.substr(0, frame.size() / 2);
    const int held = connect_loopback(tcp_port_);
    ASSERT_GE(held, 0);
    EXPECT_TRUE(send_all(held, half));
    const int cut = connect_loopback(tcp_port_);
    ASSERT_GE(cut, 0);
    EXPECT_TRUE(send_all(cut, half));
    ::close(cut);

    // The control port's peer sends bytes that are no request, then goes.
    const std::string port = std::find_if(vars_.begin(), vars_.end(), [](const auto& v) {
                                 return v.first == "NIMBREL_CONTROL_PORT";
                             })->second;
    const int control = connect_loopback(std::stoi(port));
    ASSERT_GE(control, 0);
    std::string garbage = "NIMB QUI\xff";
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xff);
    send_all(control, garbage);
    ::close(control);

    // The Deck still resumes while the half frame waits, and the copy still takes the quit.
    auto client = deck();
    EXPECT_TRUE(eventually([&] { return client->connected(); }, 60)) << "the Deck never resumed\n" << app_->output();
    EXPECT_TRUE(app_->running()) << app_->output();
    client->close();
    ::close(held);
    quit(*app_);
    // Nothing went to the folder's name as another code page would spell it ("appdata ?? ?"),
    // nor to the plain one SetUp made.
    std::vector<std::string> folders;
    for (const std::string& name : names_in(dir.path()))
        if (name.starts_with("appdata") && name != "appdata") folders.push_back(name);
    EXPECT_EQ(folders, std::vector<std::string>{appdata_.filename().string()});
    EXPECT_TRUE(names_in(dir / "appdata").empty());
    EXPECT_TRUE(fs::exists(settings_file()));
}

}  // namespace
}  // namespace nim::test
