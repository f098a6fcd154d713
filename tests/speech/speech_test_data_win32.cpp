// The shared tests' folders for the Windows build of the speech tests (the rest of the shared
// test helpers needs POSIX calls these tests do not use).
#include <windows.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "test_support.hpp"

namespace nim::test {

fs::path build_dir() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) throw std::runtime_error("cannot find the test program's folder");
        if (n < path.size()) {
            path.resize(n);
            return fs::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

fs::path test_data() {
    const fs::path named = build_dir() / "test_data_dir.txt";
    std::ifstream in(named);
    std::string folder;
    if (!std::getline(in, folder) || folder.empty()) throw std::runtime_error("no test data folder named in " + named.string());
    return fs::u8path(folder);
}

}  // namespace nim::test
