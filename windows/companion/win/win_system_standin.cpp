// This machine's stand-in for the Windows calls. Process calls are real (through /proc
// and fork/exec); Start with Windows is an XDG autostart entry; the task scheduler and
// the firewall answer their "absent" paths (a task query that ran and found none).
#include "win_system.hpp"

#include "pc_uninstall.hpp"
#include "win_admin.hpp"
#include "win_startup.hpp"

#include "nim_utf8.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nim {
namespace {

// Answers the start-up calls with Linux means: /proc identifies and lists processes, a double fork
// and exec starts a copy, and shared modules handle the login entry and model removal. Task and
// firewall calls return fixed "absent" answers. Two processes count as the same program when
// device and inode of their executables match, so the path they were started by does not matter.
// The class holds no state; each call asks the system afresh.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
};

// stat follows the exe link to the program file itself, while the owner comes from the process's
// own /proc directory, since the file's owner says nothing about who runs it. None when the
// process has ended or its link may not be read.
std::optional<FileId> exe_identity(const std::string& proc_entry) {
    struct stat st {};
    if (::stat(("/proc/" + proc_entry + "/exe").c_str(), &st) != 0) return std::nullopt;
    struct stat owner {};
    if (::stat(("/proc/" + proc_entry).c_str(), &owner) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, owner.st_uid};
}

int parent_of(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, n);
    // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the one
    // that closes it. In "812 (nim) S 640" it stands at 8, and 8 + 4 is where 640 begins.
    const auto close = s.rfind(')');
    if (close == std::string::npos || close + 4 > s.size()) return -1;
    // "pid (comm) S ppid ..."
    return std::atoi(s.c_str() + close + 4);
}

class StandinSystem final : public WinSystem {
public:
    bool supported() const override { return true; }

    bool packaged() const override {
#ifdef NIM_PACKAGED
        return true;
#else
        return false;
#endif
    }

    fs::path executable_path() const override {
        std::error_code ec;
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : p;
    }

    void follow_each_screens_scaling() override {}

    bool start_copy(const fs::path& exe, const std::vector<std::string>& args) override {
        std::vector<std::string> argv_s{exe.string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers lead into argv_s, which must be complete by now and stay unchanged until
        // execv: growing it could move the strings.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string folder = exe.parent_path().string();
        int pipefd[2];
        // The pipe tells the parent how execv went: close-on-exec shuts the write end when it
        // succeeds, and errno is written into it when it fails.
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
            // Descriptors opened without close-on-exec would otherwise leak into the copy; the
            // pipe's write end stays open to carry an execv error.
            for (int fd = 3; fd < maxfd && fd < 65536; ++fd)
                if (fd != pipefd[1]) ::close(fd);
            ::setenv(FRESH_START_MARK, "1", 1);
            // A signal mask survives execv, so signals blocked in the calling thread would stay
            // blocked in the copy.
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
        // Reaps the middle process, which exits right after its fork, so no zombie is left; a
        // signal that interrupts the wait only repeats it.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        int err = 0;
        // Blocks until every write end is closed, which is why the parent closes its own first. 0
        // bytes means nothing was reported, sizeof(int) bytes mean execv failed.
        const ssize_t n = ::read(pipefd[0], &err, sizeof err);
        ::close(pipefd[0]);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n <= 0;
    }

    std::vector<int> other_copies_of_this_exe() override {
        if (!packaged()) return {};
        return copies_of_self();
    }

    // kill treats 0 as the caller's process group and negative numbers as groups or everything
    // reachable, so only positive pids pass. SIGKILL leaves the process no chance to save or clean
    // up.
    bool end_process(int pid) override { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

    void keep_installed_version(const fs::path& exe, const std::string& version) override {
        nim::keep_installed_version(exe, version);
    }

    bool start_with_windows_enabled() override { return nim::start_with_windows_enabled(); }

    void set_start_with_windows(bool enabled, bool hidden) override {
        nim::set_start_with_windows(executable_path(), enabled, hidden);
    }

    bool this_process_elevated() override { return nim::this_process_elevated(); }
    ToolResult create_task(const fs::path&) override { return {false, "there is no task scheduler on this system"}; }
    // With no scheduler there is no task to remove, so the wanted end state already holds.
    bool delete_task() override { return true; }
    std::optional<fs::path> task_command() override { return std::nullopt; }
    bool run_task() override { return false; }
    ToolResult allow_deck_link(const fs::path&) override { return {false, "there is no Windows firewall on this system"}; }

    int remove_speech_models(const std::optional<fs::path>& result_file) override {
        return nim::remove_speech_models(result_file);
    }

    // Processes of this user whose executable is this very file, less this process,
    // its parent and its children.
    static std::vector<int> copies_of_self() {
        std::vector<int> out;
        const auto self = exe_identity("self");
        if (!self) return out;
        const int me = ::getpid(), parent = ::getppid();
        DIR* d = ::opendir("/proc");
        if (!d) return out;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Only the all-digit entries of /proc are processes; others, such as "self" or
            // "meminfo", are passed over.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const int pid = std::atoi(name.c_str());
            if (pid == me || pid == parent) continue;
            const auto id = exe_identity(name);
            // A process that ended since the listing has no identity and is skipped like a foreign
            // one.
            if (!id || id->dev != self->dev || id->ino != self->ino || id->uid != ::geteuid()) continue;
            // Asked last, so the stat file is read only for processes that already match. A failed
            // read gives -1, which is no pid, and the process stays in the list.
            if (parent_of(pid) == me) continue;
            out.push_back(pid);
        }
        ::closedir(d);
        return out;
    }
};

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code ec;
    // Purely textual after the working folder is put before a relative path: "/opt/x/../nim/app"
    // equals "/opt/nim/app", but symbolic links are not followed.
    const fs::path x = fs::absolute(a, ec).lexically_normal();
    const fs::path y = fs::absolute(b, ec).lexically_normal();
#ifdef _WIN32
    return ascii_lower(x.string()) == ascii_lower(y.string());
#else
    return x == y;
#endif
}

std::unique_ptr<WinSystem> make_win_system() { return std::make_unique<StandinSystem>(); }

}  // namespace nim
