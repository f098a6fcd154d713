/*
 * Checks the shell scripts that exchange an installed folder for a new build, and the C++
 * functions that hand those scripts to systemd-run. Script tests run the real text under bash
 * against an installed build 100 and a fresh build 200, with stub systemctl and mv steered through
 * extra_env, which must be filled before run(). They judge the outcome by the build numbers left
 * in the folders, the notes in the work folder and the logged systemctl calls. Launch tests
 * replace the runner with a lambda that records the command or plays a failure, so no real unit is
 * started.
 */
#include "deck_update_support.hpp"
#include "nim_deck_updates.hpp"
#include "nim_errors.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. spawn_named() passes it on so that the child gets
// the test's own environment.
extern char** environ;

namespace nim::deck {
namespace {

using test::TempDir;

// What the fake runner was given. The input starts as "unset" so that an empty input can be told
// from a runner that was never called.
struct Recorded {
    std::vector<std::string> argv;
    std::string input = "unset";
    double timeout = 0;
    std::optional<Environment> env;
};

// The scripts for real: bash with stub systemctl and mv first on PATH.
struct DeckSwapJobs : ::testing::Test {
    TempDir t;
    // Members are initialised in declaration order: t must come first, and work before the two
    // folders on the next line that are built from it.
    fs::path stubs = t / "stubs", installed = t / "plugins" / "nimbrel", work = t / "work";
    fs::path fresh = work / "staging" / "nimbrel", previous = work / "previous";
    Environment extra_env;

    // Leaves installed at build 100 and the staged folder at 200. The previous folder is not
    // created, since the script makes it by renaming the installed one.
    void SetUp() override {
        fs::create_directories(stubs);
        test::make_plugin_folder(installed, 100);
        test::make_plugin_folder(fresh, 200);
        // The stub logs its arguments before dropping --user, so the log shows which service
        // manager was addressed. "show" prints the recorded main process id, or 0 without one.
        // "start" runs the test's STUB_ON_START, which plays the part of the new build coming up.
        std::ofstream(stubs / "systemctl") << R"(#!/bin/bash
echo "$*" >> "$STUB_LOG"
[ "$1" = --user ] && shift
if [ "$1" = show ]; then cat "$STUB_MAINPID" 2>/dev/null || echo 0; fi
if [ "$1" = start ] && [ -n "${STUB_ON_START:-}" ]; then bash -c "$STUB_ON_START"; fi
exit 0
)";
        // Fails only when the next-to-last argument, the source of the rename, equals
        // STUB_FAIL_MV_FROM; other moves reach /bin/mv. A test can thus break one chosen step of
        // the swap.
        std::ofstream(stubs / "mv") << R"(#!/bin/bash
[ -n "${STUB_FAIL_MV_FROM:-}" ] && [ "${@: -2:1}" = "$STUB_FAIL_MV_FROM" ] && exit 1
exec /bin/mv "$@"
)";
        fs::permissions(stubs / "systemctl", fs::perms(0755));
        fs::permissions(stubs / "mv", fs::perms(0755));
    }

    // With bash -c, the word after the script becomes $0, so the installed folder is $1, the fresh
    // one $2, the previous one $3, the build number $4, the work folder $5 and the seconds to wait
    // $6. The package job adds its service name as $7. The wait is 2 s here, against the 120 s of
    // a real launch, to keep rollback tests short.
    ProcessResult run(const char* script, bool package = false) {
        std::vector<std::string> argv{"/bin/bash", "-c", script, "nimbrel-update", installed.string(), fresh.string(),
                                      previous.string(), "200", work.string(), "2"};
        if (package) argv.push_back("nimbrel.service");
        // A complete environment, not an addition to the test's own. The stub folder must stay
        // first on PATH, or the script would call the host's systemctl.
        Environment env{{"PATH", stubs.string() + ":/usr/bin:/bin"},
                        {"STUB_LOG", (t / "systemctl.log").string()},
                        {"STUB_MAINPID", (t / "mainpid").string()}};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return run_process(ProcessOptions{argv, env, std::nullopt}, "", 180);
    }
    // Empty when no systemctl call was logged.
    std::string calls() { return read_file(t / "systemctl.log").value_or(""); }
    // Gives 0 for a missing folder or unreadable build, a number none of these folders carries.
    long long build_at(const fs::path& p) { return json_int(read_installed_build(p), "build", 0); }
};

