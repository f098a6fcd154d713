#pragma once
// Windows only: a fresh key of the test's own under HKCU ("Software\Nimbrel tests\..."),
// removed with everything in it when the object goes. A volatile one takes no lasting
// subkeys, so creating one below it fails.
#include <string>

namespace nim::test {

class TestRegistryKey {
public:
    explicit TestRegistryKey(bool volatile_key = false);  // throws std::runtime_error
    ~TestRegistryKey();
    TestRegistryKey(const TestRegistryKey&) = delete;
    TestRegistryKey& operator=(const TestRegistryKey&) = delete;
    const std::string& path() const { return path_; }  // under HKCU

private:
    std::string path_;
};

}  // namespace nim::test
