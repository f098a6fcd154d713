// The player's installer (build/win/NimbrelCompanion-Setup-<version>.exe) and its uninstaller
// under Wine, in a prefix of their own, driven from this side as a player or an admin's
// script would: silent installs and uninstalls, the entry read back through Wine's reg, the
// installed app started and asked to quit, and the bad cases that Wine can show. Runs when
// the Windows stage names its build folder (NIM_WIN_BUILD) and a display (DISPLAY); skips
// otherwise.
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_legal.hpp"
#include "nim_process.hpp"
#include "nim_utf8.hpp"
#include "speech_test_support.hpp"
#include "test_support.hpp"
#include "tone_wav.hpp"
#include "wine_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

namespace nim::test {
namespace {

const char* const WINE = "/usr/lib/wine/wine64";
const char* const WINESERVER = "/usr/lib/wine/wineserver64";
const std::string APP_ID = "{5B0E6C1A-3D2F-4E8B-9A71-0C4D2E6F8A13}";
const std::string ENTRY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + APP_ID + "_is1";
const std::string RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Where the suite's files go inside its prefix, and the stand-in schtasks' notes there.
const std::string WORK = "nim-tests";
const std::string TOOL_LOG = "C:\\" + WORK + "\\schtasks.jsonl";

// Whether someone holds TCP port on 127.0.0.1 (a bind there fails).
bool port_held(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return held;
}

// A copy that does not quit: it holds the control port and takes every request, answering
// none and letting go of nothing.
class DeafListener {
public:
    explicit DeafListener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
        if (ok_) thread_ = std::thread([this] { take(); });
    }
    ~DeafListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : taken_) ::close(fd);
        ::close(fd_);
    }
    DeafListener(const DeafListener&) = delete;
    DeafListener& operator=(const DeafListener&) = delete;
    bool ok() const { return ok_; }

private:
    void take() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) taken_.push_back(c);
            }
        }
    }

    int fd_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::vector<int> taken_;
    std::thread thread_;
};

// Why the suite cannot run here, or nothing when it can.
std::optional<std::string> missing_windows_stage(const fs::path& build) {
    if (build.empty()) return "NIM_WIN_BUILD names no Windows build folder (scripts/test-windows sets it)";
    if (!find_setup(build)) return "no single NimbrelCompanion-Setup-*.exe in " + build.string();
    for (const char* exe : {"nim_hold_file.exe", "nim_fake_app.exe", "fake-tools/schtasks.exe"})
        if (!fs::exists(build / exe)) return (build / exe).string() + " is missing";
    if (!std::getenv("DISPLAY")) return "no DISPLAY for Wine";
    if (!fs::exists(WINE)) return std::string(WINE) + " is missing";
    return std::nullopt;
}

class Installer : public ::testing::Test {
protected:
    // One prefix for the suite, booted once; each test starts with nothing of the app in it.
    static void SetUpTestSuite() {
        const char* build = std::getenv("NIM_WIN_BUILD");
        build_ = build && *build ? fs::absolute(build) : fs::path();
        if (missing_windows_stage(build_)) return;
        root_ = new TempDir();
        prefix_ = root_->path() / "prefix";
        fs::create_directories(prefix_);
        booted_ = wine({"reg", "add", "HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/d", "Default", "/f"}).exit_code == 0 &&
                  wine({"reg", "add", "HKCU\\Software\\Wine\\Explorer\\Desktops", "/v", "Default", "/d", "1280x800", "/f"}).exit_code == 0 &&
                  wine({"wineboot"}).exit_code == 0 &&
                  // Debian's Wine makes a prefix that says Windows 7
                  wine({"winecfg", "-v", "win10"}).exit_code == 0;
        // No drive for this machine's root: the installed app must find its files where the
        // installer put them, with no build or source folder to fall back on. The build's
        // own programs come in as B:.
        std::error_code gone;
        fs::remove(prefix_ / "dosdevices/z:", gone);
        fs::create_directory_symlink(build_, prefix_ / "dosdevices/b:", gone);
        booted_ = booted_ && !gone;
        // Wine's schtasks answers every query with success, so a deleted task would never
        // be gone: the Windows layer's stand-in takes its place, answering as Windows does
        // when there is no task (exit 1), and notes each call.
        std::error_code ec;
        fs::copy_file(build_ / "fake-tools/schtasks.exe", prefix_ / "drive_c/windows/system32/schtasks.exe",
                      fs::copy_options::overwrite_existing, ec);
        booted_ = booted_ && !ec;
    }
    static void TearDownTestSuite() {
        if (!root_) return;
        ProcessOptions o{.argv = {WINESERVER, "-k"}, .env = env(), .own_group = false};
        try {
            run_process(o, "", 60);
            // the server itself goes once its processes are gone
            ProcessOptions w{.argv = {WINESERVER, "-w"}, .env = env(), .own_group = false};
            run_process(w, "", 60);
        } catch (const ProcessError&) {
        }
        delete root_;
        root_ = nullptr;
    }

