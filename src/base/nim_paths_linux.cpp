/*
 * Finds home folders, environment folders and the program's own file on Linux. Both account
 * lookups pass their reentrant call to one shared helper, which owns the buffer and the retry.
 */
#include "nim_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace nim {

namespace {

// The account's entry through the reentrant calls (another thread may look one up too),
// growing the buffer while the entry does not fit.
template <typename Lookup>
std::optional<fs::path> home_from_entry(Lookup lookup) {
    std::vector<char> buf(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = lookup(&entry, buf.data(), buf.size(), &found);
        // Doubles from 16 KiB up to 1 MiB; an entry too big even for that falls through to the
        // error return below.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // An unknown account is no error to these calls: they return 0 and leave found null.
        if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

}  // namespace

fs::path user_home() {
    // An empty HOME counts as unset, as an empty variable does in env_folder.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    const uid_t uid = getuid();
    if (auto home = home_from_entry([uid](passwd* e, char* b, std::size_t n, passwd** f) {
            return getpwuid_r(uid, e, b, n, f);
        }))
        return *home;
    return fs::current_path();
}

std::optional<fs::path> account_home(const std::string& name) {
    auto home = home_from_entry([&name](passwd* e, char* b, std::size_t n, passwd** f) {
        return getpwnam_r(name.c_str(), e, b, n, f);
    });
    // An account entry with an empty home field is answered like a missing account.
    if (home && home->empty()) return std::nullopt;
    return home;
}

std::optional<fs::path> env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

fs::path program_file() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

}  // namespace nim
