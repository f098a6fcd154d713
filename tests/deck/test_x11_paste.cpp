// The paste into WoW on the Deck: /proc scans over processes this test starts (as
// "nobody" and as root, with chosen command lines and environments), the clipboard
// program's protocol with small scripts, and the whole paste under Xvfb with the
// clipboard program built on the service's own CLIPBOARD owner.
#include "delivery_support.hpp"
#include "fuzz/proc_harness.hpp"
#include "nim_delivery_deck.hpp"
#include "nim_process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace x11_paste_tests {
using namespace nim;
namespace fs = std::filesystem;
using test::eventually;
using test::RecordingLogger;
using test::RecordingSystem;
using test::write_script;

// Used as both user and group id when files are handed over by number. Processes get the account
// by name through lookup_account, so the two have to agree on the machine running the tests.
constexpr unsigned NOBODY = 65534;

// The scans look at a folder holding only this test's processes (links to their /proc
// entries), so tests running side by side never see each other's games.
inline fs::path& proc_view() {
    // Returned by reference so that SetUp can point it at a new folder for each test. The Fixture
    // constructor reads it, so it has to be set before the first process is started.
    static fs::path view;
    return view;
}

// A process standing in for a game or a desktop program: `sleep` under a chosen name.
class Fixture {
public:
    // bash replaces itself with sleep through exec, so the pid stays the child's own while the
    // first word of its command line becomes the chosen name. The name sits in single quotes to
    // keep the backslashes of a Windows path; a name with a single quote in it would break the
    // command.
    Fixture(const std::string& name, Environment env, bool as_nobody) {
        ProcessOptions o;
        o.argv = {"/bin/bash", "-c", "exec -a '" + name + "' sleep 60"};
        env.emplace_back("PATH", "/usr/bin:/bin");
        o.env = std::move(env);
        if (as_nobody) o.account = lookup_account("nobody");
        child_ = std::make_unique<ChildProcess>(o);
        pid_ = child_->pid();
        const fs::path cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
        // Until the exec has happened, the command line is still bash's. The NUL after the name
        // makes the match exact, so a longer name with the same beginning doesn't pass.
        EXPECT_TRUE(eventually([&] { return read_file(cmdline).value_or("").rfind(name + '\0', 0) == 0; }));
        // Linked in only after the name has settled, so a scan can't meet the process half
        // started. The link is named after the pid, as an entry of /proc would be.
        fs::create_directory_symlink("/proc/" + std::to_string(pid_), proc_view() / std::to_string(pid_));
    }
    long pid() const { return pid_; }

private:
    std::unique_ptr<ChildProcess> child_;
    long pid_ = 0;
};

class X11Paste : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(dir / "x11");
        fs::create_directories(dir / "code");
        // The clipboard scripts run as the test account and write their findings here, so the
        // folder is opened to everyone below.
        fs::create_directories(dir / "out");
        ::chmod((dir / "out").c_str(), 0777);
        auth = nobody_file("xauth");
        // Set before a test body can start a process, because the Fixture constructor places its
        // link in this folder.
        proc_view() = dir / "proc";
        fs::create_directories(proc_view());
        DeckDeliveryOptions o;
        o.places.proc_dir = proc_view();
        o.places.socket_path = (dir / "no.sock").string();
        o.places.account = "nobody";
        o.places.x11_socket_dir = dir / "x11";
        o.places.code_dir = dir / "code";
        o.places.plugin_dir = dir / "plugin";
        // The delivery gets plain pointers to the keyboard and the log of this fixture and doesn't
        // own them; both have to outlive it.
        o.keyboard = [this] { return &keyboard; };
        o.logger = &log;
        delivery = std::make_unique<DeckDelivery>(std::move(o));
    }
    // Makes an empty file owned by the account, the kind the scans accept as an authority file.
    // The chown to another user needs root, so the tests built on it do too.
    std::string nobody_file(const std::string& name) {
        const auto p = dir / name;
        append_file(p, "");
        EXPECT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
        return p.string();
    }
    // The candidates whose displays this test made.
    std::vector<X11Candidate> ours(const std::set<std::string>& displays) {
        std::vector<X11Candidate> out;
        // Keeps the order in which the scan returned its entries, so comparing the result with a
        // list also checks the ranking.
        for (auto& c : delivery->_local_x11_candidates())
            if (displays.count(c.display)) out.push_back(c);
        return out;
    }

    test::TempDir dir;
    std::string auth;
    std::shared_ptr<RecordingSystem> keys = std::make_shared<RecordingSystem>();
    VirtualKeyboard keyboard{{"/dev/uinput"}, keys};
    RecordingLogger log;
    // Declared last so that it is destroyed first, while the keyboard and log it points to still
    // exist.
    std::unique_ptr<DeckDelivery> delivery;
};

