#include "test_registry_key.hpp"

#include <windows.h>

#include <random>
#include <stdexcept>
#include <string>

namespace nim::test {
namespace {

constexpr const char* TESTS_KEY = "Software\\Nimbrel tests";

std::wstring wide_ascii(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

TestRegistryKey::TestRegistryKey(bool volatile_key) {
    std::random_device random;
    path_ = std::string(TESTS_KEY) + "\\" + std::to_string(random()) + "-" + std::to_string(random());
    HKEY key = nullptr;
    LONG made = ERROR_KEY_DELETED;
    // Another test's end deletes the shared parent once it looks empty, which can fall between
    // this create's making the parent and its child: then the create is simply made again.
    for (int tries = 0; tries < 10 && made == ERROR_KEY_DELETED; ++tries)
        made = RegCreateKeyExW(HKEY_CURRENT_USER, wide_ascii(path_).c_str(), 0, nullptr,
                               volatile_key ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &key,
                               nullptr);
    if (made != ERROR_SUCCESS)
        throw std::runtime_error("could not make the test's registry key (error " + std::to_string(made) + ")");
    RegCloseKey(key);
}

TestRegistryKey::~TestRegistryKey() {
    RegDeleteTreeW(HKEY_CURRENT_USER, wide_ascii(path_).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, wide_ascii(path_).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, wide_ascii(TESTS_KEY).c_str());  // only once no other test's is left
}

}  // namespace nim::test
