#include "win_system.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

TEST(SamePath, ComparesAsTheFileSystemDoes) {
    struct Case {
        const char8_t* a;
        const char8_t* b;
        bool on_windows;
        bool here;
    };
    const Case cases[] = {
        {u8"Games/Nimbrel/NimbrelCompanion.exe", u8"Games/Nimbrel/NimbrelCompanion.exe", true, true},
        {u8"Games/Nimbrel/NimbrelCompanion.exe", u8"games/NIMBREL/nimbrelcompanion.EXE", true, false},
        {u8"Spiele/Ärger/Öl 🎮.exe", u8"spiele/äRGER/öL 🎮.EXE", true, false},
        {u8"Games\\Nimbrel/NimbrelCompanion.exe", u8"Games/Nimbrel\\NimbrelCompanion.exe", true, false},
        {u8"Games/Other/../Nimbrel/./NimbrelCompanion.exe", u8"Games//Nimbrel/NimbrelCompanion.exe", true, true},
        {u8"Games/Nimbrel/", u8"Games/Nimbrel", true, true},
        {u8"Games/Nimbrel/NimbrelCompanion.exe", u8"Games/Nimbrel/NimbrelCompanion.exe.old", false, false},
        {u8"Games/Nimbrel/NimbrelCompanion.exe", u8"Games/NimbrelCompanion.exe", false, false},
        {u8"", u8"", false, false},
        {u8"", u8".", false, false},
    };
#ifdef _WIN32
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    for (const Case& c : cases) {
        const bool expected = windows ? c.on_windows : c.here;
        const fs::path a(c.a), b(c.b);
        EXPECT_EQ(same_path(a, b), expected) << a << " and " << b;
        EXPECT_EQ(same_path(b, a), expected) << b << " and " << a;
    }
    // A relative path is taken from the working folder.
    const fs::path relative(u8"Games/Nimbrel/NimbrelCompanion.exe");
    EXPECT_TRUE(same_path(relative, fs::current_path() / relative));
}

}  // namespace
}  // namespace nim
