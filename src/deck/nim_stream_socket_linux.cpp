#include "nim_stream_socket.hpp"
#include "nim_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace nim {
namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string errno_text(int e) { return std::string("[Errno ") + std::to_string(e) + "] " + std::strerror(e); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string stream_key_message(std::string_view key_action) {
    std::string out(VOICE_KEY_PREFIX);
    out.push_back('\0');
    out.append(key_action);
    return out;
}

GameStreamSocket::GameStreamSocket(std::string path, std::string account, double timeout_seconds)
    : path_(std::move(path)), account_(std::move(account)), timeout_(timeout_seconds) {}

bool GameStreamSocket::allowed_uid(unsigned uid) const {
    if (uid == 0) return true;
    try {
        return lookup_account(account_).uid == uid;
    } catch (const ProcessError&) {
        return false;
    }
}

bool GameStreamSocket::present(LeveledLogger* logger) const {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) return false;
    std::string why;
    if (S_ISLNK(st.st_mode))
        why = "it is a symbolic link";
    else if (!S_ISSOCK(st.st_mode))
        why = "it is not a socket";
    else if (!allowed_uid(st.st_uid))
        why = "it belongs to user id " + std::to_string(st.st_uid) + ", not root or " + account_;
    if (why.empty()) return true;
    if (logger) logger->warning("Moonlight IPC socket ignored: " + path_ + ": " + why);
    return false;
}

StreamSendResult GameStreamSocket::send(std::string_view bytes) const {
    const double deadline = now() + timeout_;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return {StreamSendResult::failed, "AF_UNIX path too long"};
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return {StreamSendResult::failed, errno_text(errno)};

    // A non-blocking connect, so a stalled listener can't hold the turn past the limit.
    while (true) {
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        const int e = errno;
        const double left = deadline - now();
        if (e == EINPROGRESS) {
            pollfd p{sock.get(), POLLOUT, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
                return {StreamSendResult::failed, "timed out"};
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) return {StreamSendResult::failed, errno_text(err)};
            break;
        }
        if (e == EINTR) continue;
        // A full backlog: a Unix socket answers EAGAIN at once instead of connecting later.
        if (e != EAGAIN) return {StreamSendResult::failed, errno_text(e)};
        if (left <= 0) return {StreamSendResult::failed, "timed out"};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return {StreamSendResult::refused, "peer unknown: " + errno_text(errno)};
    if (!allowed_uid(peer.uid))
        return {StreamSendResult::refused, "the listener runs as user id " + std::to_string(peer.uid) +
                                               ", not root or " + account_};

    while (!bytes.empty()) {
        const ssize_t n = ::send(sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int e = errno;
        if (n < 0 && e == EINTR) continue;
        if (n < 0 && e != EAGAIN && e != EWOULDBLOCK) return {StreamSendResult::failed, errno_text(e)};
        const double left = deadline - now();
        pollfd p{sock.get(), POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
            return {StreamSendResult::failed, "timed out"};
    }
    return {StreamSendResult::sent, {}};
}

}  // namespace nim
