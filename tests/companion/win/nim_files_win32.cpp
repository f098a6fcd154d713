// The Windows bodies of files and paths under Wine or Windows: names no ANSI code page
// holds, the replace, the clean-up of a failed write, and the settings folder.
#include "nim_files.hpp"
#include "nim_paths.hpp"
#include "nim_utf8.hpp"
#include "nim_write_via.hpp"

#include "win_processes.hpp"
#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace nim {
namespace {

const std::wstring ODD = L"caf\u00e9 \u65e5\u672c \U0001F600";

std::size_t entries_in(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

struct Fault : std::runtime_error {
    Fault() : std::runtime_error("injected") {}
};

TEST(FilesWin32, WideNamesAreWrittenReplacedReadAndAppended) {
    test::TempDir dir;
    const fs::path folder = dir.path() / ODD;
    fs::create_directories(folder);
    const fs::path target = folder / (ODD + L".json");
    write_file_atomic(target, "old");
    EXPECT_NE(GetFileAttributesW((dir.path().wstring() + L"\\" + ODD + L"\\" + ODD + L".json").c_str()),
              INVALID_FILE_ATTRIBUTES);
    write_file_atomic(target, "new contents");
    EXPECT_EQ(read_file(target), "new contents");
    EXPECT_EQ(entries_in(folder), 1u);
    bool cut = false;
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
        set_write_fault_hook({});
        EXPECT_EQ(read_file(target), "old") << step;
        EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left after a failed " << step;
    }
    EXPECT_THROW(write_file_atomic(dir.path() / L"no" / L"x.json", "1"), std::system_error);
}

TEST(FilesWin32, TellsMissingFromUnreadable) {
    test::TempDir dir;
    fs::create_directory(dir.path() / L"folder");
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
    ASSERT_NE(running, 0);
    const std::string gone = std::to_string(0x7FFFFFF0), mine = std::to_string(GetCurrentProcessId());
    for (const std::string& name : std::initializer_list<std::string>{"s.tmp." + gone + ".3", "s.tmp." + mine + ".1",
                                    "s.tmp." + std::to_string(running) + ".0", std::string("s.tmp.x.1"), "t.tmp." + gone + ".0"})
        write_file_atomic(dir.path() / name, "x");
    write_file_atomic(dir.path() / (L"s.tmp." + ODD), "x");
    EXPECT_EQ(remove_leftover_temps(dir.path(), "s.tmp"), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / ("s.tmp." + gone + ".3")));
    EXPECT_EQ(entries_in(dir.path()), 5u);
}

TEST(PathsWin32, TheSettingsFolderComesFromTheWideEnvironment) {
    const std::wstring user = L"C:\\Users\\" + ODD;
    test::ScopedEnv appdata(L"APPDATA", user + L"\\AppData\\Roaming");
    EXPECT_EQ(pc_config_folders().dir.wstring(), user + L"\\AppData\\Roaming\\Nimbrel");
    test::ScopedEnv no_appdata(L"APPDATA", L"");
    test::ScopedEnv profile(L"USERPROFILE", user);
    EXPECT_EQ(pc_config_folders().dir.wstring(), user + L"\\Nimbrel");
    // Without USERPROFILE the profile's known folder serves.
    test::ScopedEnv no_profile(L"USERPROFILE", L"");
    EXPECT_TRUE(user_home().is_absolute()) << user_home();
}

TEST(FilesWin32, WideNamesAreWrittenAtOffsetsReadMappedAndReplaced) {
    test::TempDir dir;
    const fs::path folder = dir.path() / ODD;
    fs::create_directories(folder);
    const fs::path part = folder / (ODD + L".part");
    {
        OutFile out(part);
        out.write("0123456789");
        out.sync();
        out.close();
    }
    { OutFile(part, OutFile::Mode::append).write("ab"); }
    std::error_code ec;
    const InFile in(part, ec);
    ASSERT_TRUE(in.is_open()) << ec.message();
    char buf[8] = {};
    EXPECT_EQ(in.read_at(8, buf, sizeof buf, ec), 4u);
    EXPECT_EQ(std::string(buf, 4), "89ab");
    EXPECT_EQ(in.read_at(100, buf, sizeof buf, ec), 0u);  // past the end: nothing, no error
    EXPECT_FALSE(ec);
    const auto info = in.info(ec);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->size, 12u);
    EXPECT_EQ(file_info(part)->id, info->id);
    EXPECT_FALSE(file_info(folder)->regular);
    EXPECT_FALSE(file_info(folder / L"none"));
    {
        const MappedFile mapped(part);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.bytes().data()), mapped.bytes().size()),
                  "0123456789ab");
    }
    write_file_atomic(folder / L"empty.bin", "");
    EXPECT_TRUE(MappedFile(folder / L"empty.bin").bytes().empty());
    EXPECT_THROW(MappedFile(folder / L"none.bin"), MappedFile::Error);

    const fs::path target = folder / (ODD + L".json");
    write_via_temp(target, folder / L"store.new", "old");
    write_via_temp(target, folder / L"store.new", "new");
    EXPECT_EQ(read_file(target), "new");
    // a temporary that cannot be made leaves the target as it was
    EXPECT_THROW(write_via_temp(target, folder / L"no" / L"store.new", "newer"), std::system_error);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(entries_in(folder), 3u);
}

TEST(PathsWin32, PathsGoToUtf8TextAndBackWhole) {
    const fs::path odd = fs::path(L"C:\\Users") / ODD / L"model";
    const std::string text = path_utf8(odd);
    EXPECT_EQ(text, "C:\\Users\\caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\\model");
    EXPECT_EQ(utf8_path(text), odd);
}

TEST(PathsWin32, OnlyTheSignedInAccountsHomeIsKnown) {
    wchar_t name[257] = {};
    DWORD size = 257;
    ASSERT_TRUE(GetUserNameW(name, &size));
    const std::wstring wide(name);
    const std::string own = from_utf16(std::u16string(wide.begin(), wide.end()));
    EXPECT_EQ(account_home(own), user_home());
    EXPECT_FALSE(account_home("no such account here"));
}

}  // namespace
}  // namespace nim
