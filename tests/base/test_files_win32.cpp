// The Windows bodies of files and paths under Wine or Windows: names no ANSI code page
// holds, the replace, the clean-up of a failed write, and the settings folder.
#include "nim_files.hpp"
#include "nim_paths.hpp"

#include "win_processes.hpp"
#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace nim {
namespace {

// Mixes scripts that no single ANSI code page covers. The emoji lies beyond U+FFFF and takes two
// UTF-16 units on Windows, so surrogate pairs are tried as well.
const std::wstring ODD = L"caf\u00e9 \u65e5\u672c \U0001F600";

std::size_t entries_in(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

// Separate from std::system_error, so a real file error cannot pass for the injected one.
struct Fault : std::runtime_error {
    Fault() : std::runtime_error("injected") {}
};

TEST(FilesWin32, WideNamesAreWrittenReplacedReadAndAppended) {
    test::TempDir dir;
    const fs::path folder = dir.path() / ODD;
    fs::create_directories(folder);
    const fs::path target = folder / (ODD + L".json");
    write_file_atomic(target, "old");
    // Asks Windows directly with a path joined by hand. If the helpers mangled the name the same
    // way in writing and reading, the other checks would still pass, but this one would not.
    EXPECT_NE(GetFileAttributesW((dir.path().wstring() + L"\\" + ODD + L"\\" + ODD + L".json").c_str()),
              INVALID_FILE_ATTRIBUTES);
    write_file_atomic(target, "new contents");
    EXPECT_EQ(read_file(target), "new contents");
    EXPECT_EQ(entries_in(folder), 1u);
    bool cut = false;
    // The file holds 12 bytes, so the last 8 are "contents" and cut reports that the start was
    // left out.
    EXPECT_EQ(read_file_tail(target, 8, &cut).data, "contents");
    EXPECT_TRUE(cut);
    append_file(folder / L"log.txt", "a\n");
    append_file(folder / L"log.txt", "b\n");
    EXPECT_EQ(read_file(folder / L"log.txt"), "a\nb\n");
}

TEST(FilesWin32, AFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
    test::TempDir dir;
    const fs::path target = dir.path() / L"state.json";
    write_file_atomic(target, "old");
    for (const char* step : {"open", "write", "sync", "rename"}) {
        set_write_fault_hook([step](std::string_view s, const fs::path&) {
            if (s == step) throw Fault();
        });
        EXPECT_THROW(write_file_atomic(target, "new", "state.tmp"), Fault) << step;
        // Reached even when the expectation fails, as EXPECT_THROW catches what is thrown and
        // carries on; the hook is therefore gone before the reads below.
        set_write_fault_hook({});
        EXPECT_EQ(read_file(target), "old") << step;
        EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left after a failed " << step;
    }
    EXPECT_THROW(write_file_atomic(dir.path() / L"no" / L"x.json", "1"), std::system_error);
}

TEST(FilesWin32, TellsMissingFromUnreadable) {
    test::TempDir dir;
    fs::create_directory(dir.path() / L"folder");
    // The second path lacks its parent folder as well. Windows has a separate error code for that,
    // and both have to count as missing.
    const struct {
        fs::path path;
        ReadStatus status;
    } cases[] = {
        {dir.path() / L"none", ReadStatus::missing},
        {dir.path() / L"no" / L"none", ReadStatus::missing},
        {dir.path() / L"folder", ReadStatus::unreadable},
    };
    for (const auto& c : cases) EXPECT_EQ(read_file_status(c.path).status, c.status) << c.path;
}

TEST(FilesWin32, LeftoversGoOnlyWhenTheirProcessIsGone) {
    test::TempDir dir;
    // The service control manager runs as long as the system does.
    long long running = 0;
    for (const ProcessEntry& p : list_processes())
        if (same_file_name(p.exe, "services.exe")) running = p.pid;
    // Without a real foreign process the test could not show that its leftover is spared, so it
    // stops here.
    ASSERT_NE(running, 0);
    const std::string gone = std::to_string(0x7FFFFFF0), mine = std::to_string(GetCurrentProcessId());
    for (const std::string& name : std::initializer_list<std::string>{"s.tmp." + gone + ".3", "s.tmp." + mine + ".1",
                                    "s.tmp." + std::to_string(running) + ".0", std::string("s.tmp.x.1"), "t.tmp." + gone + ".0"})
        write_file_atomic(dir.path() / name, "x");
    write_file_atomic(dir.path() / (L"s.tmp." + ODD), "x");
    // Six files exist and one goes: the one whose process id is not in use. Those of this process
    // and the running one stay, as do the names without a number after the prefix and the one with
    // another prefix, which leaves five.
    EXPECT_EQ(remove_leftover_temps(dir.path(), "s.tmp"), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / ("s.tmp." + gone + ".3")));
    EXPECT_EQ(entries_in(dir.path()), 5u);
}

TEST(PathsWin32, TheSettingsFolderComesFromTheWideEnvironment) {
    const std::wstring user = L"C:\\Users\\" + ODD;
    test::ScopedEnv appdata(L"APPDATA", user + L"\\AppData\\Roaming");
    EXPECT_EQ(pc_config_folders().dir.wstring(), user + L"\\AppData\\Roaming\\Nimbrel");
    // An empty APPDATA leads to the user profile, where the settings folder then sits directly,
    // without AppData\Roaming.
    test::ScopedEnv no_appdata(L"APPDATA", L"");
    test::ScopedEnv profile(L"USERPROFILE", user);
    EXPECT_EQ(pc_config_folders().dir.wstring(), user + L"\\Nimbrel");
    // Without USERPROFILE the profile's known folder serves.
    test::ScopedEnv no_profile(L"USERPROFILE", L"");
    // The real profile differs from machine to machine, so only an absolute path is asked for.
    EXPECT_TRUE(user_home().is_absolute()) << user_home();
}

}  // namespace
}  // namespace nim
