// This machine's holders come from /proc: any process with one of the files open, named
// by its comm.
#include "pc_uninstall.hpp"

#include "nim_paths.hpp"

#include <algorithm>
#include <fstream>
#include <unistd.h>

namespace nim {

fs::path uninstall_home_folder() { return user_home(); }

bool is_link_entry(const fs::path& entry) {
    std::error_code ec;
    return fs::symlink_status(entry, ec).type() == fs::file_type::symlink;
}

// Takes one entry and nothing below it: a folder with content stays and gives false, as does a
// missing entry.
bool remove_one_entry(const fs::path& entry) {
    std::error_code ec;
    return fs::remove(entry, ec);
}

// Compares the targets of the links in each process's fd folder with the wanted paths, as whole
// paths. A folder in the list therefore matches only a process that has the folder itself open.
std::vector<std::string> holder_names(const std::vector<fs::path>& files) {
    std::vector<std::string> names;
    if (files.empty()) return names;
    std::vector<fs::path> wanted;
    for (const fs::path& f : files) {
        std::error_code ec;
        // The fd links name resolved paths, so links in the wanted path must be resolved too or
        // nothing would match.
        const fs::path c = fs::weakly_canonical(f, ec);
        wanted.push_back(ec ? f : c);
    }
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    std::vector<std::string> pids;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name != self)
            pids.push_back(name);
    }
    // By number, so 99 comes before 1000; as text it would come after.
    std::sort(pids.begin(), pids.end(), [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
    for (const std::string& pid : pids) {
        const fs::path fds = fs::path("/proc") / pid / "fd";
        bool holds = false;
        std::error_code fec;
        // A process that has ended or whose folder may not be read sets fec and is passed over.
        for (auto it = fs::directory_iterator(fds, fec); !fec && !holds && it != fs::directory_iterator(); it.increment(fec)) {
            std::error_code lec;
            const fs::path target = fs::read_symlink(it->path(), lec);
            holds = !lec && std::find(wanted.begin(), wanted.end(), target) != wanted.end();
        }
        if (!holds) continue;
        std::string comm;
        std::getline(std::ifstream(fs::path("/proc") / pid / "comm"), comm);
        while (!comm.empty() && (comm.back() == ' ' || comm.back() == '\n')) comm.pop_back();
        // Process 412 without a readable comm becomes "program 412".
        const std::string holder = comm.empty() ? "program " + pid : comm;
        // Several processes of one program give its name once.
        if (std::find(names.begin(), names.end(), holder) == names.end()) names.push_back(holder);
    }
    return names;
}

}  // namespace nim
