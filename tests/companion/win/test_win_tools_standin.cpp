#include "win_tools.hpp"

#include "nim_files.hpp"
#include "nim_process.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <sys/stat.h>

namespace nim {
namespace {

// What the Microsoft C runtime makes of a command line (after the program's name): the
// rules as its documentation gives them, written apart from the code under test.
std::vector<std::string> crt_parse(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes is a quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(ToolRunner, CommandLineQuotingFollowsTheRuntimesRules) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"C:\\Program Files\\Nimbrel\\Nimbrel.exe", "--minimized"}, "\"C:\\Program Files\\Nimbrel\\Nimbrel.exe\" --minimized"},
        {{"plain", ""}, "plain \"\""},
        {{"two words", "tab\there"}, "\"two words\" \"tab\there\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"a\"b"}, "a\\\"b"},
        {{"C:\\dir\\"}, "C:\\dir\\"},
        {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
        {{"tail\\\"", "a\\\\b"}, "tail\\\\\\\" a\\\\b"},
        {{"\\\\server\\share path\\\\"}, "\"\\\\server\\share path\\\\\\\\\""},
        {{"x & del *", "%PATH%"}, "\"x & del *\" %PATH%"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_command_line(c.args), c.line);
        EXPECT_EQ(crt_parse(windows_command_line(c.args)), c.args) << windows_command_line(c.args);
    }
}

TEST(ToolRunner, ToolsRunFromTheirFolderOnly) {
    WinSeams seams;
    seams.tool_folder = "/opt/tools";
    EXPECT_EQ(system_tool(seams, "schtasks"), fs::path("/opt/tools/schtasks.exe"));
    EXPECT_FALSE(run_tool("sh", {"-c", "exit 0"})) << "a bare name is never looked up";
    EXPECT_FALSE(run_tool("/no/such/tool.exe", {}));
}

TEST(ToolRunner, AnswersExitCodeAndBothOutputsApart) {
    struct Case {
        std::string script;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"exit 0", 0, "", ""},
        {"cat; echo \"read $(wc -c)\"", 0, "read 0\n", ""},  // standard input is empty
        {"head -c 200000 /dev/zero | tr '\\0' x >&2; echo done", 0, "done\n", std::string(200000, 'x')},
        {"printf 'caf\\351'", 0, "caf\xEF\xBF\xBD", ""},  // not UTF-8: replaced, never passed on raw
    };
    for (const Case& c : cases) {
        const auto run = run_tool("/bin/sh", {"-c", c.script}, 20.0);
        ASSERT_TRUE(run) << c.script;
        EXPECT_EQ(run->exit_code, c.code) << c.script;
        EXPECT_EQ(run->output, c.out) << c.script;
        EXPECT_EQ(run->error, c.err) << c.script;
        EXPECT_FALSE(run->timed_out) << c.script;
    }
}

// Gone, or a zombie that only waits for init.
bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(ToolRunner, EndsAToolThatOutstaysItsTimeAndLeavesNothingRunning) {
    test::TempDir dir;
    const fs::path pids = dir / "pids";
    const auto started = std::chrono::steady_clock::now();
    // The tool starts a child of its own that would keep the pipes open, then waits.
    const auto run = run_tool(
        "/bin/sh", {"-c", "sleep 30 & echo $$ $! > '" + pids.string() + "'; echo started; wait"}, 2.0);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    EXPECT_NE(run->exit_code, 0);
    EXPECT_EQ(run->output, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    std::istringstream in(read_file(pids).value_or(""));
    int tool = 0, child = 0;
    ASSERT_TRUE(in >> tool >> child);
    EXPECT_TRUE(process_gone(tool));
    EXPECT_TRUE(test::eventually([&] { return process_gone(child); })) << "what the tool started goes with it";
}

}  // namespace
}  // namespace nim
