// The tray entries as Windows keeps them: subkeys this test writes under the user's
// NotifyIconSettings, read back, marked shown, and left out when their values are wrong.
#include "tray_choice.hpp"

#include "win_test_support_win32.hpp"
#include "win_wide.hpp"

#include <gtest/gtest.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>

namespace nim {
namespace {

const std::wstring ROOT = L"Control Panel\\NotifyIconSettings";

class TrayEntries : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& name : made) RegDeleteTreeW(HKEY_CURRENT_USER, (ROOT + L"\\" + name).c_str());
    }
    HKEY make(const std::wstring& name) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (ROOT + L"\\" + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        made.push_back(name);
        return key;
    }
    static void text(HKEY key, const wchar_t* name, const std::wstring& value) {
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    static void dword(HKEY key, const wchar_t* name, DWORD value) {
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    static std::optional<TrayEntry> find(const std::vector<TrayEntry>& entries, const std::string& key) {
        for (const auto& e : entries)
            if (e.key == key) return e;
        return std::nullopt;
    }
    std::vector<std::wstring> made;
};

TEST_F(TrayEntries, ReadExpandedMarkedAndSkipped) {
    PWSTR program_files = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &program_files)));
    const std::string folder = narrow(program_files);
    CoTaskMemFree(program_files);

    HKEY shown = make(L"NimTest1");
    text(shown, L"ExecutablePath", L"{905e63b6-c1bf-494e-b29c-65b732d3d21a}\\Nimbrel\\NimbrelCompanion.exe");
    dword(shown, L"IsPromoted", 1);
    RegCloseKey(shown);
    HKEY hidden = make(L"NimTest2");
    text(hidden, L"ExecutablePath", L"C:\\Old\\NimbrelCompanion.exe");
    text(hidden, L"IsPromoted", L"1");  // text: not a promotion
    RegCloseKey(hidden);
    HKEY numeric = make(L"NimTest3");
    dword(numeric, L"ExecutablePath", 5);  // a number names no program
    RegCloseKey(numeric);
    HKEY unknown = make(L"NimTest4");
    text(unknown, L"ExecutablePath", L"{00000000-0000-0000-0000-000000000000}\\x.exe");
    RegCloseKey(unknown);

    const auto entries = read_entries();
    const auto one = find(entries, "NimTest1");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->path, folder + "\\Nimbrel\\NimbrelCompanion.exe");
    EXPECT_EQ(one->promoted, 1);
    EXPECT_GT(one->written.value_or(0), 0u);
    const auto two = find(entries, "NimTest2");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->promoted, std::nullopt);
    EXPECT_FALSE(find(entries, "NimTest3"));
    const auto four = find(entries, "NimTest4");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->path, "{00000000-0000-0000-0000-000000000000}\\x.exe");

    mark_shown({"NimTest2"});
    EXPECT_EQ(find(read_entries(), "NimTest2")->promoted, 1);
    EXPECT_THROW(mark_shown({"NimTestMissing"}), std::system_error);
}

TEST(TrayChoiceWin32, ThePackagedThreadStopsAtOnce) {
    std::atomic<int> reads{0};
    TrayChoiceParts parts;
    parts.exe = "C:\\x\\NimbrelCompanion.exe";
    parts.read = [&] {
        ++reads;
        return std::vector<TrayEntry>{};
    };
    parts.write = [](const std::vector<std::string>&) {};
    NamedThread thread = start_tray_choice(parts, true);
    ASSERT_TRUE(thread.joinable());
    EXPECT_TRUE(test::wait_until([&] { return reads > 0; }));
    EXPECT_EQ(thread.name(), "tray-choice");
    thread.request_stop();
    EXPECT_TRUE(thread.join_for(1.0));
}

TEST(TrayChoiceWin32, KnownFolderIds) {
    EXPECT_TRUE(known_folder("{905e63b6-c1bf-494e-b29c-65b732d3d21a}"));
    EXPECT_FALSE(known_folder("{00000000-0000-0000-0000-000000000000}"));
    EXPECT_FALSE(known_folder("not an id"));
}

}  // namespace
}  // namespace nim
