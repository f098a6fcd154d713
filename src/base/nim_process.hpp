#pragma once
// The one way this system runs another program: an argument list (the first is the
// program's full path, never looked up in PATH), an environment, optionally another
// account's rights, text on standard input and a time limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nim {

// The program could not be started (or the account could not be taken on).
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An account the child runs as: only its group, then its group id, then its user id.
struct ProcessAccount {
    std::string name;
    unsigned uid = 0;
    unsigned gid = 0;
};
// Throws ProcessError with the reason when the account does not exist.
ProcessAccount lookup_account(const std::string& name);

// Ordered name=value pairs.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment current_environment();
void env_set(Environment& env, const std::string& name, const std::string& value);
void env_unset(Environment& env, const std::string& name);

struct ProcessOptions {
    std::vector<std::string> argv;
    std::optional<Environment> env;          // none: this process's own
    std::optional<ProcessAccount> account;   // none: this process's own rights
    // A process group of its own, ended whole by kill() and the time limit, so what it
    // started goes with it (on Windows a job object does this always).
    bool own_group = false;
    // The child writes UTF-8 (a program of ours), not the system's code page: what run_process
    // reads on Windows. The same either way here.
    bool utf8_output = false;
};

struct ProcessResult {
    int exit_code = -1;  // a signal's end is minus its number
    std::string out;     // decoded as UTF-8, invalid sequences replaced
    std::string err;
    bool timed_out = false;  // the child was killed at the time limit and reaped
};

// Runs to the end or to the time limit. Throws ProcessError when the child can't start.
// On Windows the child gets no window and no handle of ours but its pipes; its output is
// read as text in the system's default code page (UTF-8 with utf8_output), and at the time
// limit it is ended with every process it started.
ProcessResult run_process(const ProcessOptions& options, std::string_view input, double timeout_seconds);

// One Windows command line from an argument list, by the Microsoft C runtime's rules (what
// a program's argv and CommandLineToArgvW undo): one space between arguments; an empty
// one, or one holding a blank or tab, in double quotes; a quote inside escaped with a
// backslash; backslashes doubled where they stand before a quote, the closing one included.
std::string windows_command_line(const std::vector<std::string>& args);

// A running child with its three standard streams on pipes, for a conversation with it.
// Standard output and error are read together whenever the child is waited on, so neither
// can fill and stall it. Destroying a running child kills and reaps it.
class ChildProcess {
public:
    explicit ChildProcess(const ProcessOptions& options);  // throws ProcessError
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all of it within the time limit; false when the pipe broke or the time ran out.
    bool write_input(std::string_view data, double timeout_seconds);
    void close_input();
    // The next whole line of standard output (without its line end), waiting up to the time
    // limit; none at the time limit or once the output ended.
    std::optional<std::string> read_line(double timeout_seconds);
    // The exit code once the child ended within the time limit, else none.
    std::optional<int> wait(double timeout_seconds);
    bool running();
    void terminate();  // asks it to stop
    void kill();       // and kills it
    // What is left of each output, as lines (at most max_lines; the rest is dropped).
    std::vector<std::string> take_out_lines(std::size_t max_lines = SIZE_MAX);
    std::vector<std::string> take_err_lines(std::size_t max_lines = SIZE_MAX);
    std::string take_out();  // all of it, decoded
    std::string take_err();
    int pid() const { return pid_; }

private:
    void pump(double timeout_seconds);  // reads what both outputs offer
    bool reap(bool block);

    int pid_ = -1;
    bool own_group_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    std::optional<int> status_;
};

// This process's id.
long long this_process_id();

// The system's one-minute load average; nullopt where it has none (Windows keeps none).
std::optional<double> load_average_1m();

}  // namespace nim
