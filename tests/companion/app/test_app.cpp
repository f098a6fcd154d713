#include "companion_app.hpp"
#include "companion_core.hpp"

#include "entry_rig.hpp"
#include "nim_files.hpp"
#include "nim_log.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <iostream>

using nim::Json;
using nim::test::ProcessRun;
using nim::test::CompanionRun;

TEST(VersionLine, Rules) {
    using Line = std::optional<std::pair<long long, long long>>;
    const std::pair<const char*, Line> lines[] = {
        {"1.2.30", std::pair{1LL, 2LL}}, {"2.0", std::pair{2LL, 0LL}}, {"1", std::nullopt},
        {"development copy", std::nullopt}, {"1.x.3", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, line] : lines) EXPECT_EQ(nim::version_line(text), line) << text;
    EXPECT_TRUE(nim::older_line("1.1.40", "1.2.30"));
    EXPECT_FALSE(nim::older_line("1.2.7", "1.2.30"));
    EXPECT_FALSE(nim::older_line("2.0.0", "1.2.30"));
    EXPECT_FALSE(nim::older_line("garbage", "1.2.30"));
    EXPECT_FALSE(nim::older_line("0.1.0", "development copy"));
}

TEST(OpenLog, StartLineAndSizeLimit) {
    nim::test::TempDir dir;
    nim::FakeClock clock(1793536496.0);  // 2026-11-01 12:34:56 UTC
    const auto log = dir / "companion.log";
    for (const std::uintmax_t size : {nim::LOG_LIMIT, nim::LOG_LIMIT + 1}) {
        nim::write_file_atomic(log, std::string(size, 'x'));
        const int fd = nim::prepare_log_file(dir.path(), clock);
        ASSERT_GE(fd, 0);
        nim::test::close_descriptor(fd);
        const std::string text = *nim::read_file(log);
        // written in text mode: the system's line ends
        const std::string nl = nim::test::LINE_END;
        const std::string line = nl + "--- started 2026-11-01 12:34:56 ---" + nl;
        if (size == nim::LOG_LIMIT) EXPECT_EQ(text, std::string(size, 'x') + line);
        else EXPECT_EQ(text, line);
    }
}

TEST(Entry, InstallerOptionsAnswerWithTheirExitCodes) {
    nim::test::TempDir dir;
    CompanionRun app(dir.path(), nim::test::free_tcp_port());
    EXPECT_EQ(app.run({"--startup=bogus"}).status, 2);
    EXPECT_EQ(app.run({"--startup="}).status, 2);
    EXPECT_EQ(app.run({"--startup=tray"}).status, 0);
    EXPECT_EQ(app.settings()["start_hidden"], true);
    EXPECT_EQ(app.run({"--startup=off"}).status, 0);
    EXPECT_EQ(app.settings()["start_hidden"], true) << "off leaves start_hidden as it was";
    EXPECT_EQ(app.run({"--startup=window"}).status, 0);
    EXPECT_EQ(app.settings()["start_hidden"], false);
    EXPECT_EQ(app.run({"--setup-admin"}).status, 2) << "a development run is not the packaged executable";
#ifdef _WIN32
    // There it asks the system's schtasks and netsh, which Wine only stubs; the Windows
    // layer's suite checks the removal against its stand-in tools.
    std::cout << "--remove-admin not checked: it runs the system's own schtasks and netsh\n";
#else
    EXPECT_EQ(app.run({"--remove-admin"}).status, 0);
#endif
    EXPECT_EQ(app.run({"--self-test", "only-one"}).status, 2);
    const ProcessRun quit = app.run({"--quit-running", "--setup-admin"});
    EXPECT_EQ(quit.status, 0) << "only quits";
    EXPECT_EQ(quit.output, "") << "nothing runs, so nothing is printed";
}

// The uninstaller's --remove-admin over a platform that records what it was asked.
class RemoveAdminSystem final : public nim::WinSystem {
public:
    bool elevated = false;
    bool task_deleted = true;
    nim::ToolResult rule{true, "Ok."};
    bool rule_there = false;  // before the delete; a delete that was ok takes it away
    std::vector<std::string> calls;

