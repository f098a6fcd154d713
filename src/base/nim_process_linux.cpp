/*
 * Starts a program with fork and exec, talks to it over its three standard streams and collects
 * its exit status. The constructor returns only once exec has succeeded and throws otherwise.
 * After that, pump is the one place that reads output, moving it from the pipes into two buffers;
 * writing, line reading and waiting all call it, so the child is not stalled by a full pipe. reap
 * stores the exit status once, and signals go out only while none is stored. run_process chains
 * these steps under one deadline.
 */
#include "nim_process.hpp"
#include "nim_utf8.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace nim {
namespace {

// Past this much, a flooding child's output is read and thrown away.
constexpr std::size_t OUTPUT_KEPT_BYTES = 4u << 20;

// Steady clock: setting the system time must not stretch or cut a deadline.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int poll_ms(double seconds) {
    if (seconds <= 0) return 0;
    // Rounds up, so a short wait does not become 0 and make the loops spin: 0.0004 s gives 0.4 +
    // 0.999, cut to 1 ms, while 0.05 s stays 50 ms.
    return static_cast<int>(seconds * 1000.0 + 0.999);
}

// The -1 left behind marks the stream as closed everywhere in the class and makes a second call
// harmless.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// What the child reports over its error pipe when a step before exec fails.
struct ChildFailure {
    // Index into STEP_NAMES, so the numbers passed to fail() in the child must keep that array's
    // order.
    int step;
    int error;
};
const char* const STEP_NAMES[] = {"setting up standard streams", "setgroups", "setgid", "setuid", "exec"};

// Empties the buffer whatever max_lines is. Text after the last newline counts as a line, but a
// final newline adds no empty one: "a\nb" gives "a" and "b", "a\n" gives only "a".
std::vector<std::string> split_lines(std::string& buf, std::size_t max_lines) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < buf.size() && lines.size() < max_lines) {
        std::size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) nl = buf.size();
        lines.push_back(sanitize_utf8(std::string_view(buf).substr(start, nl - start)));
        start = nl + 1;
    }
    buf.clear();
    return lines;
}

}  // namespace

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        // Splits at the first '=', so "A=b=c" becomes "A" and "b=c".
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

ProcessAccount lookup_account(const std::string& name) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // getpwnam_r returns the error number itself; 0 with a null found means there is no such
    // account.
    if (rc != 0) throw ProcessError(std::strerror(rc));
    if (!found) throw ProcessError("getpwnam(): name not found: '" + name + "'");
    return ProcessAccount{name, static_cast<unsigned>(pw.pw_uid), static_cast<unsigned>(pw.pw_gid)};
}

