#pragma once
// Start with Windows kept in a place of the test's own for the object's life, so no test
// touches the player's own entry or another suite's: here a fresh autostart folder
// (XDG_CONFIG_HOME), on Windows a fresh key in the Run key's place. A blocked place can't be
// written: here a file where the folder would be, on Windows a key under a volatile one,
// which takes no lasting subkeys.
#include "test_support.hpp"

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include "test_registry_key.hpp"
#include "win_startup.hpp"
#endif

namespace nim::test {

#ifdef _WIN32
class OwnAutostart {
public:
    explicit OwnAutostart(const std::filesystem::path&, bool blocked = false) : key_(blocked) {
        set_run_key(key_.path() + "\\Run");
    }
    ~OwnAutostart() { set_run_key(std::nullopt); }
    OwnAutostart(const OwnAutostart&) = delete;
    OwnAutostart& operator=(const OwnAutostart&) = delete;

private:
    TestRegistryKey key_;
};
#else
class OwnAutostart {
public:
    explicit OwnAutostart(const std::filesystem::path& scratch, bool blocked = false)
        : config_("XDG_CONFIG_HOME", folder(scratch, blocked).string()) {}

private:
    static std::filesystem::path folder(const std::filesystem::path& scratch, bool blocked) {
        if (!blocked) return scratch / "config";
        std::ofstream(scratch / "config-file") << "x";
        return scratch / "config-file";
    }
    ScopedEnv config_;
};
#endif

}  // namespace nim::test