    bool supported() const override { return true; }
    bool packaged() const override { return true; }
    nim::fs::path executable_path() const override { return "C:\\Nimbrel\\NimbrelCompanion.exe"; }
    void follow_each_screens_scaling() override {}
    bool start_copy(const nim::fs::path&, const std::vector<std::string>&) override { return false; }
    std::vector<int> other_copies_of_this_exe() override { return {}; }
    bool end_process(int) override { return false; }
    void keep_installed_version(const nim::fs::path&, const std::string&) override {}
    bool start_with_windows_enabled() override { return false; }
    void set_start_with_windows(bool, bool) override {}
    bool this_process_elevated() override { return elevated; }
    nim::ToolResult create_task(const nim::fs::path&) override { return {}; }
    bool delete_task() override {
        calls.push_back("delete task");
        return task_deleted;
    }
    std::optional<nim::fs::path> task_command() override { return std::nullopt; }
    bool run_task() override { return false; }
    nim::ToolResult allow_deck_link(const nim::fs::path&) override { return {}; }
    nim::ToolResult remove_deck_link_rule() override {
        calls.push_back("delete rule");
        if (rule.ok) rule_there = false;
        return rule;
    }
    bool deck_link_rule_present() override {
        calls.push_back("look for rule");
        return rule_there;
    }
    int remove_speech_models(const std::optional<nim::fs::path>&) override { return 0; }
};

TEST(Entry, RemoveAdminTakesTheFirewallRuleOnlyWhenElevatedAndAsksForThatRunWhileItIsThere) {
    struct Case {
        bool elevated;
        bool task_deleted;
        bool rule_there;
        bool rule_ok;
        int status;
        std::vector<std::string> calls;
        const char* line;  // logged about the rule, or nullptr for nothing
    } cases[] = {
        {false, true, false, true, 0, {"delete task", "look for rule"}, nullptr},
        {false, false, false, true, 1, {"delete task", "look for rule"}, nullptr},
        {false, true, true, true, 1, {"delete task", "look for rule"},
         "Installer: the Steam Deck link's firewall rule is still there"},
        {true, true, true, true, 0, {"delete task", "delete rule", "look for rule"},
         "Installer: Steam Deck link's firewall rule removed"},
        {true, true, false, false, 0, {"delete task", "delete rule", "look for rule"},
         "Installer: firewall rule not removed: No rules match"},
        {true, true, true, false, 1, {"delete task", "delete rule", "look for rule"},
         "Installer: the Steam Deck link's firewall rule is still there"},
        {true, false, true, true, 1, {"delete task", "delete rule", "look for rule"},
         "Installer: Steam Deck link's firewall rule removed"},
    };
    for (const Case& c : cases) {
        RemoveAdminSystem sys;
        sys.elevated = c.elevated;
        sys.task_deleted = c.task_deleted;
        sys.rule_there = c.rule_there;
        if (!c.rule_ok) sys.rule = {false, "No rules match"};
        nim::LogCapture log;
        const std::string what = std::to_string(c.elevated) + std::to_string(c.task_deleted) +
                                 std::to_string(c.rule_there) + std::to_string(c.rule_ok);
        EXPECT_EQ(nim::remove_admin_for_uninstaller(sys), c.status) << what;
        EXPECT_EQ(sys.calls, c.calls) << what;
        if (c.line) EXPECT_TRUE(log.has_line(c.line)) << c.line;
        else EXPECT_FALSE(log.contains("firewall")) << "nothing to say of a rule that is not there";
    }
}

TEST(Entry, RemoveModelsTakesOnlyTheModelFolders) {
    nim::test::TempDir dir;
    CompanionRun app(dir.path(), nim::test::free_tcp_port());
    const nim::fs::path root = dir / "local/Nimbrel";
    for (const char* name : {"models/small/model.bin", "gpu-2/cuda.dll", "gpu2/keep.dll", "companion.log"}) {
        nim::fs::create_directories((root / name).parent_path());
        nim::write_file_atomic(root / name, "x");
    }
    const ProcessRun run = app.run({"--remove-models", (dir / "answer.txt").string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(nim::fs::exists(root / "models"));
    EXPECT_FALSE(nim::fs::exists(root / "gpu-2"));
    EXPECT_TRUE(nim::fs::exists(root / "gpu2/keep.dll"));
    EXPECT_TRUE(nim::fs::exists(root / "companion.log"));
    EXPECT_EQ(nim::read_file(dir / "answer.txt"), "");
}

