#pragma once
// The companion executable forked off as this machine starts a program, with CompanionRun's
// variables (its own settings folder, control port and update address) and any others on
// top; standard output and error go to a file, unless a run starts without them.
#include "entry_rig.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace nim::test {

struct GivenStreams {
    bool out = true;
    bool err = true;
};

class ForkedCompanion : public CompanionRun {
public:
    using CompanionRun::CompanionRun;

    pid_t spawn(const std::vector<std::string>& args, const fs::path& out, GivenStreams given = {},
                const std::vector<std::pair<std::string, std::string>>& more = {}) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (!given.out) ::close(1);
            if (!given.err) ::close(2);
            for (const auto& [name, value] : variables()) ::setenv(name.c_str(), value.c_str(), 1);
            for (const auto& [name, value] : more) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<std::string> all{program().string()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // The exit code, -2 for a signal's end, or -1 when the process still runs after seconds.
    static int wait_exit(pid_t pid, double seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            ::usleep(10000);
        }
        return -1;
    }
};

}  // namespace nim::test
