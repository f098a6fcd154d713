// The swap jobs that replace the installed folder from outside the plugin host, the
// in-process swap, and running system tools.
#include "nim_deck_updates.hpp"

#include "nim_errors.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nim::deck {

// Positional arguments: installed folder, new folder, previous folder, build, work folder,
// seconds to wait. set -u and no -e: a failing command must not leave the loader stopped.
const char* const PLUGIN_SWAP_SCRIPT = R"SH(set -u
installed=$1; new=$2; previous=$3; build=$4; work=$5; wait_seconds=$6
service=plugin_loader.service

# Leftover copies: only processes of the recorded main process's user running its file.
leftovers() {
    local p
    for p in $(pgrep -x -U "$1" 'PluginLoader|Nimbrel'); do
        if [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$2" ]; then echo "$p"; fi
    done
}

stop_loader() {
    local pid uid exe n p
    pid=$(systemctl show -p MainPID --value "$service" 2>/dev/null)
    uid=; exe=
    case $pid in ''|0|*[!0-9]*) pid= ;; esac
    if [ -n "$pid" ]; then
        uid=$(stat -c %u "/proc/$pid" 2>/dev/null)
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null)
    fi
    systemctl stop "$service"
    if [ -n "$pid" ] && [ -n "$uid" ] && [ -n "$exe" ]; then
        for n in $(seq 1 20); do
            if [ -z "$(leftovers "$uid" "$exe")" ]; then break; fi
            sleep 0.5
        done
        for p in $(leftovers "$uid" "$exe"); do kill -KILL "$p" 2>/dev/null; done
    fi
    sleep 1
}

stop_loader
rm -rf -- "$previous"
rm -f -- "$work/started.txt"
swapped=0
if mv -T -- "$installed" "$previous"; then
    if mv -T -- "$new" "$installed"; then
        swapped=1
    else
        mv -T -- "$previous" "$installed"
    fi
fi
systemctl start "$service"
if [ "$swapped" != 1 ]; then exit 0; fi
for n in $(seq 1 "$wait_seconds"); do
    if [ -f "$work/started.txt" ] && [ "$(cat -- "$work/started.txt")" = "$build" ]; then exit 0; fi
    sleep 1
done
echo "Nimbrel build $build did not start within $wait_seconds s; putting the previous version back"
stop_loader
rm -rf -- "$work/failed"
if mv -T -- "$installed" "$work/failed"; then
    if mv -T -- "$previous" "$installed"; then
        printf '%s\n' "$build" > "$work/rolled_back.txt"
    else
        mv -T -- "$work/failed" "$installed"
    fi
fi
systemctl start "$service"
)SH";

// The same with the user's service manager; the last argument is the service.
const char* const STANDALONE_SWAP_SCRIPT = R"SH(set -u
installed=$1; new=$2; previous=$3; build=$4; work=$5; wait_seconds=$6; service=$7

refresh_unit() {
    if [ -f "$installed/install-standalone.sh" ]; then
        bash "$installed/install-standalone.sh" --write-unit || true
    fi
}

systemctl --user stop "$service"
rm -rf -- "$previous"
rm -f -- "$work/started.txt"
swapped=0
if mv -T -- "$installed" "$previous"; then
    if mv -T -- "$new" "$installed"; then
        swapped=1
    else
        mv -T -- "$previous" "$installed"
    fi
fi
refresh_unit
systemctl --user start "$service"
if [ "$swapped" != 1 ]; then exit 0; fi
for n in $(seq 1 "$wait_seconds"); do
    if [ -f "$work/started.txt" ] && [ "$(cat -- "$work/started.txt")" = "$build" ]; then exit 0; fi
    sleep 1
done
echo "Nimbrel build $build did not start within $wait_seconds s; putting the previous version back"
systemctl --user stop "$service"
rm -rf -- "$work/failed"
if mv -T -- "$installed" "$work/failed"; then
    if mv -T -- "$previous" "$installed"; then
        printf '%s\n' "$build" > "$work/rolled_back.txt"
    else
        mv -T -- "$work/failed" "$installed"
    fi
fi
refresh_unit
systemctl --user start "$service"
)SH";

