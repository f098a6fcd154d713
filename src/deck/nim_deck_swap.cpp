// The swap jobs that replace the installed folder from outside the plugin host, the
// in-process swap, and running system tools.
#include "nim_deck_updates.hpp"

#include "nim_errors.hpp"

#include <algorithm>
#include <unistd.h>

namespace nim::deck {

namespace {
// The search path given to system tools, and the one run_system_tool() falls back on when the
// environment it gets has no PATH.
constexpr const char* SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/bin:/usr/sbin:/bin:/sbin";
}  // namespace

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
    local pid uid exe p
    pid=$(systemctl show -p MainPID --value "$service" 2>/dev/null)
    uid=; exe=
    case $pid in ''|0|*[!0-9]*) pid= ;; esac
    if [ -n "$pid" ]; then
        uid=$(stat -c %u "/proc/$pid" 2>/dev/null)
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null)
    fi
    systemctl stop "$service"
    if [ -n "$pid" ] && [ -n "$uid" ] && [ -n "$exe" ]; then
        # Ten seconds of the clock, not a count of tries: on a busy Deck each scan is slow.
        local until=$((SECONDS + 10))
        while [ "$SECONDS" -lt "$until" ]; do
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

// The environment for system tools: this process's own, minus the variables that would make a tool
// load libraries or Python modules meant for this process, and with a fixed PATH.
Environment system_env() {
    Environment env = current_environment();
    for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "PYTHONHOME", "PATH"}) env_unset(env, name);
    env_set(env, "PATH", SYSTEM_PATH);
    return env;
}

namespace {

// Removes blanks at both ends. For text of blanks only, the first erase runs to the end and
// empties it, and the npos case below then erases from 0 in an empty string.
std::string trimmed(std::string s) {
    const char* blanks = " \t\r\n\f\v";
    s.erase(0, s.find_first_not_of(blanks));
    const auto end = s.find_last_not_of(blanks);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// Hands the swap script to systemd as a unit of its own, because the script stops the service this
// code may be running in and has to outlive it. Returns once the job is started, not when the swap
// is done; its outcome shows in the files the script writes.
void start_job(const char* script, const fs::path& target, const fs::path& new_dir, const fs::path& previous,
               long long build, bool user, const SwapJobOptions& options) {
    const Clock& clock = options.clock ? *options.clock : system_clock();
    // Goes into the unit name, so jobs started in different seconds do not clash.
    const long long second = static_cast<long long>(clock.wall());
    std::vector<std::string> argv{"systemd-run"};
    if (user) argv.push_back("--user");
    // With bash -c the word after the script becomes $0, so the target is $1, new_dir $2, previous
    // $3 and the build $4. The work folder $5 is the parent of previous, which is where the script
    // looks for started.txt and writes rolled_back.txt.
    argv.insert(argv.end(), {"--quiet", "--collect", "--unit=nimbrel-update-" + std::to_string(second),
                             "--description=Nimbrel update", "--", "/bin/bash", "-c", script, "nimbrel-update",
                             target.string(), new_dir.string(), previous.string(), std::to_string(build),
                             previous.parent_path().string(), std::to_string(START_WAIT_SECONDS)});
    // Becomes $7, which only the standalone script reads.
    if (user) argv.push_back(STANDALONE_SERVICE);
    const ProcessRunner& run = options.runner ? options.runner : ProcessRunner(run_system_tool);
    ProcessOptions tool;
    tool.argv = std::move(argv);
    tool.env = system_env();
    ProcessResult r;
    try {
        // The 30 s cover the launch only: systemd-run returns when the unit has been started and
        // does not wait for the script.
        r = run(tool, "", 30.0);
    } catch (const ProcessError& e) {
        throw NimError(std::string("systemd-run could not start: ") + e.what());
    }
    if (r.timed_out) throw NimError("systemd-run did not finish within 30 s");
    if (r.exit_code != 0) {
        // The error output is the better reason; standard output is used when that is blank. At
        // most 300 bytes of it go into the message.
        std::string why = trimmed(r.err);
        if (why.empty()) why = trimmed(r.out);
        throw NimError("systemd-run exited " + std::to_string(r.exit_code) + ": " + why.substr(0, 300));
    }
}

}  // namespace

void apply_outside_decky(const fs::path& target, const fs::path& new_dir, const fs::path& previous,
                         const SwapJobOptions& options) {
    // The script compares this number with the content of started.txt, so it has to come from the
    // new folder. A build file without the number gives 0.
    const long long build = json_int(read_installed_build(new_dir), "build", 0);
    start_job(PLUGIN_SWAP_SCRIPT, target, new_dir, previous, build, false, options);
}

void apply_standalone(const fs::path& target, const fs::path& new_dir, const fs::path& previous,
                      const SwapJobOptions& options) {
    // Here the build information lies in the "plugin" folder inside new_dir, not at its top. The
    // job runs under the user's service manager.
    const long long build = json_int(read_installed_build(new_dir / "plugin"), "build", 0);
    start_job(STANDALONE_SWAP_SCRIPT, target, new_dir, previous, build, true, options);
}

void swap_folders(const fs::path& target, const fs::path& new_dir, const fs::path& previous) {
    std::error_code ec;
    // An error is ignored here; if an old folder with files is left behind, the rename below fails
    // and throws with nothing moved yet.
    fs::remove_all(previous, ec);
    // Both renames need the folders on one file system, since a rename does not copy between two.
    fs::rename(target, previous);
    try {
        fs::rename(new_dir, target);
    } catch (...) {
        std::error_code back;
        // Puts the old folder back. A second failure goes into its own error code, so the caller
        // sees the exception that started it.
        fs::rename(previous, target, back);
        throw;
    }
}

ProcessResult run_system_tool(const ProcessOptions& options, std::string_view input, double timeout_seconds) {
    // A name with a slash is already a path and is run as given; an empty command is left to
    // run_process() to deal with.
    if (options.argv.empty() || options.argv[0].find('/') != std::string::npos)
        return run_process(options, input, timeout_seconds);
    // Found on the child's PATH, not on this process's own.
    std::string path_value = SYSTEM_PATH;
    // The last PATH entry wins if the environment holds more than one.
    if (options.env)
        for (const auto& [name, value] : *options.env)
            if (name == "PATH") path_value = value;
    std::size_t at = 0;
    while (at <= path_value.size()) {
        // Without another colon the entry runs to the end of the text. For "/usr/bin:/bin" the
        // first colon is at 8, giving "/usr/bin" and at = 9; the second turn gives "/bin" and at =
        // 14, which is past the size of 13 and ends the loop.
        const std::size_t colon = std::min(path_value.find(':', at), path_value.size());
        const std::string dir = path_value.substr(at, colon - at);
        at = colon + 1;
        // Empty and relative entries are skipped, so a tool is never taken from the current
        // folder.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir + "/" + options.argv[0];
        if (::access(candidate.c_str(), X_OK) == 0) {
            // The caller's options stay untouched; the copy carries the full path, so no second
            // search on PATH is needed.
            ProcessOptions found = options;
            found.argv[0] = candidate;
            return run_process(found, input, timeout_seconds);
        }
    }
    // start_job() catches this and reports that systemd-run could not start.
    throw ProcessError("not found on PATH: '" + options.argv[0] + "'");
}

}  // namespace nim::deck
