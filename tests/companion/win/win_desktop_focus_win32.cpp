// The desktop's Win32 body against real processes and a window of the test's own.
#include "win_desktop.hpp"
#include "win_processes.hpp"
#include "win_test_support_win32.hpp"
#include "win_wide.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nim {
namespace {

namespace fs = std::filesystem;

bool has_event(const test::TargetWindow& target, const std::string& event) {
    const auto events = target.events();
    return std::find(events.begin(), events.end(), event) != events.end();
}

bool contains(const std::vector<int>& pids, DWORD pid) {
    return std::find(pids.begin(), pids.end(), static_cast<int>(pid)) != pids.end();
}

TEST(WinDesktopWin32, FindsWowWithItsFolderLogPathAndStart) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "_retail_";
    fs::create_directories(folder);
    fs::copy_file(test::programs_dir() / "nim_test_target.exe", folder / "Wow.exe");
    test::TargetWindow wow(dir.path(), folder / "Wow.exe");

    // only this test's own processes count, whatever else named like WoW runs beside it
    WindowsDesktop desktop({},
                           WinSeams{.link_addon_installed = [](const fs::path& f) { return f.filename() == L"_retail_"; },
                                    .wow_candidate = [&](long long pid) { return pid == static_cast<long long>(wow.pid()); }},
                           DesktopBody::screen);
    const auto record = desktop.find_wow();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, static_cast<long long>(wow.pid()));
    EXPECT_EQ(record->exe, "Wow.exe");
    EXPECT_EQ(record->folder, "_retail_");
    const std::string tail = "\\_retail_\\Logs\\WoWChatLog.txt";
    ASSERT_GT(record->log_path.size(), tail.size());
    EXPECT_EQ(record->log_path.substr(record->log_path.size() - tail.size()), tail);
    EXPECT_TRUE(record->link_addon);
    FILETIME creation{}, other{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(wow.process(), &creation, &other, &kernel, &user));
    EXPECT_EQ(record->started, std::to_string((static_cast<unsigned long long>(creation.dwHighDateTime) << 32) |
                                              creation.dwLowDateTime));

    test::TargetWindow target(dir.path());
    WindowsDesktop by_extra({"NIM_TEST_TARGET.EXE"}, WinSeams{.wow_candidate = [&](long long pid) {
                                return pid == static_cast<long long>(target.pid()) || pid == static_cast<long long>(wow.pid());
                            }},
                            DesktopBody::screen);
    const auto found = by_extra.find_wow();
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->pid == target.pid() || found->pid == wow.pid());
}

TEST(WinDesktopWin32, TypesTextWithTheEmojiWholeAcrossTheBatchBoundary) {
    test::TempDir dir;
    test::TargetWindow target(dir.path());
    ASSERT_TRUE(target.focus());
    WindowsDesktop desktop({}, {}, DesktopBody::screen);
    EXPECT_EQ(desktop.foreground_pid(), static_cast<long long>(target.pid()));
    EXPECT_TRUE(desktop.wow_in_front(target.pid()));
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string line = std::string(31, 'a') + emoji + " w\xC3\xBC\xC3\x9F\r\nok";
    const input_result result = desktop.type_text(line);
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    const std::string expected = std::string(31, 'a') + emoji + " w\xC3\xBC\xC3\x9F  ok";
    EXPECT_TRUE(test::wait_until([&] { return target.typed() == expected; })) << target.typed();
}

TEST(WinDesktopWin32, PressesNamedKeysAndTapsCapsLock) {
    test::TempDir dir;
    test::TargetWindow target(dir.path());
    ASSERT_TRUE(target.focus());
    WindowsDesktop desktop({}, {}, DesktopBody::screen);
    EXPECT_TRUE(desktop.press_key(" enter ").ok);
    EXPECT_TRUE(test::wait_until([&] { return has_event(target, "down 13"); }));
    EXPECT_TRUE(desktop.press_key("CTRL+V").ok);
    EXPECT_TRUE(test::wait_until([&] { return has_event(target, "down 17") && has_event(target, "down 86"); }));
    const input_result unknown = desktop.press_key("CTRL+AB");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "unknown key 'CTRL+AB'");

    EXPECT_TRUE(desktop.tap_caps_lock().ok);
    EXPECT_TRUE(test::wait_until([&] { return has_event(target, "down 20"); }));
    EXPECT_TRUE(desktop.tap_caps_lock().ok);  // the toggle back
}

TEST(WinDesktopWin32, CopiesOfAFileAreListedAndEnded) {
    test::TempDir dir;
    const fs::path other = dir.path() / "elsewhere";
    fs::create_directories(other);
    fs::copy_file(test::programs_dir() / "nim_test_target.exe", other / "nim_test_target.exe");
    test::TargetWindow first(dir.path()), second(dir.path()), stranger(dir.path(), other / "nim_test_target.exe");

    const fs::path exe = test::programs_dir() / "nim_test_target.exe";
    // Children of this process are its family: never listed, unless the test asks.
    const auto family_left_out = copies_of_file(exe);
    EXPECT_FALSE(contains(family_left_out, first.pid()));
    const auto copies = copies_of_file(exe, false);
    EXPECT_TRUE(contains(copies, first.pid()));
    EXPECT_TRUE(contains(copies, second.pid()));
    EXPECT_FALSE(contains(copies, stranger.pid()));  // the same name, another file
    EXPECT_FALSE(contains(other_copies_of_this_exe(), GetCurrentProcessId()));

    EXPECT_TRUE(end_process(static_cast<int>(second.pid())));
    EXPECT_EQ(WaitForSingleObject(second.process(), 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(end_process(0x7FFFFFF0));
}

TEST(WinDesktopWin32, ProcessesListWithTheirParents) {
    const auto processes = list_processes();
    const auto me = std::find_if(processes.begin(), processes.end(),
                                 [](const ProcessEntry& p) { return p.pid == GetCurrentProcessId(); });
    ASSERT_NE(me, processes.end());
    EXPECT_TRUE(same_file_name(me->exe, "TESTS_COMPANION_WIN_FOCUS.EXE")) << me->exe;
    EXPECT_TRUE(same_file_name("WOW.EXE", "wow.exe"));
    EXPECT_FALSE(same_file_name("wow.exe", "wow.ex"));
}

}  // namespace
}  // namespace nim