    void SetUp() override {
        if (const auto why = missing_windows_stage(build_)) GTEST_SKIP() << "Installer skipped: " << *why;
        ASSERT_TRUE(booted_) << "the suite's Wine prefix did not boot";
        setup_ = *find_setup(build_);
        const std::string name = setup_.filename().string();
        version_ = name.substr(23, name.size() - 23 - 4);
        // What an earlier test left: the app's folders, entry, shortcut and Start with Windows.
        wine({"reg", "delete", ENTRY, "/f"});
        wine({"reg", "delete", RUN_KEY, "/v", "Nimbrel", "/f"});
        std::error_code ec;
        for (const fs::path& p : {install_dir(), settings_dir(), local_dir(), shortcut(), logs()})
            fs::remove_all(p, ec);
        fs::create_directories(logs());
    }
    void TearDown() override {
        holders_.clear();
        app_.reset();
    }

    static Environment env() {
        Environment e = current_environment();
        env_set(e, "WINEPREFIX", prefix_.string());
        env_set(e, "WINEARCH", "win64");
        env_set(e, "WINEDEBUG", "-all");
        // no prompts for Mono or Gecko, no debugger, and no menu entries on this machine for
        // the shortcuts the installer makes
        env_set(e, "WINEDLLOVERRIDES", "mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d;schtasks.exe=n");
        env_set(e, "NIM_FAKE_TOOL_EXIT", "1");
        env_set(e, "NIM_FAKE_TOOL_LOG", TOOL_LOG);
        env_set(e, "NIMBREL_CONTROL_PORT", std::to_string(control_port_));
        env_set(e, "NIMBREL_LINK_LOOPBACK", "1");
        // the installed copy finds its shipped files itself
        env_unset(e, "NIM_VAD_WEIGHTS");
        // nothing listens there: the update check is refused at once, off the network
        env_set(e, "NIMBREL_TEST_UPDATE_URL", "https://127.0.0.1:" + std::to_string(update_port_) + "/updates/pc.json");
        return e;
    }
    static ProcessResult wine(std::vector<std::string> args, double seconds = 240) {
        args.insert(args.begin(), WINE);
        ProcessOptions o{.argv = std::move(args), .env = env(), .own_group = true};
        return run_process(o, "", seconds);
    }