// Twelve processes, the test's own environment and two socket names go in; nine candidates come
// out, best score first. A candidate is told apart by its display together with its authority
// file, and for a pair found twice the higher score stays. An authority file that isn't acceptable
// is dropped from the candidate, but the candidate itself remains.
TEST_F(X11Paste, CandidatesAreScoredFilteredAndKeptOncePerDisplayAndAuthority) {
    const std::string link = (dir / "xauth-link").string();
    // The target is a good file of the account, yet :76 is expected without an authority: a link
    // is refused even when what it points to would pass.
    fs::create_symlink(auth, link);
    const std::string folder = (dir / "xauth-dir").string();
    // Handed to the account below, so ownership is right and only its being a folder can rule it
    // out for :77.
    fs::create_directory(folder);
    ::chown(folder.c_str(), NOBODY, NOBODY);
    const std::string roots = (dir / "xauth-root").string();
    // A regular file left with the user running the test, so its owner alone rules it out for :78.
    append_file(roots, "");

    Fixture wow("C:\\WoW\\_retail_\\WoW.exe", {{"DISPLAY", ":71"}, {"STEAM_COMPAT_DATA_PATH", "/c"}}, true);
    Fixture wine("wine-preloader", {{"DISPLAY", ":72"}, {"WINEPREFIX", "/p"}, {"GAMESCOPE_WAYLAND_DISPLAY", "gs-0"}}, true);
    // Belongs to the account and has a local display, but the gamescope variable is empty and
    // counts as unset. Nothing else speaks for the process, so :73 is missing from the expected
    // list.
    Fixture plain("steam", {{"DISPLAY", ":73"}, {"GAMESCOPE_WAYLAND_DISPLAY", ""}}, true);
    Fixture scope("gamescope-helper", {{"DISPLAY", ":74"}, {"GAMESCOPE_WAYLAND_DISPLAY", "gs-0"}}, true);
    // Looks as good as the 400-point game but runs under the test's own user, not the account, so
    // :75 must not appear.
    Fixture as_root("WoW.exe", {{"DISPLAY", ":75"}, {"STEAM_COMPAT_DATA_PATH", "/c"}}, false);
    Fixture remote("WoW.exe", {{"DISPLAY", "host:0"}}, true);
    Fixture odd("WoW.exe", {{"DISPLAY", ":abc"}}, true);
    // The same display as the game, but with an authority file, which makes it a pair of its own:
    // it stays in the list at 100 beside the entry at 400.
    Fixture authed("proton", {{"DISPLAY", ":71"}, {"XAUTHORITY", auth}}, true);
    Fixture twin("proton", {{"DISPLAY", ":71"}}, true);  // the same pair as wow, lower score
    Fixture via_link("proton", {{"DISPLAY", ":76"}, {"XAUTHORITY", link}}, true);
    Fixture via_dir("proton", {{"DISPLAY", ":77"}, {"XAUTHORITY", folder}}, true);
    Fixture via_root("proton", {{"DISPLAY", ":78"}, {"XAUTHORITY", roots}}, true);
    test::ScopedEnv own("DISPLAY", std::string(":79"));
    test::ScopedEnv own_auth("XAUTHORITY", std::string("/own/auth"));
    // A file name stands for a display here: X80 yields :80 with the lowest score, 1. X72 adds
    // nothing, because wine already gave :72 without an authority at 250.
    append_file(dir / "x11" / "X80", "");
    append_file(dir / "x11" / "X72", "");

    // The expected source is the path inside the test's folder, not the one in the real /proc,
    // since the scan reports the path it walked.
    auto p = [](long pid) { return (proc_view() / std::to_string(pid)).string(); };
    const std::vector<X11Candidate> want = {
        {400, ":71", std::nullopt, p(wow.pid())},
        {250, ":72", std::nullopt, p(wine.pid())},
        {100, ":71", auth, p(authed.pid())},
        {100, ":76", std::nullopt, p(via_link.pid())},
        {100, ":77", std::nullopt, p(via_dir.pid())},
        {100, ":78", std::nullopt, p(via_root.pid())},
        {50, ":74", std::nullopt, p(scope.pid())},
        {25, ":79", "/own/auth", "DISPLAY"},
        {1, ":80", std::nullopt, (dir / "x11" / "X80").string()},
    };
    // The displays that must be left out (:73, :75, host:0 and :abc) are in the filter on purpose.
    // Without them here, a candidate that slipped through would be filtered away and the test
    // would still pass.
    EXPECT_EQ(ours({":71", ":72", ":73", ":74", ":75", ":76", ":77", ":78", ":79", ":80", "host:0", ":abc"}), want);
}