TEST_F(DeckSwapJobs, ApplyStartsSystemdRunWithTheArgumentsInOrder) {
    // A package keeps its plugin one level down, a plain plugin folder is the plugin itself. The
    // different numbers, 321 and 123, show that each launch reads the build from the right place.
    test::make_plugin_folder(t / "new" / "plugin", 321);
    test::make_plugin_folder(t / "newplugin", 123);
    // Fixes the time, because the unit name ends in the clock's whole seconds.
    FakeClock clock(1800000000.0);
    Recorded rec;
    SwapJobOptions o;
    o.clock = &clock;
    o.runner = [&](const ProcessOptions& p, std::string_view input, double timeout) {
        rec = {p.argv, std::string(input), timeout, p.env};
        return ProcessResult{0, "", "", false};
    };
    apply_outside_decky(t / "installed", t / "newplugin", work / "previous", o);
    // The order matters as the script reads its arguments by position. The work folder is not
    // passed to the call: it is derived as the parent of the previous folder.
    EXPECT_EQ(rec.argv, (std::vector<std::string>{
                            "systemd-run", "--quiet", "--collect", "--unit=nimbrel-update-1800000000",
                            "--description=Nimbrel update", "--", "/bin/bash", "-c", PLUGIN_SWAP_SCRIPT,
                            "nimbrel-update", (t / "installed").string(), (t / "newplugin").string(),
                            (work / "previous").string(), "123", work.string(), "120"}));
    EXPECT_EQ(rec.input, "");
    EXPECT_EQ(rec.timeout, 30.0);
    // The job must get the cleaned system environment, not the one of the running process.
    EXPECT_EQ(rec.env, system_env());
    // Two things differ from the plugin job: --user, which addresses the user's service manager,
    // and the service name as last argument.
    apply_standalone(t / "app", t / "new", work / "previous", o);
    EXPECT_EQ(rec.argv, (std::vector<std::string>{
                            "systemd-run", "--user", "--quiet", "--collect", "--unit=nimbrel-update-1800000000",
                            "--description=Nimbrel update", "--", "/bin/bash", "-c", STANDALONE_SWAP_SCRIPT,
                            "nimbrel-update", (t / "app").string(), (t / "new").string(), (work / "previous").string(),
                            "321", work.string(), "120", "nimbrel.service"}));
}