    // The prefix's folders of its one user, as this side sees them.
    static fs::path user_dir() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(prefix_ / "drive_c/users", ec))
            if (entry.path().filename() != "Public") return entry.path();
        return prefix_ / "drive_c/users/unknown";
    }
    static fs::path install_dir() { return user_dir() / "AppData/Local/Programs/Nimbrel"; }
    static fs::path settings_dir() { return user_dir() / "AppData/Roaming/Nimbrel"; }
    static fs::path local_dir() { return user_dir() / "AppData/Local/Nimbrel"; }
    static fs::path shortcut() { return user_dir() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Nimbrel.lnk"; }
    fs::path logs() const { return prefix_ / "drive_c" / WORK / "logs"; }
    static std::string wine_path(const fs::path& p) { return wine_path_in(prefix_, p); }
    static std::string windows_dir(const fs::path& p) {
        const std::string rel = fs::relative(p, prefix_ / "drive_c").string();
        std::string s = "C:\\" + rel;
        std::replace(s.begin(), s.end(), '/', '\\');
        return s;
    }

    // A silent run of the installer with these options; its exit code, and the lines of its
    // /LOG file in log_.
    int install(std::vector<std::string> options = {}) { return run_logged(wine_path(setup_), std::move(options)); }
    // The uninstaller as Windows' list of apps runs it, but from a copy of its own, waited
    // for (NSIS hands an uninstaller started in place over to such a copy and returns at once).
    int uninstall(std::vector<std::string> options = {}) {
        const fs::path copy = logs() / ("uninstall-" + std::to_string(++runs_) + ".exe");
        fs::copy_file(install_dir() / "Uninstall Nimbrel.exe", copy);
        options.push_back("_?=" + windows_dir(install_dir()));
        return run_logged(wine_path(copy), std::move(options));
    }
    int run_logged(const std::string& exe, std::vector<std::string> options) {
        const fs::path log = logs() / ("log-" + std::to_string(++runs_) + ".txt");
        std::vector<std::string> args{exe, "/S", "/LOG=" + wine_path(log)};
        // "_?=" must come last
        auto last = std::find_if(options.begin(), options.end(), [](const std::string& o) { return o.starts_with("_?="); });
        args.insert(args.end(), options.begin(), last);
        std::copy(last, options.end(), std::back_inserter(args));
        ProcessResult r = wine(args);
        if (wine_never_ran_installer(r.exit_code, log, r.out + r.err)) {
            std::cout << "Wine did not run " << exe << " (exit 1, nothing logged): started once more" << std::endl;
            r = wine(args);
        }
        log_ = installer_log_text(read_file(log).value_or(""));
        return r.timed_out ? -1 : r.exit_code;
    }

    // The uninstall entry's string values, through Wine's reg; empty when there is none.
    std::map<std::string, std::string> entry() { return values(ENTRY); }
    std::map<std::string, std::string> values(const std::string& key) {
        const ProcessResult r = wine({"reg", "query", key});
        return r.exit_code == 0 ? reg_query_values(r.out) : std::map<std::string, std::string>();
    }

    // The Start with Windows command, empty when there is none.
    std::string run_value() {
        const auto run = values(RUN_KEY);
        return run.count("Nimbrel") ? run.at("Nimbrel") : "";
    }

    // The installed app, started as the Start menu would start it.
    void start_app() {
        ProcessOptions o{.argv = {WINE, windows_dir(install_dir() / "NimbrelCompanion.exe")}, .env = env(), .own_group = true};
        app_ = std::make_unique<ChildProcess>(o);
        ASSERT_TRUE(eventually([&] { return port_held(control_port_); }, 120))
            << "the installed app never took its control port\n" << app_->take_out() << app_->take_err();
    }

    // A Windows program keeping file in use until the test ends.
    void hold(const fs::path& file) {
        const fs::path ready = logs() / ("held-" + std::to_string(++runs_));
        ProcessOptions o{.argv = {WINE, wine_path(build_ / "nim_hold_file.exe"), windows_dir(file), wine_path(ready)},
                         .env = env(),
                         .own_group = true};
        holders_.push_back(std::make_unique<ChildProcess>(o));
        ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 60)) << "the file was never held";
    }

    bool logged(const std::string& words) const { return log_.find(words) != std::string::npos; }

    static inline fs::path build_, prefix_;
    static inline TempDir* root_ = nullptr;
    static inline bool booted_ = false;
    static inline int control_port_ = free_tcp_port();
    static inline int update_port_ = free_tcp_port();
    fs::path setup_;
    std::string version_;
    std::string log_;
    int runs_ = 0;
    std::unique_ptr<ChildProcess> app_;
    std::vector<std::unique_ptr<ChildProcess>> holders_;
};

