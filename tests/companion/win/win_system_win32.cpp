#include "win_system.hpp"
#include "win_admin.hpp"

#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_paths.hpp"
#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nim {
namespace {

using test::ScopedEnv;

fs::path probe_exe() { return test::programs_dir() / "nim_probe.exe"; }

// The probe's report, once the probe wrote it.
Json wait_report(const fs::path& file) {
    Json doc;
    test::wait_until(
        [&] {
            doc = parse_json(read_file(file).value_or("")).value_or(Json());
            return doc.is_object();
        },
        std::chrono::seconds(60));
    return doc;
}

TEST(WinSystemWin32, StartCopyRunsTheProgramAfreshInItsOwnFolder) {
    test::TempDir dir;
    const fs::path folder = dir.path() / u8"Spiele ü 🎮";
    fs::create_directories(folder);
    const fs::path copy = folder / "NimbrelCompanion.exe";
    fs::copy_file(probe_exe(), copy);
    const fs::path report = dir.path() / u8"report ü.json";
    // A mark already set, under another case of its name, gives way to the fresh one.
    ScopedEnv stale(L"nimbrel_fresh_start", L"0");
    ScopedEnv text(L"NIM_PROBE_TEXT", L"Gr\u00fc\u00dfe \U0001F44B a=b");
    const std::vector<std::string> args = {"report", path_utf8(report), FRESH_START_MARK, "NIM_PROBE_TEXT",
                                           "two words", ""};
    auto sys = make_win_system();
    ASSERT_TRUE(sys->start_copy(copy, args));
    const Json doc = wait_report(report);
    ASSERT_TRUE(doc.is_object()) << "the copy wrote no report";
    EXPECT_TRUE(same_path(utf8_path(doc["cwd"].get<std::string>()), folder)) << doc["cwd"];
    EXPECT_EQ(doc["args"].get<std::vector<std::string>>(), args);
    EXPECT_EQ(doc["env"][FRESH_START_MARK], "1");
    EXPECT_EQ(doc["env"]["NIM_PROBE_TEXT"], "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x91\x8B a=b");
}

TEST(WinSystemWin32, StartCopyOfNoProgramIsFalse) {
    test::TempDir dir;
    auto sys = make_win_system();
    EXPECT_FALSE(sys->start_copy(dir.path() / "absent.exe", {}));
    EXPECT_FALSE(sys->start_copy(dir.path(), {})) << "a folder";
}

TEST(WinSystemWin32, ExecutablePathIsTheRunningFile) {
    const fs::path me = make_win_system()->executable_path();
    EXPECT_TRUE(me.is_absolute()) << me;
    EXPECT_TRUE(same_path(me, test::programs_dir() / "tests_companion_win.exe")) << me;
}

TEST(WinSystemWin32, ExecutablePathPastTheOldLengthLimit) {
    // Wine starts no program there, and its clean-up of such a folder ends the process.
    NIM_SKIP_UNDER_WINE("programs in folders past 260 characters");
    auto sys = make_win_system();
    test::TempDir dir;
    fs::path deep = dir.path();
    while (deep.native().size() < 300) deep /= u8"a folder with a long name ü";
    std::error_code ec;
    fs::create_directories(deep, ec);
    if (ec) GTEST_SKIP() << "this system refuses folders past 260 characters: " << ec.message();
    const fs::path copy = deep / "NimbrelCompanion.exe";
    fs::copy_file(probe_exe(), copy, ec);
    if (ec) GTEST_SKIP() << "this system refuses files past 260 characters: " << ec.message();
    const fs::path report = dir.path() / "report.json";
    if (!sys->start_copy(copy, {"report", path_utf8(report)}))
        GTEST_SKIP() << "this system starts no program past 260 characters";
    const Json doc = wait_report(report);
    ASSERT_TRUE(doc.is_object());
    EXPECT_TRUE(same_path(utf8_path(doc["exe"].get<std::string>()), copy)) << doc["exe"];
}

TEST(WinSystemWin32, TheFirewallRuleAndTheTaskGoThroughTheTools) {
    test::TempDir dir;
    ScopedEnv log(L"NIM_FAKE_TOOL_LOG", (dir.path() / "log.jsonl").wstring());
    WinSeams seams;
    seams.tool_folder = test::fake_tools_dir();
    seams.elevated = [] { return true; };
    auto sys = make_win_system(seams);
    const fs::path exe = dir.path() / "NimbrelCompanion.exe";
    EXPECT_TRUE(sys->allow_deck_link(exe).ok);
    EXPECT_TRUE(sys->this_process_elevated()) << "the seams' answer";
    EXPECT_TRUE(sys->run_task());
    EXPECT_TRUE(sys->remove_deck_link_rule().ok);
    std::ifstream in(dir.path() / "log.jsonl");
    std::vector<std::string> tools;
    Json last;
    for (std::string line; std::getline(in, line);) {
        last = Json::parse(line);
        tools.push_back(last["tool"].get<std::string>());
    }
    EXPECT_EQ(tools, (std::vector<std::string>{"netsh", "netsh", "netsh", "schtasks", "netsh"}));
    EXPECT_EQ(last["args"], Json(firewall_delete_command())) << "the rule's delete alone";
}

}  // namespace
}  // namespace nim
