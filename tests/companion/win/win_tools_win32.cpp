#include "win_tools.hpp"

#include "nim_json.hpp"
#include "nim_utf8.hpp"
#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nim {
namespace {

using test::ScopedEnv;

std::vector<nlohmann::json> tool_log(const test::fs::path& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(WinTools, EachArgumentArrivesWholeWhateverItHolds) {
    test::TempDir dir;
    ScopedEnv log(L"NIM_FAKE_TOOL_LOG", (dir.path() / "log.jsonl").wstring());
    const std::vector<std::string> args = {
        "/Create",     "",  "two words", "say \"hi\"", "C:\\Program Files\\Nimbrel\\", "tail\\\"", "a\\\\b",
        "\t", "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x91\x8B", "x & del *", "%PATH%"};
    WinSeams seams;
    seams.tool_folder = test::fake_tools_dir();
    const auto run = run_tool(system_tool(seams, "schtasks"), args);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0);
    const auto lines = tool_log(dir.path() / "log.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tool"], "schtasks");
    EXPECT_EQ(lines[0]["args"].get<std::vector<std::string>>(), args);
}

TEST(WinTools, AnswersTheExitCodeAndWhatTheToolPrinted) {
    test::TempDir dir;
    ScopedEnv output(L"NIM_FAKE_TOOL_OUTPUT", L"ERROR: Access is denied.\r\n");
    ScopedEnv code(L"NIM_FAKE_TOOL_EXIT", L"5");
    WinSeams seams;
    seams.tool_folder = test::fake_tools_dir();
    const auto run = run_tool(system_tool(seams, "netsh"), {"advfirewall", "firewall", "show", "rule", "name=all"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 5);
    EXPECT_EQ(run->output, "ERROR: Access is denied.\r\n");
    EXPECT_FALSE(run->timed_out);
}

TEST(WinTools, EndsAToolThatOutstaysTheTimeOut) {
    ScopedEnv sleep(L"NIM_FAKE_TOOL_SLEEP_MS", L"60000");
    WinSeams seams;
    seams.tool_folder = test::fake_tools_dir();
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_tool(system_tool(seams, "whoami"), {"/groups"}, 1.0);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    EXPECT_NE(run->exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(WinTools, AMissingToolIsNoRun) {
    WinSeams seams;
    seams.tool_folder = test::fake_tools_dir() / "absent";
    EXPECT_FALSE(run_tool(system_tool(seams, "whoami"), {}));
}

TEST(WinTools, WithoutASeamToolsComeFromTheSystemFolder) {
    const auto path = system_tool(WinSeams{}, "schtasks");
    EXPECT_EQ(path.filename(), "schtasks.exe");
    EXPECT_EQ(ascii_lower(path.parent_path().filename().string()), "system32");
}

}  // namespace
}  // namespace nim
