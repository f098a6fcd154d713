#pragma once
// Small helpers shared by the test suites. They call no system directly: what differs
// between systems is in test_support_linux.cpp and test_support_win32.cpp.
#include "nim_socket.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Ends a test that needs what only this machine has (file modes, fork, signals, shell
// scripts), with the reason, when it runs on Windows.
#ifdef _WIN32
#define NIM_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define NIM_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif

namespace nim::test {

namespace fs = std::filesystem;

// The variable that names the user's home folder, and the system's line end, as text-mode
// files have it.
#ifdef _WIN32
inline constexpr const char* HOME_VARIABLE = "USERPROFILE";
inline constexpr const char* LINE_END = "\r\n";
#else
inline constexpr const char* HOME_VARIABLE = "HOME";
inline constexpr const char* LINE_END = "\n";
#endif

// The build folder (where the test programs are) and the source tree's tests/ folder, which
// the build names in a file beside them: the paths stay out of the compile flags, so the
// compiler cache serves every clone. Throws when the file is missing.
fs::path test_data();
fs::path build_dir();
// A program of ours beside the test programs (name.exe on Windows).
fs::path program_path(const std::string& name);

// A fresh folder under the build's test root (or the system's temp folder), removed
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Sets an environment variable for the object's life, then puts the old value back. Names
// and values are UTF-8; on Windows they reach the wide environment whole, and an empty
// value unsets the variable, as the C runtime has it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string* value);
    ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), &value) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// The next read of path fails once with an I/O error, as when a scanner holds the file;
// other reads go on. Undone when the object goes.
class FailReadOnce {
public:
    explicit FailReadOnce(fs::path path);
    ~FailReadOnce();
    FailReadOnce(const FailReadOnce&) = delete;
    FailReadOnce& operator=(const FailReadOnce&) = delete;
    bool used() const;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
int free_tcp_port();

// Two ends of one TCP connection on 127.0.0.1, both blocking, without Nagle's delay.
// Throws std::system_error.
std::pair<SocketHandle, SocketHandle> connected_pair();

// A folder link at link to target, as a player makes one to keep big files elsewhere: a
// symbolic link here, a junction on Windows. The reason when the system cannot make one.
std::optional<std::string> make_folder_link(const fs::path& link, const fs::path& target);

// Whether the process has ended (here: gone, or a zombie nobody reaped yet).
bool process_gone(long long pid);

// Closes a C runtime descriptor.
void close_descriptor(int fd);

// Closed connections waiting out their time (TIME_WAIT) with port as their local end.
int closed_waiting_on(int port);

// Writes to a peer that has gone fail instead of ending the process: OpenSSL writes to its
// socket by itself, past the socket layer's guard. Nothing to do on Windows.
void ignore_broken_pipes();

// Whether this process has root's rights, which file modes do not bind (false on Windows).
bool runs_as_root();

// The name of the account this process runs as.
std::string account_name();

// A program's text output as this system's text streams give it, with its line ends read
// as "\n" (a Windows program writes CR LF).
std::string text_lines(std::string out);

// The threads this process has now.
std::size_t thread_count();

// The processor time, in seconds, the first thread of this process whose name begins with
// name_prefix has used; -1 when there is none. This machine only: Windows keeps no thread
// names that could be read back, and it gives -1 there.
double thread_cpu_seconds(std::string_view name_prefix);

// Runs work in a copy of this process (fork), kills the copy after delay and reaps it: a
// process killed in the middle of something. This machine only: Windows has no fork, and
// it throws std::logic_error there.
void run_killed_after(const std::function<void()>& work, std::chrono::microseconds delay);

// The UDP port a process has bound on 127.0.0.1, found through its sockets in /proc; 0 when
// it has none. This machine only: it throws std::logic_error on Windows.
int loopback_udp_port(long long pid);

// The web engines (WebKitWebProcess) a process started, directly or through its children;
// a test stops them to play a machine too busy to draw the pages. This machine only: it
// throws std::logic_error on Windows.
std::vector<long long> web_engines_of(long long pid);

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder);

// Polls done every 10 ms until it holds or the time is up; the last answer counts. The default
// is generous because CI runs the sanitizer builds with every core busy.
inline bool eventually(const std::function<bool()>& done, double seconds = 20.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace nim::test