std::vector<std::string> system_env() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "LD_LIBRARY_PATH" || name == "LD_PRELOAD" || name == "PYTHONPATH" || name == "PYTHONHOME" ||
            name == "PATH")
            continue;
        out.push_back(entry);
    }
    out.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/bin:/usr/sbin:/bin:/sbin");
    return out;
}

namespace {

std::string trimmed(std::string s) {
    const char* blanks = " \t\r\n\f\v";
    s.erase(0, s.find_first_not_of(blanks));
    const auto end = s.find_last_not_of(blanks);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

void start_job(const char* script, const fs::path& target, const fs::path& new_dir, const fs::path& previous,
               long long build, bool user, const SwapJobOptions& options) {
    const Clock& clock = options.clock ? *options.clock : system_clock();
    const long long second = static_cast<long long>(clock.wall());
    std::vector<std::string> argv{"systemd-run"};
    if (user) argv.push_back("--user");
    argv.insert(argv.end(), {"--quiet", "--collect", "--unit=nimbrel-update-" + std::to_string(second),
                             "--description=Nimbrel update", "--", "/bin/bash", "-c", script, "nimbrel-update",
                             target.string(), new_dir.string(), previous.string(), std::to_string(build),
                             previous.parent_path().string(), std::to_string(START_WAIT_SECONDS)});
    if (user) argv.push_back(STANDALONE_SERVICE);
    const ProcessRunner& run = options.runner ? options.runner : ProcessRunner(run_process);
    const ProcessResult r = run(argv, "", 30.0, system_env());
    if (r.exit_code != 0) {
        std::string why = trimmed(r.err);
        if (why.empty()) why = trimmed(r.out);
        throw NimError("systemd-run exited " + std::to_string(r.exit_code) + ": " + why.substr(0, 300));
    }
}

}  // namespace

void apply_outside_decky(const fs::path& target, const fs::path& new_dir, const fs::path& previous,
                         const SwapJobOptions& options) {
    const long long build = json_int(read_installed_build(new_dir), "build", 0);
    start_job(PLUGIN_SWAP_SCRIPT, target, new_dir, previous, build, false, options);
}

void apply_standalone(const fs::path& target, const fs::path& new_dir, const fs::path& previous,
                      const SwapJobOptions& options) {
    const long long build = json_int(read_installed_build(new_dir / "plugin"), "build", 0);
    start_job(STANDALONE_SWAP_SCRIPT, target, new_dir, previous, build, true, options);
}

void swap_folders(const fs::path& target, const fs::path& new_dir, const fs::path& previous) {
    std::error_code ec;
    fs::remove_all(previous, ec);
    fs::rename(target, previous);
    try {
        fs::rename(new_dir, target);
    } catch (...) {
        std::error_code back;
        fs::rename(previous, target, back);
        throw;
    }
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input, double timeout_seconds,
                          const std::vector<std::string>& env) {
    ProcessResult result;
    if (argv.empty()) return result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return result;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string path_value = "/usr/local/sbin:/usr/local/bin:/usr/bin:/usr/sbin:/bin:/sbin";
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
        if (e.rfind("PATH=", 0) == 0) path_value = e.substr(5);
    }
    envp.push_back(nullptr);
    // Find the program on the given PATH, not on this process's own.
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        std::size_t at = 0;
        while (at <= path_value.size()) {
            const std::size_t colon = std::min(path_value.find(':', at), path_value.size());
            const std::string candidate = path_value.substr(at, colon - at) + "/" + argv[0];
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = candidate;
                break;
            }
            at = colon + 1;
        }
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) ::close(fd);
        result.err = std::strerror(rc);
        return result;
    }
    std::size_t in_at = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    bool timed_out = false;
    while (out_fd >= 0 || err_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 &&
            errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w = ::write(in_fd, input.data() + in_at, input.size() - in_at);
                if (w > 0) in_at += static_cast<std::size_t>(w);
                if (w < 0 || in_at >= input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[4096];
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
            if (r > 0) {
                sink.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0) ::close(fd);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        result.exit_code = -1;
        result.err = "timed out";
    } else {
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

}  // namespace nim::deck
