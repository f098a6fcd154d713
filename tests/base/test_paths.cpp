#include "nim_paths.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

TEST(ConfigFolders, PcUsesAppDataOrTheHomeFolder) {
    const std::string appdata = "/x/AppData/Roaming", home = "/home/player", empty;
    {
        nim::test::ScopedEnv a("APPDATA", appdata);
        EXPECT_EQ(nim::pc_config_folders().dir, "/x/AppData/Roaming/Nimbrel");
    }
    nim::test::ScopedEnv h(nim::test::HOME_VARIABLE, home);
    {
        nim::test::ScopedEnv a("APPDATA", empty);
        EXPECT_EQ(nim::pc_config_folders().dir, "/home/player/Nimbrel");
    }
    nim::test::ScopedEnv a("APPDATA", nullptr);
    EXPECT_EQ(nim::pc_config_folders().dir, "/home/player/Nimbrel");
    EXPECT_EQ(nim::pc_config_folders().legacy, nim::pc_config_folders().dir);
}

TEST(ScopedEnv, ANonAsciiValueArrivesWholeAndTheOldOneComesBack) {
    // On Windows the value goes through the wide environment, which env_folder reads.
    const std::string name = "NIM_TEST_SCOPED_ENV", old = "/before", value = "/x/Zo\u00eb \u4e2d\U0001F3AE";
    nim::test::ScopedEnv outer(name, old);
    {
        nim::test::ScopedEnv inner(name, value);
        EXPECT_EQ(nim::env_folder(name.c_str()), nim::utf8_path(value));
        {
            nim::test::ScopedEnv gone(name, nullptr);
            EXPECT_EQ(nim::env_folder(name.c_str()), std::nullopt);
        }
        EXPECT_EQ(nim::env_folder(name.c_str()), nim::utf8_path(value));
    }
    EXPECT_EQ(nim::env_folder(name.c_str()), nim::utf8_path(old));
}

TEST(ConfigFolders, DeckReadsTheOlderFolderWhileOnlyItHasTheFile) {
    nim::test::TempDir home;
    const auto folders = nim::deck_config_folders(home.path());
    EXPECT_EQ(folders.dir, home / ".config/nimbrel");
    nim::fs::create_directories(folders.legacy);
    nim::fs::create_directories(folders.dir);
    EXPECT_EQ(nim::config_path(folders, "privacy.json"), folders.dir / "privacy.json");
    std::ofstream(folders.legacy / "privacy.json") << "{}";
    EXPECT_EQ(nim::config_path(folders, "privacy.json"), folders.legacy / "privacy.json");
    std::ofstream(folders.dir / "privacy.json") << "{}";
    EXPECT_EQ(nim::config_path(folders, "privacy.json"), folders.dir / "privacy.json");
}

TEST(AccountHome, FromTheAccountEntryAndNoneForAnUnknownName) {
#ifdef _WIN32
    // Only the signed-in account is known there, by its name in any case: its profile.
    std::string own = nim::test::account_name(), shouted = own;
    ASSERT_FALSE(own.empty());
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(nim::account_home(own), nim::user_home());
    EXPECT_EQ(nim::account_home(shouted), nim::user_home());
#else
    EXPECT_EQ(nim::account_home("root"), nim::fs::path("/root"));
#endif
    EXPECT_EQ(nim::account_home("no-such-account-here"), std::nullopt);
    EXPECT_EQ(nim::account_home(""), std::nullopt);
}
