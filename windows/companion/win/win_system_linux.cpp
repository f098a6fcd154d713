// This machine's body of the Windows calls. Process calls are real (through /proc
// and fork/exec); Start with Windows is an XDG autostart entry; the task scheduler and
// the firewall answer their "absent" paths (a task query that ran and found none).
#include "win_system.hpp"

#include "nim_paths.hpp"
#include "win_admin.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nim {
namespace {

class StandinSystem final : public CommonWinSystem {
public:
    fs::path executable_path() const override { return program_file(); }

    void follow_each_screens_scaling() override {}

    bool start_copy(const fs::path& exe, const std::vector<std::string>& args) override {
        std::vector<std::string> argv_s{exe.string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string folder = exe.parent_path().string();
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
        const pid_t child = ::fork();
        if (child < 0) {
            ::close(pipefd[0]);
            ::close(pipefd[1]);
            return false;
        }
        if (child == 0) {
            // The middle process starts a new session and forks once more, so the copy
            // is nobody's child and outlives this process.
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
            const int maxfd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
            for (int fd = 3; fd < maxfd && fd < 65536; ++fd)
                if (fd != pipefd[1]) ::close(fd);
            ::setenv(FRESH_START_MARK, "1", 1);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(argv_s[0].c_str(), argv.data());
            const int err = errno;
            (void)!::write(pipefd[1], &err, sizeof err);
            ::_exit(127);
        }
        ::close(pipefd[1]);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        int err = 0;
        const ssize_t n = ::read(pipefd[0], &err, sizeof err);
        ::close(pipefd[0]);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n <= 0;
    }

    bool this_process_elevated() override { return nim::this_process_elevated(); }
    ToolResult create_task(const fs::path&) override { return {false, "there is no task scheduler on this system"}; }
    bool delete_task() override { return true; }
    std::optional<fs::path> task_command() override { return std::nullopt; }
    bool run_task() override { return false; }
    ToolResult allow_deck_link(const fs::path&) override { return {false, "there is no Windows firewall on this system"}; }
    ToolResult remove_deck_link_rule() override { return {false, "there is no Windows firewall on this system"}; }
    bool deck_link_rule_present() override { return false; }
};

}  // namespace

std::unique_ptr<WinSystem> make_win_system(WinSeams) { return std::make_unique<StandinSystem>(); }

}  // namespace nim