// The two complete games score the same, so the higher pid decides. The three processes after them
// are also started later and would win on pid alone: one has no authority file, one belongs to
// another user, and the last matches by name but scores 0.
TEST_F(X11Paste, WowEnvironmentTakesTheBestGameOfTheAccount) {
    const std::string other_auth = nobody_file("xauth2");
    Fixture lower("C:\\WoW\\WoW.exe", {{"DISPLAY", ":1"}, {"XAUTHORITY", auth}, {"STEAM_COMPAT_DATA_PATH", "/c"}}, true);
    Fixture higher("C:\\WoW\\WoW.exe", {{"DISPLAY", ":2"}, {"XAUTHORITY", other_auth}, {"STEAM_COMPAT_DATA_PATH", "/c"}},
                   true);
    Fixture no_auth("WoW.exe", {{"DISPLAY", ":3"}, {"STEAM_COMPAT_DATA_PATH", "/c"}, {"X", "1"}}, true);
    Fixture root_game("WoW.exe", {{"DISPLAY", ":4"}, {"XAUTHORITY", auth}, {"STEAM_COMPAT_DATA_PATH", "/c"}}, false);
    Fixture classic("wowclassic.exe", {{"DISPLAY", ":5"}, {"XAUTHORITY", auth}}, true);  // 0 points, still a match
    // Pids normally rise with each start, but the counter can wrap around. The tie below rests on
    // this order, so the test stops here if it doesn't hold.
    ASSERT_LT(lower.pid(), higher.pid());
    const auto env = delivery->_find_wow_x11_environment(log);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->pid, higher.pid());
    EXPECT_EQ(env->display, ":2");
    // The game shares this test's root, so its view of the file is the same file.
    const std::string resolved = (proc_view() / std::to_string(higher.pid()) / "root").string() + other_auth;
    // The path is the process's root entry with the absolute authority path put behind it. For pid
    // 1234 and /tmp/t/xauth2 that gives <proc folder>/1234/root/tmp/t/xauth2, while the first log
    // line shows the path as the game wrote it.
    EXPECT_EQ(env->xauthority, resolved);
    EXPECT_EQ(env->compat, "/c");
    EXPECT_TRUE(log.has("info", "Direct WoW X11 target: pid=" + std::to_string(higher.pid()) +
                                    " DISPLAY=:2 XAUTHORITY=" + other_auth + " compat=/c"));
    EXPECT_TRUE(log.has("info", "Resolved WoW XAUTHORITY: " + resolved));
}

TEST_F(X11Paste, NoGameGivesNone) {
    // Has the account, a local display and an authority file, so the name is the one thing that
    // keeps it from being taken.
    Fixture not_wow("notepad.exe", {{"DISPLAY", ":1"}, {"XAUTHORITY", auth}}, true);
    EXPECT_EQ(delivery->_find_wow_x11_environment(log), std::nullopt);
    EXPECT_TRUE(log.has("info", "Local clipboard paste unavailable: active WoW.exe X11 environment not found"));
}