TEST_F(Installer, ASilentInstallWritesTheEntryAndTheInstalledAppAnswersItsQuit) {
    ASSERT_EQ(install(), 0) << log_;
    const fs::path dir = install_dir();
    for (const char* file : {"NimbrelCompanion.exe", "Uninstall Nimbrel.exe", "LICENSE.txt", "THIRD_PARTY_NOTICES.txt",
                             "ui/index.html", "ui/app.js", "ui/fonts/Inter-Regular.woff2", "icons/tray.ico",
                             "icons/mark-white.ico"})
        EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
    EXPECT_EQ(read_file(dir / "NimbrelCompanion.exe"), read_file(build_ / "windows/installer/stage/NimbrelCompanion.exe"));
    EXPECT_FALSE(fs::exists(dir / ".nimbrel-new") || fs::exists(dir / ".nimbrel-old")) << "no work folder stays";
    EXPECT_TRUE(fs::is_regular_file(shortcut()));

    const std::string location = windows_dir(dir);
    const auto values = entry();
    EXPECT_EQ(values.count("InstallLocation") ? values.at("InstallLocation") : "", location);
    EXPECT_EQ(values.count("DisplayVersion") ? values.at("DisplayVersion") : "", version_);
    EXPECT_EQ(values.count("DisplayName") ? values.at("DisplayName") : "", "Nimbrel");
    EXPECT_EQ(values.count("Publisher") ? values.at("Publisher") : "", "Nimbrel B.V.");
    EXPECT_EQ(values.count("UninstallString") ? values.at("UninstallString") : "",
              "\"" + location + "\\Uninstall Nimbrel.exe\"");
    EXPECT_EQ(values.count("DisplayIcon") ? values.at("DisplayIcon") : "", location + "\\NimbrelCompanion.exe,0");

    // Start with Windows, in the tray by default.
    const auto run = run_value();
    EXPECT_EQ(run, "\"" + location + "\\NimbrelCompanion.exe\" --minimized");
    const Json settings = parse_json(read_file(settings_dir() / "companion.json").value_or("")).value_or(Json());
    EXPECT_EQ(settings.value("start_hidden", Json()), Json(true)) << settings.dump();

    ASSERT_NO_FATAL_FAILURE(start_app());
    const ProcessResult quit = wine({windows_dir(dir / "NimbrelCompanion.exe"), "--quit-running"}, 120);
    EXPECT_EQ(quit.exit_code, 0) << quit.out << quit.err;
    EXPECT_EQ(app_->wait(60), std::optional<int>(0));
}

// The installed copy started from a folder other than its own, as the Run key and shortcuts
// start it: its pages, icons and voice-activity weights come from the install folder, with no
// variable pointing at them.
TEST_F(Installer, TheInstalledAppFindsItsShippedFilesFromAnotherFolder) {
    ASSERT_EQ(install(), 0) << log_;
    const fs::path exe = install_dir() / "NimbrelCompanion.exe";
    EXPECT_TRUE(fs::is_regular_file(install_dir() / "silero_vad_16k_op15.onnx"));
    const fs::path work = user_dir() / "self-test";
    fs::create_directories(work);

    // the window check's resource list (its windows need WebView2, which this prefix lacks)
    (void)wine({windows_dir(exe), "--ui-test", windows_dir(work / "ui.json")}, 180);
    const Json ui = parse_json(read_file(work / "ui.json").value_or("")).value_or(Json());
    EXPECT_EQ(ui.value("missing", Json()), Json::array()) << ui.dump();

    // the speech check on a tiny model in the self-test's own models folder
    const fs::path model = work / "self-test-models" / "faster-whisper-base.en";
    speech::testing::TinySpec spec;
    spec.encoder_layers = 1;
    spec.decoder_layers = 1;
    spec.int8 = true;
    speech::testing::write_tiny_model(model, spec);
    write_file_atomic(model / ".complete", "base.en");
    write_file_atomic(work / "speech.wav", tone_wav());
    const ProcessResult r =
        wine({windows_dir(exe), "--self-test", windows_dir(work / "speech.wav"), windows_dir(work / "result.json")}, 240);
    const Json doc = parse_json(read_file(work / "result.json").value_or("")).value_or(Json());
    EXPECT_EQ(r.exit_code, 0) << doc.dump() << r.out << r.err;
    EXPECT_FALSE(doc.contains("error")) << doc.dump();
}

