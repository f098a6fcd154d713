// This machine's copies of a file and ending one, through /proc and signals. The snapshot
// walk and a process's details are the Win32 body's alone.
#include "win_processes.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace nim {
namespace {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<uid_t> owner_of(const std::string& proc_entry) {
    struct stat st {};
    if (::stat(("/proc/" + proc_entry).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

int parent_of(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, n);
    const auto close = s.rfind(')');
    if (close == std::string::npos || close + 4 > s.size()) return -1;
    // "pid (comm) S ppid ..."
    return std::atoi(s.c_str() + close + 4);
}

}  // namespace

std::vector<int> copies_of_file(const std::filesystem::path& exe, bool leave_out_family) {
    std::vector<int> out;
    const auto target = file_id(exe.string());
    if (!target) return out;
    const int me = ::getpid(), parent = ::getppid();
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::atoi(name.c_str());
        if (pid == me || (leave_out_family && pid == parent)) continue;
        // One that ends during the walk has no exe left to read and drops out here.
        const auto id = file_id("/proc/" + name + "/exe");
        if (!id || id->dev != target->dev || id->ino != target->ino || owner_of(name) != ::geteuid()) continue;
        if (leave_out_family && parent_of(pid) == me) continue;
        out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

std::vector<int> other_copies_of_this_exe() { return copies_of_file("/proc/self/exe"); }

bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.native() == b.native();
}

bool end_process(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

}  // namespace nim
