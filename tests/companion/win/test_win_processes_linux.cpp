// Copies of an executable through /proc: this test binary started again in a waiting mode,
// as a child and as a detached process, beside another program carrying its name.
#include "win_processes.hpp"

#include "nim_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace nim {
namespace {

namespace fs = std::filesystem;

constexpr const char* WAIT_MARK = "NIM_TEST_COPY_WAITS";

// A copy started with the mark waits for its input to close and runs no test.
[[maybe_unused]] const bool waiting_copy = [] {
    if (!std::getenv(WAIT_MARK)) return false;
    char c;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) std::_Exit(0);
    }
}();

bool contains(const std::vector<int>& pids, int pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

std::unique_ptr<ChildProcess> start(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    Environment env = current_environment();
    env_set(env, WAIT_MARK, "1");
    o.env = env;
    return std::make_unique<ChildProcess>(o);
}

TEST(WinProcessesStandin, CopiesOfThisExeAreListed) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    test::TempDir dir;
    // Another file under this binary's name: a copy of sleep.
    const fs::path stranger_exe = dir.path() / self.filename();
    fs::copy_file("/bin/sleep", stranger_exe);

    const auto child = start({self.string()});
    const auto stranger = start({stranger_exe.string(), "30"});
    // The shell leaves a copy behind that is nobody's child of ours, reading the pipe it was given.
    const auto shell = start({"/bin/bash", "-c", "\"$0\" <&0 & echo $!", self.string()});
    const auto detached_line = shell->read_line(10.0);
    ASSERT_TRUE(detached_line);
    const int detached = std::stoi(*detached_line);

    ASSERT_TRUE(test::eventually([&] { return contains(copies_of_file(self, false), child->pid()); }));
    const auto with_family = copies_of_file(self, false);
    EXPECT_FALSE(contains(with_family, ::getpid()));
    EXPECT_FALSE(contains(with_family, stranger->pid()));
    ASSERT_TRUE(test::eventually([&] { return contains(other_copies_of_this_exe(), detached); }));
    const auto others = other_copies_of_this_exe();
    EXPECT_FALSE(contains(others, child->pid()));  // a child of this process is its family
    EXPECT_FALSE(contains(others, ::getpid()));
    EXPECT_FALSE(contains(others, stranger->pid()));

    EXPECT_TRUE(end_process(detached));
    EXPECT_TRUE(test::eventually([&] { return !contains(other_copies_of_this_exe(), detached); }));
    EXPECT_FALSE(end_process(0));
}

}  // namespace
}  // namespace nim
