// The process runner with real programs: small shell scripts in a temporary folder, run
// as "nobody" where the account matters.
#include "nim_files.hpp"
#include "nim_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

#ifndef _WIN32
#include <unistd.h>
#include <sys/wait.h>
#endif

namespace nim {
namespace {

std::string script(const test::TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    write_file_atomic(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
    return path.string();
}

TEST(ProcessRunner, RunsAsTheAccountWithOnlyItsGroupAndTheGivenEnvironment) {
    NIM_SKIP_ON_WINDOWS("shell scripts run as another POSIX account");
    test::TempDir dir;
    ProcessOptions o;
    o.argv = {script(dir, "who", "echo \"$(id -u) $(id -g) $(id -G)\"\necho \"$GREETING|$HOME\"\ncat\n")};
    o.env = Environment{{"GREETING", "hello"}, {"PATH", "/usr/bin:/bin"}};
    o.account = lookup_account("nobody");
    const ProcessResult r = run_process(o, "from stdin\n", 5.0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
    const std::string id = std::to_string(o.account->uid) + " " + std::to_string(o.account->gid);
    EXPECT_EQ(r.out, id + " " + std::to_string(o.account->gid) + "\nhello|\nfrom stdin\n");
    EXPECT_EQ(r.err, "");
}

TEST(ProcessRunner, ExitCodesOutputsAndTimeOuts) {
    NIM_SKIP_ON_WINDOWS("the cases are shell scripts");
    test::TempDir dir;
    struct Case {
        std::string body;
        double timeout;
        int exit_code;
        bool timed_out;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {"echo out; echo err >&2; exit 3\n", 5.0, 3, false, "out\n", "err\n"},
        {"printf 'a\\377\\376 ok \\342\\202'\n", 5.0, 0, false, "a\uFFFD\uFFFD ok \uFFFD", ""},
        // 2 s: a loaded machine must get to the echo before the time is up
        {"echo started; exec sleep 30\n", 2.0, -9, true, "started\n", ""},
    };
    for (const auto& c : cases) {
        ProcessOptions o;
        o.argv = {script(dir, "case", c.body)};
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = run_process(o, "", c.timeout);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.body;
        EXPECT_EQ(r.timed_out, c.timed_out) << c.body;
        EXPECT_EQ(r.out, c.out) << c.body;
        EXPECT_EQ(r.err, c.err) << c.body;
    }
}

TEST(ProcessRunner, BothOutputsFloodingDoNotStallTheChild) {
    NIM_SKIP_ON_WINDOWS("the child is a shell script");
    test::TempDir dir;
    ProcessOptions o;
    o.argv = {script(dir, "flood", "head -c 300000 /dev/zero | tr '\\0' e >&2\nhead -c 300000 /dev/zero | tr '\\0' o\n")};
    const ProcessResult r = run_process(o, std::string(300000, 'i'), 10.0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(300000, 'o'));
    EXPECT_EQ(r.err, std::string(300000, 'e'));
}

TEST(ProcessRunner, StartFailuresAreErrors) {
    NIM_SKIP_ON_WINDOWS("the reasons are exec's and getpwnam's");
    test::TempDir dir;
    ProcessOptions o;
    o.argv = {(dir / "missing").string()};
    try {
        (void)run_process(o, "", 1.0);
        FAIL() << "no error";
    } catch (const ProcessError& e) {
        EXPECT_EQ(std::string(e.what()), "exec failed: No such file or directory: '" + o.argv[0] + "'");
    }
    try {
        (void)lookup_account("no-such-account-here");
        FAIL() << "no error";
    } catch (const ProcessError& e) {
        EXPECT_EQ(std::string(e.what()), "getpwnam(): name not found: 'no-such-account-here'");
    }
}

TEST(ProcessRunner, AChildThatCannotTakeOnTheAccountNeverRuns) {
    // A runner without the right to change accounts: setgroups fails and the program
    // must not run with the rights the runner has.
#ifdef _WIN32
    GTEST_SKIP() << "a forked runner that gives up root's rights";
#else
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0777));
    const auto marker = dir / "ran";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        std::string what = "no error";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            ProcessOptions o;
            o.argv = {"/usr/bin/touch", marker.string()};
            o.account = ProcessAccount{"root", 0, 0};
            try {
                (void)run_process(o, "", 2.0);
            } catch (const ProcessError& e) {
                what = e.what();
            }
        }
        [[maybe_unused]] const auto n = ::write(report[1], what.data(), what.size());
        ::_exit(0);
    }
    ::close(report[1]);
    char buf[256];
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    ::close(report[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "setgroups failed: Operation not permitted");
    EXPECT_FALSE(fs::exists(marker));
#endif
}

}  // namespace
}  // namespace nim