TEST_F(Installer, ASecondInstallQuitsTheRunningCopyFirstAndTellsWhatItCouldNotSetUp) {
    ASSERT_EQ(install(), 0) << log_;
    ASSERT_NO_FATAL_FAILURE(start_app());
    // The administrator start: Wine runs the prompt's copy, which this development build
    // refuses (exit 2); the install stands and says so.
    EXPECT_EQ(install({"/STARTUP=window", "/ADMIN"}), 3) << log_;
    EXPECT_EQ(app_->wait(60), std::optional<int>(0)) << "the running copy was asked to quit and did";
    EXPECT_TRUE(logged("Installer: closed the running copy")) << log_;
    EXPECT_TRUE(logged("Nimbrel is installed without the administrator start: this copy of Nimbrel cannot set it up")) << log_;
    EXPECT_TRUE(fs::is_regular_file(install_dir() / "NimbrelCompanion.exe"));
    EXPECT_FALSE(fs::exists(install_dir() / ".nimbrel-old")) << "the quit copy's old file went once it ended";
    EXPECT_EQ(run_value(), "\"" + windows_dir(install_dir()) + "\\NimbrelCompanion.exe\"");
    EXPECT_EQ(entry().count("InstallLocation"), 1u);
}

TEST_F(Installer, UninstallRemovesTheAppItsModelsShortcutAndEntryAndKeepsTheSettings) {
    ASSERT_EQ(install(), 0) << log_;
    fs::create_directories(local_dir() / "models/base.en");
    write_file_atomic(local_dir() / "models/base.en/model.bin", "weights");
    fs::create_directories(local_dir() / "gpu-2");
    write_file_atomic(local_dir() / "gpu-2/cublas.dll", "pack");
    ASSERT_NO_FATAL_FAILURE(start_app());
    // Run while the app runs: it is asked to quit first.
    EXPECT_EQ(uninstall(), 0) << log_;
    EXPECT_EQ(app_->wait(60), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(install_dir())) << names_in(install_dir()).size();
    EXPECT_FALSE(fs::exists(shortcut()));
    EXPECT_TRUE(entry().empty());
    EXPECT_EQ(run_value(), "") << "nothing starts a removed program at sign-in";
    EXPECT_FALSE(fs::exists(local_dir() / "models"));
    EXPECT_FALSE(fs::exists(local_dir() / "gpu-2"));
    EXPECT_TRUE(fs::is_regular_file(settings_dir() / "companion.json")) << "the settings stay unless asked";
    EXPECT_TRUE(logged("Settings kept in")) << log_;
    const std::string calls = read_file(prefix_ / "drive_c" / WORK / "schtasks.jsonl").value_or("");
    EXPECT_NE(calls.find(R"x(["/Delete","/TN","Nimbrel (administrator)","/F"])x"), std::string::npos)
        << calls;
}

TEST_F(Installer, UninstallWithRemoveSettingsTakesTheSettingsFolderToo) {
    ASSERT_EQ(install(), 0) << log_;
    ASSERT_TRUE(fs::is_regular_file(settings_dir() / "companion.json"));
    EXPECT_EQ(uninstall({"/REMOVESETTINGS"}), 0) << log_;
    EXPECT_FALSE(fs::exists(settings_dir()));
    EXPECT_FALSE(fs::exists(install_dir()));
}

TEST_F(Installer, ACopyThatDoesNotQuitStopsTheInstallWithNothingChanged) {
    ASSERT_EQ(install(), 0) << log_;
    write_file_atomic(install_dir() / "LICENSE.txt", "the earlier install's licence");
    const auto before = entry();
    DeafListener deaf(control_port_);
    ASSERT_TRUE(deaf.ok());
    EXPECT_EQ(install({"/STARTUP=off"}), 2) << log_;
    EXPECT_TRUE(logged("Nimbrel is still running and did not close within 10 seconds, so nothing was installed")) << log_;
    EXPECT_EQ(read_file(install_dir() / "LICENSE.txt"), std::optional<std::string>("the earlier install's licence"));
    EXPECT_EQ(entry(), before);
    EXPECT_NE(run_value(), "") << "Start with Windows is as it was";
    // and the uninstaller stops the same way
    EXPECT_EQ(uninstall(), 2) << log_;
    EXPECT_TRUE(logged("so nothing was removed")) << log_;
    EXPECT_TRUE(fs::is_regular_file(install_dir() / "NimbrelCompanion.exe"));
    EXPECT_EQ(entry(), before);
}