TEST_F(DeckSwapJobs, RefusedJobsFailWithTheirOutput) {
    struct Case {
        ProcessResult result;
        std::string reason;
    };
    // The three cases fix how the reason is built. The first text serves when the second is empty,
    // the second wins when both are filled, surrounding blanks are trimmed, and 400 characters are
    // cut to 300.
    for (const Case& c : {Case{{1, "  Unit refused\n", ""}, "systemd-run exited 1: Unit refused"},
                          Case{{4, "ignored", "\n Access denied "}, "systemd-run exited 4: Access denied"},
                          Case{{1, std::string(400, 'x'), ""}, "systemd-run exited 1: " + std::string(300, 'x')}}) {
        SwapJobOptions o;
        o.runner = [&](const ProcessOptions&, std::string_view, double) { return c.result; };
        try {
            // The folders need not exist: a build that cannot be read does not keep the job from
            // reaching the runner.
            apply_outside_decky("/nonexistent/a", "/nonexistent/b", "/nonexistent/w/previous", o);
            // Reached only if the call returns normally; without it a missing exception would let
            // the test pass.
            ADD_FAILURE();
        } catch (const NimError& e) {
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
    }
}

TEST_F(DeckSwapJobs, DefaultRunnerFindsBareNamesOnTheGivenPath) {
    std::ofstream(stubs / "nimbrel-tool") << "#!/bin/bash\necho \"ran $1\"\n";
    fs::permissions(stubs / "nimbrel-tool", fs::perms(0755));
    // The name is looked up on the PATH handed in, not on that of the test process, and the
    // relative entry ahead of the stub folder must not end the search.
    const ProcessResult r = run_system_tool(
        ProcessOptions{{"nimbrel-tool", "x"}, Environment{{"PATH", "relative:" + stubs.string()}}, std::nullopt}, "", 10);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ran x\n");
    // The system environment has a fixed PATH without the stub folder, so the same tool is not
    // found and the lookup throws.
    EXPECT_THROW((void)run_system_tool(ProcessOptions{{"nimbrel-tool"}, system_env(), std::nullopt}, "", 10),
                 ProcessError);
    // A tool that cannot start is a refused job with the reason, not another kind of failure.
    SwapJobOptions o;
    o.runner = [](const ProcessOptions& p, std::string_view, double) -> ProcessResult {
        throw ProcessError("no such program: '" + p.argv[0] + "'");
    };
    EXPECT_THROW(apply_outside_decky("/nonexistent/a", "/nonexistent/b", "/nonexistent/w/previous", o), NimError);
    // A result with a negative exit code and its last flag set, rather than an exception, must end
    // as the same error.
    o.runner = [](const ProcessOptions&, std::string_view, double) { return ProcessResult{-9, "", "", true}; };
    EXPECT_THROW(apply_outside_decky("/nonexistent/a", "/nonexistent/b", "/nonexistent/w/previous", o), NimError);
}

// Variables that would make system tools load the host program's libraries or Python modules must
// go, an unrelated one must stay, and PATH is replaced by a fixed list.
TEST_F(DeckSwapJobs, SystemEnvDropsTheHostsPaths) {
    test::ScopedEnv a("LD_PRELOAD", std::string("/x.so"));
    test::ScopedEnv b("PYTHONPATH", std::string("/p"));
    test::ScopedEnv c("NIM_KEEP_ME", std::string("1"));
    const auto env = system_env();
    const auto has = [&](const std::string& name, const std::string& value) {
        return std::find(env.begin(), env.end(), std::pair(name, value)) != env.end();
    };
    EXPECT_TRUE(has("NIM_KEEP_ME", "1"));
    EXPECT_TRUE(has("PATH", "/usr/local/sbin:/usr/local/bin:/usr/bin:/usr/sbin:/bin:/sbin"));
    for (const auto& e : env) {
        EXPECT_NE(e.first, "LD_PRELOAD");
        EXPECT_NE(e.first, "PYTHONPATH");
    }
}

TEST_F(DeckSwapJobs, InProcessSwapPutsTheOldFolderBackOnFailure) {
    test::make_plugin_folder(t / "installed", 1);
    test::make_plugin_folder(t / "new", 2);
    // A leftover from an earlier swap must not block the rename. Afterwards the previous folder
    // holds build 1, so the stale content has been replaced.
    fs::create_directories(t / "work" / "previous" / "stale");
    swap_folders(t / "installed", t / "new", t / "work" / "previous");
    EXPECT_EQ(json_int(read_installed_build(t / "installed"), "build", 0), 2);
    EXPECT_EQ(json_int(read_installed_build(t / "work" / "previous"), "build", 0), 1);
    // The new folder is missing, so the swap cannot finish. Build 2 must be in place afterwards,
    // or a failed update would leave nothing installed.
    EXPECT_THROW(swap_folders(t / "installed", t / "missing", t / "work" / "previous"), std::exception);
    EXPECT_EQ(json_int(read_installed_build(t / "installed"), "build", 0), 2);
}

// Starts a copy of sleep for 300 s, long enough to outlive the test's checks. The kernel names the
// process after the file, so a copy called PluginLoader looks like the loader. The casts are
// needed because posix_spawn takes non-const pointers, though it does not change the strings.
pid_t spawn_named(const fs::path& program) {
    pid_t pid = -1;
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("300"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

// Polls for up to 30 s without blocking. The child has to be reaped here: a killed process stays a
// zombie until its parent waits for it. For that reason this works just for children of the test.
bool ended(pid_t pid) {
    int status = 0;
    return test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30.0);
}

// Two processes share the name PluginLoader but run from different files, and the main process id
// of one is recorded. Ending processes by name alone would take the second one too.
TEST_F(DeckSwapJobs, ConfirmedBuildStaysAndOnlyTheRecordedLoaderIsEnded) {
    fs::create_directories(t / "a");
    fs::create_directories(t / "b");
    fs::copy_file("/bin/sleep", t / "a" / "PluginLoader");
    fs::copy_file("/bin/sleep", t / "b" / "PluginLoader");
    const pid_t recorded = spawn_named(t / "a" / "PluginLoader");
    const pid_t other = spawn_named(t / "b" / "PluginLoader");
    // Until the child has replaced itself with the new program it still carries the test's own
    // name, so the script must not run before this.
    ASSERT_TRUE(test::eventually([&] { return read_file("/proc/" + std::to_string(recorded) + "/comm") == "PluginLoader\n"; }));
    std::ofstream(t / "mainpid") << recorded << "\n";
    // Plays a new build that starts well: it writes its number, 200, to started.txt, which the
    // script waits for, and removes the recorded process id.
    extra_env.emplace_back("STUB_ON_START", "printf '200\\n' > '" + (work / "started.txt").string() + "'; rm -f '" +
                           (t / "mainpid").string() + "'");
    const ProcessResult r = run(PLUGIN_SWAP_SCRIPT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ended(recorded));
    EXPECT_EQ(::kill(other, 0), 0) << "a copy from another file was ended";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(build_at(installed), 200);
    EXPECT_EQ(build_at(previous), 100);
    EXPECT_FALSE(fs::exists(work / "rolled_back.txt"));
    // One stop and one start: the build was confirmed, so the script did not go on to a second
    // round for a rollback.
    EXPECT_EQ(calls(), "show -p MainPID --value plugin_loader.service\nstop plugin_loader.service\n"
                       "start plugin_loader.service\n");
}

// Nothing writes started.txt, so the 2 s run out. The new folder moves to work/failed, build 100
// returns, and rolled_back.txt names the build that was taken out.
TEST_F(DeckSwapJobs, BuildThatNeverStartsIsTakenOut) {
    const ProcessResult r = run(PLUGIN_SWAP_SCRIPT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Nimbrel build 200 did not start within 2 s; putting the previous version back\n");
    EXPECT_EQ(build_at(installed), 100);
    EXPECT_EQ(build_at(work / "failed"), 200);
    EXPECT_EQ(read_file(work / "rolled_back.txt").value_or(""), "200\n");
    // Two full rounds, one for the swap and one for the rollback, each asking for the main process
    // id before it stops the service.
    EXPECT_EQ(calls(), "show -p MainPID --value plugin_loader.service\nstop plugin_loader.service\n"
                       "start plugin_loader.service\nshow -p MainPID --value plugin_loader.service\n"
                       "stop plugin_loader.service\nstart plugin_loader.service\n");
}

TEST_F(DeckSwapJobs, FailedSecondRenamePutsTheOldFolderBackWithoutWaiting) {
    // The first rename, installed to previous, succeeds; the second, fresh to installed, fails. At
    // that moment nothing is installed, so the script has to move the old folder back.
    extra_env.emplace_back("STUB_FAIL_MV_FROM", fresh.string());
    const ProcessResult r = run(PLUGIN_SWAP_SCRIPT);
    EXPECT_EQ(r.exit_code, 0);
    // No message about a build that did not start: the script knows the swap failed and does not
    // wait for it. The single start below brings the old version up again.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(build_at(installed), 100);
    EXPECT_FALSE(fs::exists(work / "rolled_back.txt"));
    EXPECT_EQ(calls(), "show -p MainPID --value plugin_loader.service\nstop plugin_loader.service\n"
                       "start plugin_loader.service\n");
}

TEST_F(DeckSwapJobs, RollbackWhoseRenameFailsWritesNoNote) {
    // The swap succeeds, but the build never reports, and the rollback then fails at moving the
    // previous folder back.
    extra_env.emplace_back("STUB_FAIL_MV_FROM", previous.string());
    const ProcessResult r = run(PLUGIN_SWAP_SCRIPT);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(build_at(installed), 200);  // the new folder went back in place
    EXPECT_EQ(build_at(previous), 100);
    // The note would claim that build 200 had been taken out, while it is still the installed one.
    EXPECT_FALSE(fs::exists(work / "rolled_back.txt"));
    // Even after a failed rollback the service has to be started again, or the loader would stay
    // down.
    EXPECT_TRUE(calls().ends_with("start plugin_loader.service\n"));
}

TEST_F(DeckSwapJobs, PackageJobUsesTheUserServiceAndRefreshesTheUnit) {
    // The script logs its argument and exits with 3, which shows that a failed refresh of the unit
    // does not undo the swap or change the job's exit code.
    std::ofstream(fresh / "install-standalone.sh") << "echo \"$1\" >> '" << (t / "unit.log").string() << "'; exit 3\n";
    extra_env.emplace_back("STUB_ON_START", "printf '200\\n' > '" + (work / "started.txt").string() + "'");
    const ProcessResult r = run(STANDALONE_SWAP_SCRIPT, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(build_at(installed), 200);
    EXPECT_EQ(read_file(t / "unit.log").value_or(""), "--write-unit\n");
    // Each call carries --user, and no main process id is asked for, unlike in the plugin job.
    EXPECT_EQ(calls(), "--user stop nimbrel.service\n--user start nimbrel.service\n");
}

}  // namespace
}  // namespace nim::deck
