// The Run value as Windows keeps it, for program paths a player's install can have.
#include "win_startup.hpp"

#include "nim_paths.hpp"
#include "nim_utf8.hpp"
#include "win_system.hpp"
#include "win_wide.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace nim {
namespace {

std::wstring run_value_of(const std::string& key) {
    wchar_t data[40000] = {};
    DWORD size = sizeof data;
    const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, wide(key).c_str(), wide(RUN_VALUE_NAME).c_str(), RRF_RT_REG_SZ,
                                    nullptr, data, &size);
    return rc == ERROR_SUCCESS ? std::wstring(data) : std::wstring();
}

TEST(StartWithWindows, TheRunValueQuotesAnyInstallPath) {
    std::string deep = "C:\\Users\\player\\AppData\\Local\\Programs";
    while (deep.size() < 300) deep += "\\a folder with a long name";
    const std::string rows[] = {
        "C:\\Program Files\\Nimbrel\\NimbrelCompanion.exe",
        "C:\\Users\\Zo\xC3\xAB\\\xC3\x85pp \xE6\x97\xA5\xE6\x9C\xAC\\NimbrelCompanion.exe",  // Zoë\Åpp 日本
        deep + "\\NimbrelCompanion.exe",
    };
    // a key of the test's own, never the player's Run key
    const std::string own = "Software\\Nimbrel tests\\run-quoting-" + std::to_string(GetCurrentProcessId());
    set_run_key(own + "\\Run");
    for (const std::string& exe : rows) {
        set_start_with_windows(utf8_path(exe), true, true);
        EXPECT_EQ(run_value_of(own + "\\Run"), wide("\"" + exe + "\" --minimized")) << exe;
        EXPECT_TRUE(start_with_windows_enabled());
    }
    set_start_with_windows(utf8_path(rows[0]), false, true);
    EXPECT_FALSE(start_with_windows_enabled());
    set_run_key(std::nullopt);
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(own).c_str());
}

}  // namespace
}  // namespace nim
