#pragma once
// Small helpers shared by the test suites.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nim::test {

namespace fs = std::filesystem;

// The build folder (where the test programs are) and the source tree's tests/ folder, which
// the build names in a file beside them: the paths stay out of the compile flags, so the
// compiler cache serves every clone. Throws when the file is missing.
fs::path test_data();
fs::path build_dir();

// A fresh folder under the build's test root (or the system's temp folder), removed
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Sets an environment variable for the object's life, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string* value);
    ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), &value) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// The next read of path fails once with an I/O error, as when a scanner holds the file;
// other reads go on. Undone when the object goes.
class FailReadOnce {
public:
    explicit FailReadOnce(fs::path path);
    ~FailReadOnce();
    FailReadOnce(const FailReadOnce&) = delete;
    FailReadOnce& operator=(const FailReadOnce&) = delete;
    bool used() const;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
int free_tcp_port();

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder);

// Polls done every 10 ms until it holds or the time is up; the last answer counts. The default
// is generous because CI runs the sanitizer builds with every core busy.
inline bool eventually(const std::function<bool()>& done, double seconds = 20.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace nim::test
