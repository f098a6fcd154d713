// This machine's bodies of the shared test helpers.
#include "test_support.hpp"

#include "nim_files.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <vector>
#include <system_error>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nim::test {

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

fs::path program_path(const std::string& name) { return build_dir() / name; }

// Copying the old value matters because the pointer from getenv may no longer hold once the
// variable is set again. had_ tells a variable that was unset from one that was set to an empty
// text.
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

std::optional<std::string> make_folder_link(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    if (ec) return "could not make a symbolic link: " + ec.message();
    return std::nullopt;
}

// Signal 0 delivers nothing and just tests whether the process exists. A process that ended but
// was not yet waited for still passes that test, so its state letter is read too: Z counts as
// gone.
bool process_gone(long long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    // a stream's buffer iterator throws when the process ends during the read
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The name in parentheses may itself hold spaces or parentheses, so the last one marks its
    // end. In "42 (sh) Z 1" it is at index 6 and the state at index 8.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

void close_descriptor(int fd) { ::close(fd); }

int closed_waiting_on(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 06 is TIME_WAIT. Addresses are written as hex address, colon, hex port:
        // "0100007F:1F90" gives port 8080.
        if (state == "06" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) ++n;
    }
    return n;
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

bool runs_as_root() { return ::geteuid() == 0; }

std::string account_name() {
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with found left null, so both are checked. The name points
    // into buf and must be copied out before buf goes.
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return {};
    return found->pw_name;
}

std::string text_lines(std::string out) { return out; }

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

double thread_cpu_seconds(std::string_view name_prefix) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm_file(task.path() / "comm");
        std::string comm;
        std::getline(comm_file, comm);
        // A prefix is enough to match, which suits Linux cutting thread names to 15 characters.
        // The first thread that fits decides the result.
        if (comm.rfind(name_prefix, 0) != 0) continue;
        const std::string stat = read_file(task.path() / "stat").value_or("");
        if (stat.rfind(')') == std::string::npos) continue;  // the thread ended meanwhile
        // Fields after the name in parentheses: state is the 3rd, utime the 14th, stime the 15th.
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        // With the id and name cut off, field N sits at index N - 3: utime at 11 and stime at 12,
        // hence at least 13 entries.
        std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
        if (f.size() < 13) return -1;
        return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return -1;
}

// The child works on a copy of this process's memory, so just outside effects such as written
// files remain to be looked at. It has the calling thread alone; work must not wait for another
// thread or a lock one holds.
void run_killed_after(const std::function<void()>& work, std::chrono::microseconds delay) {
    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::system_category(), "fork");
    if (child == 0) {
        // An exception must not unwind into the child's copy of the test runner. _exit then skips
        // the exit handlers and the flushing of buffers copied from the parent.
        try {
            work();
        } catch (...) {
        }
        ::_exit(0);
    }
    // If the work ends sooner, the child stays a zombie until waitpid, so its id cannot pass to
    // another process before the kill.
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

std::vector<long long> web_engines_of(long long pid) {
    std::map<long long, long long> parent;
    std::map<long long, std::string> name;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.empty() || entry.size() > 12 || entry.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(it->path() / "stat").value_or("");  // "" for one that ended
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        const long long id = std::stoll(entry);
        name[id] = stat.substr(open + 1, close - open - 1);
        // Skips ") S ", four characters from the last parenthesis, to reach the parent's id; atoll
        // stops at the blank after it.
        parent[id] = std::atoll(stat.c_str() + close + 4);
    }
    std::vector<long long> out;
    for (const auto& [id, comm] : name) {
        // The name is complete as the kernel gives it, cut to 15 characters.
        if (!comm.starts_with("WebKitWebProces")) continue;
        long long up = parent[id];
        // A parent that is not in the map reads as 0 and ends the walk. The hop limit ends it even
        // if ids reused during the scan form a loop.
        for (int hops = 0; up > 1 && up != pid && hops < 8; ++hops) up = parent[up];
        if (up == pid) out.push_back(id);
    }
    return out;
}

int loopback_udp_port(long long pid) {
    std::set<std::string> inodes;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // In "socket:[12345]", 14 characters long, the number starts at 8 and is 14 - 9 = 5 long.
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::istringstream table(read_file("/proc/net/udp").value_or(""));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local.starts_with("0100007F:") && inodes.count(inode)) return std::stoi(local.substr(9), nullptr, 16);
    }
    return 0;
}

}  // namespace nim::test