TEST_F(Installer, AFolderThatCannotBeMadeStopsTheInstallWithNothingChanged) {
    // Below a file, and on a drive that is not there: Windows cannot make either, as it
    // refuses a folder the player may not write (which Wine, running as root here, allows).
    const fs::path blocked = user_dir() / "blocked";
    write_file_atomic(blocked, "a file");
    for (const std::string& folder : {windows_dir(blocked / "Nimbrel"), std::string("Q:\\Games\\Nimbrel")}) {
        EXPECT_EQ(install({"/D=" + folder}), 2) << log_;
        EXPECT_TRUE(logged("Nimbrel cannot be installed in " + folder + ": this folder cannot be made or written")) << log_;
        EXPECT_TRUE(entry().empty());
        EXPECT_FALSE(fs::exists(install_dir())) << "nor anywhere else";
        EXPECT_FALSE(fs::exists(shortcut()));
        EXPECT_EQ(run_value(), "");
    }
    EXPECT_EQ(read_file(blocked), std::optional<std::string>("a file"));
    fs::remove(blocked);
}

TEST_F(Installer, AFileInUseDuringAnUpgradePutsTheEarlierFilesBack) {
    ASSERT_EQ(install(), 0) << log_;
    write_file_atomic(install_dir() / "LICENSE.txt", "the earlier install's licence");
    const auto before = entry();
    // ui\index.html comes after the executable and the licence, which are moved in first.
    ASSERT_NO_FATAL_FAILURE(hold(install_dir() / "ui/index.html"));
    EXPECT_EQ(install(), 2) << log_;
    EXPECT_TRUE(logged("ui\\index.html (another program may have it open), so nothing was installed and the earlier files are back")) << log_;
    EXPECT_EQ(read_file(install_dir() / "LICENSE.txt"), std::optional<std::string>("the earlier install's licence"));
    EXPECT_EQ(read_file(install_dir() / "NimbrelCompanion.exe"), read_file(build_ / "windows/installer/stage/NimbrelCompanion.exe"));
    EXPECT_FALSE(fs::exists(install_dir() / ".nimbrel-new"));
    EXPECT_FALSE(fs::exists(install_dir() / ".nimbrel-old"));
    EXPECT_EQ(entry(), before);
    EXPECT_TRUE(fs::is_regular_file(shortcut()));
}

TEST_F(Installer, AnUninstallWhileAModelFileIsHeldRemovesTheRestAndSaysSo) {
    ASSERT_EQ(install(), 0) << log_;
    fs::create_directories(local_dir() / "models/base.en");
    fs::create_directories(local_dir() / "models/small.en");
    write_file_atomic(local_dir() / "models/base.en/model.bin", "weights");
    write_file_atomic(local_dir() / "models/small.en/model.bin", "more weights");
    ASSERT_NO_FATAL_FAILURE(hold(local_dir() / "models/base.en/model.bin"));
    EXPECT_EQ(uninstall(), 3) << log_;
    EXPECT_TRUE(fs::exists(local_dir() / "models/base.en/model.bin"));
    EXPECT_FALSE(fs::exists(local_dir() / "models/small.en"));
    // Windows names the holding program; Wine's Restart Manager names none.
    EXPECT_TRUE(logged("Some speech model files could not be removed because")) << log_;
    RecordProperty("uninstaller_said", log_);
    EXPECT_TRUE(logged("everything else is removed")) << log_;
    EXPECT_FALSE(fs::exists(install_dir()));
    EXPECT_TRUE(entry().empty());
    EXPECT_TRUE(fs::is_regular_file(settings_dir() / "companion.json"));
}