ChildProcess::ChildProcess(const ProcessOptions& options) {
    if (options.argv.empty()) throw ProcessError("no program given");
    // Everything the child needs is made before the fork: after it only plain system
    // calls are safe in a process that has threads.
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_entries;
    for (const auto& [k, v] : options.env ? *options.env : current_environment()) env_entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only when env_entries is complete: a growing vector moves its strings and
    // would leave earlier pointers dangling.
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Standard input is a socket pair so a write to a child that closed it fails with
    // EPIPE instead of raising SIGPIPE in the service.
    int in_pair[2], out_pipe[2], err_pipe[2], fail_pipe[2];
    // End 0 becomes the child's standard input, end 1 stays here. Close-on-exec keeps these
    // descriptors out of a program another thread starts meanwhile.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
        throw ProcessError(std::string("socketpair failed: ") + std::strerror(errno));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(fail_pipe, O_CLOEXEC) != 0) {
        // Saved first, as the closes below may change errno.
        const int e = errno;
        ::close(in_pair[0]);
        ::close(in_pair[1]);
        throw ProcessError(std::string("pipe failed: ") + std::strerror(e));
    }
    ::shutdown(in_pair[0], SHUT_WR);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Runs in the child: reports the step and errno to the parent, then leaves by _exit, which
        // skips the exit handlers and stdio buffers copied from the parent.
        auto fail = [&](int step) {
            const ChildFailure f{step, errno};
            [[maybe_unused]] const ssize_t n = ::write(fail_pipe[1], &f, sizeof f);
            ::_exit(127);
        };
        if (options.own_group) ::setpgid(0, 0);
        // The copies made by dup2 do not carry close-on-exec, so they last through exec while the
        // originals close.
        if (::dup2(in_pair[0], 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) fail(0);
        if (options.account) {
            // Each step is checked: a child that kept any of the service's rights must
            // never reach exec.
            const gid_t gid = options.account->gid;
            // Groups go first and the user id last: once setuid has given up root, the process may
            // no longer change its groups.
            if (::setgroups(1, &gid) != 0) fail(1);
            if (::setgid(gid) != 0) fail(2);
            if (::setuid(options.account->uid) != 0) fail(3);
            if (::getuid() != options.account->uid || ::geteuid() != options.account->uid) {
                // The id checks set no errno, and fail() reports whatever it holds.
                errno = EPERM;
                fail(3);
            }
        }
        // A blocked signal mask and ignored signals survive exec, so both are reset or the program
        // would inherit this process's choices.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails, since success does not return.
        fail(4);
    }
    const int fork_errno = errno;
    ::close(in_pair[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(fail_pipe[1]);
    if (pid < 0) {
        ::close(in_pair[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(fail_pipe[0]);
        throw ProcessError(std::string("fork failed: ") + std::strerror(fork_errno));
    }
    pid_ = pid;
    own_group_ = options.own_group;
    if (own_group_) ::setpgid(pid, pid);  // as the child does: whichever runs first
    in_ = in_pair[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    ChildFailure failure{};
    ssize_t n;
    // Waits for the child's verdict. A successful exec closes the last write end, giving 0 bytes;
    // a failure gives a whole ChildFailure. This works only because the parent closed its own
    // write end above, or the read would not end.
    do n = ::read(fail_pipe[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    ::close(fail_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        // The child is already exiting, so the blocking wait is short. Cleanup happens here
        // because a constructor that throws gets no destructor call.
        reap(true);
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        pid_ = -1;
        const int step = failure.step >= 0 && failure.step <= 4 ? failure.step : 4;
        std::string what = std::string(STEP_NAMES[step]) + " failed: " + std::strerror(failure.error);
        if (step == 4) what += ": '" + options.argv[0] + "'";
        throw ProcessError(what);
    }
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
        reap(true);
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// True once the exit status is stored. Until then the kernel keeps the process id reserved, so
// callers check this before signalling and can't hit an unrelated process that got the same
// number.
bool ChildProcess::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    // Exit code 3 is stored as 3, an end by SIGKILL as -9.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    return true;
}

// Does one poll and at most one read per stream, returning as soon as something arrives; callers
// loop against their own deadline.
void ChildProcess::pump(double timeout_seconds) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) {
        // With both outputs closed there is nothing to poll; sleeping keeps wait's loop from
        // spinning.
        if (timeout_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(timeout_seconds));
        return;
    }
    if (::poll(fds, static_cast<nfds_t>(n), poll_ms(timeout_seconds)) <= 0) return;
    char chunk[65536];
    for (int i = 0; i < n; ++i) {
        // A hangup is read too: data may remain, and only a read of 0 bytes shows the end.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int& fd = fds[i].fd == out_ ? out_ : err_;
        std::string& buf = fds[i].fd == out_ ? out_buf_ : err_buf_;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            // Bytes past the limit are still taken from the pipe, so the child keeps running.
            if (buf.size() < OUTPUT_KEPT_BYTES)
                buf.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(got), OUTPUT_KEPT_BYTES - buf.size()));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            close_fd(fd);
        }
    }
}

bool ChildProcess::write_input(std::string_view data, double timeout_seconds) {
    const double deadline = now() + timeout_seconds;
    while (!data.empty()) {
        if (in_ < 0) return false;
        const ssize_t n = ::send(in_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Only a full buffer is worth waiting for; other errors, such as EPIPE from a child that
        // closed its input, end the write.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const double left = deadline - now();
        if (left <= 0) return false;
        // While the child's input is full, keep its outputs flowing so it can go on.
        pollfd fds[3] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
        ::poll(fds, 3, poll_ms(std::min(left, 0.05)));
        // A closed output is -1 here, which poll skips with revents 0.
        if ((fds[1].revents | fds[2].revents) != 0) pump(0);
    }
    return true;
}

void ChildProcess::close_input() { close_fd(in_); }

std::optional<std::string> ChildProcess::read_line(double timeout_seconds) {
    const double deadline = now() + timeout_seconds;
    while (true) {
        // The buffer is searched before the time is checked, so a line already read is returned
        // even with a limit of 0. An unfinished last line stays in the buffer for take_out.
        const std::size_t nl = out_buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = sanitize_utf8(std::string_view(out_buf_).substr(0, nl));
            out_buf_.erase(0, nl + 1);
            return line;
        }
        const double left = deadline - now();
        if (out_ < 0 || left <= 0) return std::nullopt;
        pump(left);
    }
}

std::optional<int> ChildProcess::wait(double timeout_seconds) {
    const double deadline = now() + timeout_seconds;
    while (!reap(false)) {
        const double left = deadline - now();
        if (left <= 0) return std::nullopt;
        // Poll does not report the child's exit, so it is checked again at least about every 10
        // ms, with output drained in between.
        pump(std::min(left, 0.01));
    }
    // The child is gone; what it left in the pipes is still there to read (bounded: a
    // program it started in the background may hold them open).
    const double drain_end = now() + 0.5;
    while ((out_ >= 0 || err_ >= 0) && now() < drain_end) pump(0.05);
    // Only the pipes close; the buffers stay for the take calls, and a later wait returns the same
    // status.
    close_fd(out_);
    close_fd(err_);
    return status_;
}

bool ChildProcess::running() { return !reap(false) && pid_ > 0; }

void ChildProcess::terminate() {
    if (pid_ > 0 && !reap(false)) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (pid_ > 0 && !reap(false)) ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

std::vector<std::string> ChildProcess::take_out_lines(std::size_t max_lines) { return split_lines(out_buf_, max_lines); }
// The exchange empties the buffer, so a second call returns only what was read since.
std::string ChildProcess::take_out() { return sanitize_utf8(std::exchange(out_buf_, {})); }
std::string ChildProcess::take_err() { return sanitize_utf8(std::exchange(err_buf_, {})); }
std::vector<std::string> ChildProcess::take_err_lines(std::size_t max_lines) { return split_lines(err_buf_, max_lines); }

ProcessResult run_process(const ProcessOptions& options, std::string_view input, double timeout_seconds) {
    // Taken before the start, so starting, writing and waiting share one time limit.
    const double deadline = now() + timeout_seconds;
    ChildProcess child(options);
    ProcessResult result;
    // The result is ignored on purpose: a program may end properly without reading all its input.
    child.write_input(input, std::max(0.0, deadline - now()));
    // Gives the child end of file; one that reads to the end would otherwise run until the time
    // limit.
    child.close_input();
    std::optional<int> code = child.wait(std::max(0.0, deadline - now()));
    if (!code) {
        child.kill();
        // A fresh allowance to reap the killed child and collect the output it had already
        // written.
        code = child.wait(5.0);
        result.timed_out = true;
    }
    // If even that wait runs out, the result still reads as a kill, -9.
    result.exit_code = code.value_or(-SIGKILL);
    result.out = child.take_out();
    result.err = child.take_err();
    return result;
}

long long this_process_id() { return ::getpid(); }

std::optional<double> load_average_1m() {
    double load[1];
    // getloadavg returns how many samples it filled in, or -1 when it has none.
    if (::getloadavg(load, 1) != 1) return std::nullopt;
    return load[0];
}

}  // namespace nim
