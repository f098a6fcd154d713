#include "test_support.hpp"

#include "nim_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace nim::test {

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

fs::path test_data() {
    const fs::path named = build_dir() / "test_data_dir.txt";
    std::ifstream in(named);
    std::string folder;
    if (!std::getline(in, folder) || folder.empty()) throw std::runtime_error("no test data folder named in " + named.string());
    return folder;
}

TempDir::TempDir() {
    const char* root = std::getenv("NIM_TEST_ROOT");
    fs::path base = (root && *root) ? fs::path(root) : fs::temp_directory_path();
    fs::create_directories(base);
    std::random_device rd;
    for (;;) {
        fs::path p = base / ("t" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        if (fs::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}

int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {
std::atomic<bool> g_read_failed{false};
}

FailReadOnce::FailReadOnce(fs::path path) {
    g_read_failed = false;
    auto armed = std::make_shared<std::atomic<bool>>(true);
    set_read_fault_hook([path = std::move(path), armed](const fs::path& p) {
        if (p.lexically_normal() != path.lexically_normal() || !armed->exchange(false)) return std::error_code();
        g_read_failed = true;
        return std::error_code(EIO, std::generic_category());
    });
}

FailReadOnce::~FailReadOnce() { set_read_fault_hook(nullptr); }

bool FailReadOnce::used() const { return g_read_failed.load(); }

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace nim::test