TEST_F(X11Paste, AuthorityFileIsLookedUpInTheGamesOwnRoot) {
    // The game in a mount namespace of its own, where a tmpfs holds its authority file:
    // the path exists only below /proc/<pid>/root.
    const std::string inner = (dir / "ns").string();
    fs::create_directory(inner);
    const std::string file = inner + "/xauth";
    // The mount and chown need root and therefore come before setpriv drops to the account. env -i
    // leaves just the two variables, hence no compat path further down. Each step ends in an exec,
    // so the pid of unshare is still the pid of the sleep that bears the game's name.
    const std::string cmd = "mount -t tmpfs none " + inner + " && touch " + file + " && chown 65534:65534 " + file +
                            " && exec setpriv --reuid=65534 --regid=65534 --clear-groups env -i DISPLAY=:6 XAUTHORITY=" +
                            file + " /bin/bash -c \"exec -a WoW.exe sleep 60\"";
    ProcessOptions o;
    o.argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", cmd};
    ChildProcess game(o);
    const fs::path cmdline = "/proc/" + std::to_string(game.pid()) + "/cmdline";
    // The wait ends when the name appears or when the child is gone. The second half tells these
    // apart: a machine that refuses the mount ends the shell early, and the test is skipped
    // instead of failed.
    if (!eventually([&] { return read_file(cmdline).value_or("").rfind("WoW.exe", 0) == 0 || !game.running(); }) ||
        !game.running())
        GTEST_SKIP() << "no mount namespaces here";
    // Shows that the mount really is private. Were the file visible out here, the check below
    // would pass without a lookup through the game's root.
    ASSERT_FALSE(fs::exists(file));
    fs::create_directory_symlink("/proc/" + std::to_string(game.pid()), proc_view() / std::to_string(game.pid()));
    const auto env = delivery->_find_wow_x11_environment(log);
    ASSERT_TRUE(env);
    const std::string resolved = (proc_view() / std::to_string(game.pid()) / "root").string() + file;
    EXPECT_EQ(env->xauthority, resolved);
    EXPECT_EQ(env->compat, std::nullopt);
    EXPECT_TRUE(log.has("info", "Resolved WoW XAUTHORITY: " + resolved));
}

TEST(X11PasteProc, EnvironAndCmdlineFilesAreSplitAndCleaned) {
    test::TempDir dir;
    // One entry for each rule: the first equals sign splits, so A keeps "1=2"; an entry without
    // one is dropped; bytes that aren't valid UTF-8 vanish from names and values, including the
    // cut-off sequence after v; an empty name and an empty value both stay.
    const char environ_bytes[] = "A=1=2\0NOEQUALS\0B\xff=v\xe2\x82\0=empty\0C=\0";
    // The length is given because the data holds NUL bytes, where a plain conversion from the
    // literal would stop. One is taken off for the NUL the compiler adds.
    append_file(dir / "environ", std::string(environ_bytes, sizeof environ_bytes - 1));
    const char cmdline_bytes[] = "Wo\xffW.exe\0-arg\0";
    append_file(dir / "cmdline", std::string(cmdline_bytes, sizeof cmdline_bytes - 1));
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(read_proc_environ(dir / "environ"), (Env{{"A", "1=2"}, {"B", "v"}, {"", "empty"}, {"C", ""}}));
    // Each NUL turns into a space, the last one too, which is why the result ends in a blank.
    EXPECT_EQ(read_proc_cmdline(dir / "cmdline"), "WoW.exe -arg ");
    EXPECT_EQ(read_proc_environ(dir / "missing"), std::nullopt);
    // A local name starts with a colon and a number, with an optional dot and screen number behind
    // it. Both numbers need at least one digit, so ":" and ":1." are refused.
    for (const auto& [name, local] : std::vector<std::pair<std::string, bool>>{
             {":0", true}, {":12.1", true}, {"host:0", false}, {":abc", false}, {":", false}, {":1.", false}, {"0", false}})
        EXPECT_EQ(is_local_display(name), local) << name;

    // An unreadable /proc: the scans add nothing and say why.
    DeckDeliveryOptions o;
    o.places.proc_dir = dir / "no-proc";
    o.places.x11_socket_dir = dir / "none";
    o.places.account = "nobody";
    o.keyboard = [] { return static_cast<VirtualKeyboard*>(nullptr); };
    DeckDelivery d(o);
    RecordingLogger log;
    // With DISPLAY set, the test's own display would count as a candidate and the list below
    // wouldn't be empty.
    test::ScopedEnv no_display("DISPLAY", nullptr);
    EXPECT_TRUE(d._local_x11_candidates().empty());
    EXPECT_EQ(d._find_wow_x11_environment(log), std::nullopt);
    EXPECT_TRUE(log.mentions("Could not scan /proc for WoW X11 environment: "));
}

