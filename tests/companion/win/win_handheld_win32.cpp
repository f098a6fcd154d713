// The BIOS texts from the registry: text values only, trimmed.
#include "win_handheld.hpp"

#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nim {
namespace {

constexpr const wchar_t* TEST_KEY = L"SOFTWARE\\NimbrelTest\\BIOS";

TEST(Handheld, BiosTextsFromTheRegistry) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEST_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        GTEST_SKIP() << "writing HKEY_LOCAL_MACHINE needs administrator rights";
    auto text = [&](const wchar_t* name, const std::wstring& value) {
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    };
    text(L"SystemManufacturer", L"  ASUSTeK COMPUTER INC.\t");
    text(L"SystemProductName", L"ROG Ally RC71L");
    const BYTE binary[] = {'R', 'O', 'G', 0};
    RegSetValueExW(key, L"SystemFamily", 0, REG_BINARY, binary, sizeof binary);
    const DWORD number = 7;
    RegSetValueExW(key, L"SystemVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);

    EXPECT_EQ(read_bios_key("SOFTWARE\\NimbrelTest\\BIOS"),
              (BiosFields{{"SystemManufacturer", "ASUSTeK COMPUTER INC."}, {"SystemProductName", "ROG Ally RC71L"}}));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NimbrelTest");
    EXPECT_TRUE(read_bios_key("SOFTWARE\\NimbrelTest\\BIOS").empty());
    // the machine's own key reads without throwing, whatever it holds
    EXPECT_NO_THROW(read_bios());
}

}  // namespace
}  // namespace nim
