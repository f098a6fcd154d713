// This machine's bodies of the shared test helpers.
#include "test_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>

namespace nim::test {

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

fs::path program_path(const std::string& name) { return build_dir() / name; }

ScopedEnv::ScopedEnv(std::string name, const std::string* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

bool runs_as_root() { return ::geteuid() == 0; }

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

void run_killed_after(const std::function<void()>& work, std::chrono::microseconds delay) {
    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::system_category(), "fork");
    if (child == 0) {
        try {
            work();
        } catch (...) {
        }
        ::_exit(0);
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace nim::test