// ---- the clipboard program's protocol, with scripts ----

class X11PasteHelper : public X11Paste {
protected:
    // The base SetUp has to run first: it makes the authority file and sets the folder in which
    // the new process is linked. From here on there is one game that can be found, so the tests
    // below depend on the clipboard program alone.
    void SetUp() override {
        X11Paste::SetUp();
        game = std::make_unique<Fixture>("WoW.exe", Environment{{"DISPLAY", ":7"}, {"XAUTHORITY", auth}}, true);
    }
    // Writes to the first place the delivery looks in. Calling it again in the same test replaces
    // the script for the next paste.
    std::string helper(const std::string& body) {
        return write_script(dir / "code" / X11_CLIPBOARD_HELPER, body);
    }
    // Hands the answer back through result and returns the seconds taken, on a clock that doesn't
    // jump when the system time is set.
    double timed_paste(const std::string& text, bool& result) {
        const auto start = std::chrono::steady_clock::now();
        result = delivery->_send_text_via_local_clipboard(text, log, 0.005);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::unique_ptr<Fixture> game;
};

TEST_F(X11PasteHelper, ReadyProgramGetsCtrlVAndItsExitCodeDecides) {
    delivery->clipboard_waits = {20.0, 20.0};  // a busy machine may start the script late
    const auto out = dir / "out";
    // Reading to the end of input first shows that the delivery closes the pipe after the text.
    // The ready line comes third, with blanks around it, so it has to be searched for and trimmed.
    // The short sleep keeps the program alive past that line, and the word on stderr arrives after
    // Ctrl+V.
    helper("cat > " + (out / "text").string() + "\necho \"$* $(id -u) $(id -G) $DISPLAY $XAUTHORITY\" > " +
           (out / "args").string() + "\necho starting\necho\necho '  owned CLIPBOARD on :7  '\nsleep 0.2\necho bye >&2\n");
    bool ok = false;
    timed_paste("/s hello Zoë", ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(read_file(out / "text"), "/s hello Zoë");
    // The single group from id -G shows that the test user's other groups were dropped as well as
    // its user id. The authority path is the one seen through the game's root, not the path from
    // its environment.
    EXPECT_EQ(read_file(out / "args"),
              "--timeout-ms 2500 65534 65534 :7 " + (proc_view() / std::to_string(game->pid()) / "root").string() +
                  auth + "\n");
    EXPECT_EQ(keys->key_writes(), CTRL_V);
    // The count is in bytes, not letters: "/s hello Zoë" has 12 characters, but ë takes two bytes
    // in UTF-8, which makes 13.
    for (const auto& [level, line] : std::vector<std::pair<std::string, std::string>>{
             {"info", "Using X11 clipboard helper: " + (dir / "code" / X11_CLIPBOARD_HELPER).string()},
             {"info", "X11 clipboard helper: starting"},
             {"info", "X11 clipboard helper: owned CLIPBOARD on :7"},
             {"info", "X11 clipboard helper stderr: bye"},
             {"info", "Pasted 13 UTF-8 bytes through WoW Proton/XWayland clipboard"}})
        EXPECT_TRUE(log.has(level, line)) << line;

    // Says it owns the clipboard, so Ctrl+V is pressed, but ends with 1. The paste must then count
    // as failed, as the keys going out don't prove that the game took the text.
    helper("cat >/dev/null\necho owned CLIPBOARD\nexit 1\n");
    EXPECT_FALSE(delivery->_send_text_via_local_clipboard("x", log, 0.005));
    EXPECT_TRUE(log.has("info", "WoW Proton/XWayland clipboard was not consumed (helper exit 1)"));
}

TEST_F(X11PasteHelper, ProgramThatNeverSaysItOwnsTheClipboardGetsNoCtrlV) {
    struct Case {
        std::string body;
        std::string line;
    };
    // Four ways of not getting ready: silence after one line, endless output without the ready
    // line, ignoring the polite stop signal, and ending with an error. The third can be ended only
    // by a signal that can't be ignored.
    const std::vector<Case> cases = {
        {"cat >/dev/null\necho waiting\nexec sleep 30\n", "X11 clipboard helper: waiting"},
        {"cat >/dev/null\nexec yes flood\n", "X11 clipboard helper: flood"},
        {"trap '' TERM\ncat >/dev/null\necho stubborn\nwhile :; do sleep 1; done\n", "X11 clipboard helper: stubborn"},
        // reads its input first: one that ends before the line is written is a broken pipe
        {"cat >/dev/null\necho cannot take it >&2\nexit 2\n", "X11 clipboard helper stderr: cannot take it"},
    };
    for (const auto& c : cases) {
        helper(c.body);
        bool ok = true;
        // The waits keep their defaults here, unlike in the test above, because running into them
        // is the point.
        const double took = timed_paste("hello", ok);
        EXPECT_FALSE(ok) << c.body;
        EXPECT_LT(took, 10.0) << c.body;  // not held up by a program that never ends
        EXPECT_TRUE(log.has("info", c.line)) << c.body;
        EXPECT_TRUE(log.has("info", "Local clipboard helper never became ready; Ctrl+V suppressed")) << c.body;
    }
    // Checked after the loop, so it covers the four programs together: a key typed without the
    // clipboard in hand would paste whatever was there before.
    EXPECT_TRUE(keys->key_writes().empty());
}

TEST_F(X11PasteHelper, FailuresOnTheWayAnswerFalseWithTheirLine) {
    bool ok = true;
    // No script has been written yet, so both places are searched, and the message must name them
    // in the order they were tried.
    timed_paste("hello", ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("info", "Local clipboard paste unavailable: helper not found; checked " +
                                    (dir / "code" / X11_CLIPBOARD_HELPER).string() + ", " +
                                    (dir / "plugin" / "bin" / X11_CLIPBOARD_HELPER).string()));

    // A helper that can't be run (no execute bit for anyone).
    append_file(dir / "code" / X11_CLIPBOARD_HELPER, "");
    ::chmod((dir / "code" / X11_CLIPBOARD_HELPER).c_str(), 0644);
    timed_paste("hello", ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("warning", "Local Proton/XWayland clipboard paste failed: exec failed: Permission denied: '" +
                                       (dir / "code" / X11_CLIPBOARD_HELPER).string() + "'"));

    // Ctrl+V that can't be pressed: the helper is stopped.
    helper("cat >/dev/null\necho owned CLIPBOARD\nexec sleep 30\n");
    // A device that is still open would go on taking keys and the planted error would go
    // unnoticed. Closing it forces the next press to open again, and that open then fails.
    keyboard.close();  // opened ahead when the delivery was made
    keys->open_errors["/dev/uinput"] = ENOENT;
    timed_paste("hello", ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("warning", "Local clipboard Ctrl+V failed"));
}

}  // namespace x11_paste_tests

namespace x11_paste_tests {

// The /proc fuzz target's seeds and any crash inputs it found, replayed through its code.
TEST(X11PasteProc, FuzzSeedsAndRegressionsRunClean) {
    // Counts the replayed inputs, because a missing folder is skipped quietly: without the check
    // at the end, a wrong data path would pass with nothing run.
    std::size_t ran = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path folder = test::test_data() / "fuzz" / kind / "proc_environ";
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string data = read_file(entry.path()).value_or("");
            // Names the input file in the report if a check fails while it is being replayed.
            SCOPED_TRACE(entry.path().string());
            fuzz::proc_environ(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
            ++ran;
        }
    }
    EXPECT_GT(ran, 0u);
}

}  // namespace x11_paste_tests
