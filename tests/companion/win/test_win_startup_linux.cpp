#include "win_startup.hpp"

#include "nim_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace nim {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(StartWithWindows, ExecLineQuotesAndEscapesThePath) {
    struct Case {
        const char* exe;
        bool hidden;
        std::string exec;
    };
    const Case cases[] = {
        {"/opt/nimbrel/Nimbrel", false, "\"/opt/nimbrel/Nimbrel\""},
        {"/home/tom/my games/Nimbrel", true, "\"/home/tom/my games/Nimbrel\" --minimized"},
        {"/home/tom/100% sure/Nimbrel", true, "\"/home/tom/100%% sure/Nimbrel\" --minimized"},
        {"/a\"b/`c`/$HOME/Nimbrel", false, "\"/a\\\\\"b/\\\\`c\\\\`/\\\\$HOME/Nimbrel\""},
        {"/back\\slash/Nimbrel", false, "\"/back\\\\\\\\slash/Nimbrel\""},
        {"/line\nend/Nimbrel", false, "\"/line\\nend/Nimbrel\""},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop_exec(c.exe, c.hidden), c.exec) << c.exe;
    EXPECT_EQ(launch_command("C:\\Nimbrel\\Nimbrel.exe", true), "\"C:\\Nimbrel\\Nimbrel.exe\" --minimized");
    EXPECT_EQ(launch_command("C:\\Nimbrel\\Nimbrel.exe", false), "\"C:\\Nimbrel\\Nimbrel.exe\"");
}

TEST(StartWithWindows, EntryFolderFollowsXdgConfigHome) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    {
        ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").string());
        EXPECT_EQ(autostart_folder(), dir / "cfg" / "autostart");
    }
    // Unset, empty or relative: the home folder's.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>("rel/cfg")}) {
        ScopedEnv config("XDG_CONFIG_HOME", value ? &*value : nullptr);
        EXPECT_EQ(autostart_folder(), dir / ".config" / "autostart") << value.value_or("unset");
    }
}

TEST(StartWithWindows, OnOffAndTheOlderEntry) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    const fs::path entry = dir / "autostart" / "nimbrel.desktop", old = dir / "autostart" / "nimbrel-companion.desktop";
    EXPECT_FALSE(start_with_windows_enabled());
    EXPECT_NO_THROW(set_start_with_windows("/opt/n/Nimbrel", false, true)) << "off when nothing is on";

    set_start_with_windows("/opt/my games/Nimbrel", true, true);
    EXPECT_TRUE(start_with_windows_enabled());
    EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Nimbrel\nExec=\"/opt/my games/Nimbrel\" "
                                "--minimized\nX-GNOME-Autostart-enabled=true\n");
    set_start_with_windows("/opt/my games/Nimbrel", false, true);
    EXPECT_FALSE(fs::exists(entry));

    // An older build's entry counts as on, whatever it holds, and goes at the next change.
    write_file_atomic(old, "garbage");
    EXPECT_TRUE(start_with_windows_enabled());
    set_start_with_windows("/opt/n/Nimbrel", true, false);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_NE(read_file(entry).value_or("").find("\nExec=\"/opt/n/Nimbrel\"\n"), std::string::npos);
    write_file_atomic(old, "");
    set_start_with_windows("/opt/n/Nimbrel", false, false);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(start_with_windows_enabled());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "autostart"), fs::directory_iterator()), 0)
        << "no temporary file is left behind";
}

TEST(StartWithWindows, AFolderThatCantBeMadeRaises) {
    TempDir dir;
    write_file_atomic(dir / "file", "");
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "file").string());
    EXPECT_FALSE(start_with_windows_enabled());
    EXPECT_THROW(set_start_with_windows("/opt/n/Nimbrel", true, true), std::system_error);
    keep_installed_version("/opt/n/Nimbrel", "1.2.3");  // nothing to keep here, and never a failure
}

}  // namespace
}  // namespace nim
