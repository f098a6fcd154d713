/*
 * Implements the helpers that need no system calls of their own: temporary folders, loopback
 * sockets, a one-time read failure and sorted folder listings. The objects undo their effect in
 * their destructors, so a test that ends early leaves neither folders nor hooks for the next one.
 */
#include "test_support.hpp"

#include "nim_files.hpp"
#include "nim_paths.hpp"
#include "nim_process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace nim::test {

fs::path test_data() {
    const fs::path named = build_dir() / "test_data_dir.txt";
    std::ifstream in(named);
    std::string folder;
    if (!std::getline(in, folder) || folder.empty())
        throw std::runtime_error("no test data folder named in " + path_utf8(named));
    // UTF-8 on every system (on Windows a drive the build named).
    return utf8_path(folder);
}

TempDir::TempDir() {
    const std::optional<fs::path> root = env_folder("NIM_TEST_ROOT");
    fs::path base = root ? *root : fs::temp_directory_path();
    fs::create_directories(base);
    std::random_device rd;
    for (;;) {
        fs::path p = base / ("t" + std::to_string(this_process_id()) + "-" + std::to_string(rd()));
        // create_directory returns false when the name is already taken, and the loop then draws
        // another number; real errors throw.
        if (fs::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken permissions away, and a folder the owner cannot read or write cannot
    // be emptied. Errors go to ec because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

int free_tcp_port() {
    const SocketHandle s = tcp_listen(loopback_endpoint(0), ListenOptions{.reuse_address = false});
    return local_port(s.get());
}

std::pair<SocketHandle, SocketHandle> connected_pair() {
    const SocketHandle listener = tcp_listen(loopback_endpoint(0));
    int error = 0;
    // Connecting before accepting works on one thread because the system completes the handshake
    // for a listening socket.
    SocketHandle a = tcp_connect(loopback_endpoint(local_port(listener.get())), 10.0, error);
    if (!a) throw_socket_error(error, "connect");
    Accepted b = accept_connection(listener.get(), 10.0);
    if (b.status != AcceptStatus::accepted) throw_socket_error(b.error, "accept");
    set_no_delay(a.get());
    set_no_delay(b.socket.get());
    return {std::move(a), std::move(b.socket)};
}

namespace {
std::atomic<bool> g_read_failed{false};
}

FailReadOnce::FailReadOnce(fs::path path) {
    g_read_failed = false;
    // Shared, because copies of the hook must use up the same single shot and an atomic cannot be
    // copied.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    set_read_fault_hook([path = std::move(path), armed](const fs::path& p) {
        // The path is compared first, so reads of other files do not spend the shot. exchange lets
        // exactly one matching read see true, even with several threads.
        if (p.lexically_normal() != path.lexically_normal() || !armed->exchange(false)) return std::error_code();
        g_read_failed = true;
        return std::error_code(EIO, std::generic_category());
    });
}

FailReadOnce::~FailReadOnce() { set_read_fault_hook(nullptr); }

bool FailReadOnce::used() const { return g_read_failed.load(); }

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(path_utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace nim::test