TEST_F(Installer, TheUninstallerNamesTheProgramsTheAppSaysHoldModelFiles) {
    // The app's answers as Windows gives them, which Wine cannot: names in the answer file,
    // and no answer file at all.
    const struct {
        std::optional<std::string> holders;
        std::string said;
    } cases[] = {
        {"\xC3\x9C" "berwachung.exe|World of Warcraft",
         "these programs still use them: \xC3\x9C" "berwachung.exe, World of Warcraft. Close them"},
        {std::nullopt, "because a program still uses them (Windows did not say which)"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(install(), 0) << log_;
        fs::copy_file(build_ / "nim_fake_app.exe", install_dir() / "NimbrelCompanion.exe", fs::copy_options::overwrite_existing);
        std::optional<ScopedEnv> names;
        if (c.holders) names.emplace("NIM_FAKE_HOLDERS", *c.holders);
        EXPECT_EQ(uninstall(), 3) << log_;
        EXPECT_TRUE(logged(c.said)) << log_;
        EXPECT_TRUE(logged("everything else is removed")) << log_;
        EXPECT_FALSE(fs::exists(install_dir()));
        EXPECT_TRUE(entry().empty());
    }
}

TEST_F(Installer, OnAnOlderWindowsItSaysWhatItNeedsAndInstallsNothing) {
    ASSERT_EQ(wine({"winecfg", "-v", "win7"}).exit_code, 0);
    const int code = install();
    const std::string log = log_;
    ASSERT_EQ(wine({"winecfg", "-v", "win10"}).exit_code, 0);
    EXPECT_EQ(code, 2) << log;
    EXPECT_NE(log.find("Nimbrel needs Windows 10 or 11, so nothing was installed."), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(install_dir()));
    EXPECT_TRUE(entry().empty());
}

TEST_F(Installer, TheLicencePageShowsTheLicenceAsTheAppDoes) {
    const auto page = read_file(build_ / "windows/installer/licence.txt");
    ASSERT_TRUE(page);
    std::string text = page->substr(page->starts_with("\xEF\xBB\xBF") ? 3 : 0);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    const auto licence = read_file(fs::path(test_data()).parent_path() / "LICENSE.txt");
    ASSERT_TRUE(licence);
    EXPECT_EQ(text, legal::render(*licence));
    EXPECT_NE(text.find("The Nimbrel installer asks you to accept this licence"), std::string::npos);
}

TEST_F(Installer, SigningGivesASignatureThatVerifiesAndBreaksOnAnyChange) {
    TempDir work;
    const fs::path cert = work / "cert.pem", key = work / "key.pem", signed_setup = work / "setup.exe";
    ProcessOptions make{.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                 key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=Nimbrel test signing",
                                 "-addext", "extendedKeyUsage=codeSigning"}};
    ASSERT_EQ(run_process(make, "", 60).exit_code, 0);
    fs::copy_file(setup_, signed_setup);
    const fs::path script = fs::path(test_data()).parent_path() / "windows/installer/sign.cmake";
    ProcessOptions sign{.argv = {"/usr/bin/cmake", "-DCERT=" + cert.string(), "-DKEY=" + key.string(), "-P",
                                 script.string(), signed_setup.string()}};
    const ProcessResult signed_run = run_process(sign, "", 120);
    ASSERT_EQ(signed_run.exit_code, 0) << signed_run.out << signed_run.err;

    const auto verify = [&](const fs::path& file) {
        ProcessOptions v{.argv = {"/usr/bin/osslsigncode", "verify", "-CAfile", cert.string(), "-in", file.string()}};
        return run_process(v, "", 120);
    };
    const ProcessResult good = verify(signed_setup);
    EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("Signature verification: ok"), std::string::npos) << good.out;
    EXPECT_NE(verify(setup_).exit_code, 0) << "the stage's own installer carries no signature";
    // one byte changed in the middle of the file
    std::string bytes = *read_file(signed_setup);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    write_file_atomic(work / "changed.exe", bytes);
    EXPECT_NE(verify(work / "changed.exe").exit_code, 0);

    // A key that does not exist stops the signing with its reason.
    ProcessOptions bad{.argv = {"/usr/bin/cmake", "-DCERT=" + cert.string(), "-DKEY=" + (work / "none.pem").string(),
                                "-P", script.string(), (work / "changed.exe").string()}};
    const ProcessResult refused = run_process(bad, "", 60);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE((refused.out + refused.err).find("CERT and KEY must name"), std::string::npos) << refused.err;

    // The signed installer still installs (from inside the prefix, which has no drive for /tmp).
    setup_ = logs() / "signed-setup.exe";
    fs::copy_file(signed_setup, setup_);
    EXPECT_EQ(install(), 0) << log_;
    EXPECT_TRUE(fs::is_regular_file(install_dir() / "NimbrelCompanion.exe"));
}

}  // namespace
}  // namespace nim::test
