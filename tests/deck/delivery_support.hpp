/*
 * Replaces what key and message delivery talks to with doubles that record it. Keyboard system
 * calls and log lines are kept in memory, while the Unix listener accepts real connections on its
 * own thread and keeps what each one sent. The recorders guard their lists with a mutex, because
 * the code under test may call them from several threads, and their query methods return copies or
 * plain values. A small helper writes executable scripts.
 */
#pragma once
// What the delivery tests share: a recording stand-in for the keyboard's system calls, a
// logger that keeps its lines, a Unix listener that collects messages, and scripts.
#include "nim_delivery.hpp"
#include "nim_files.hpp"
#include "nim_keyboard.hpp"
#include "test_support.hpp"

#include <linux/input.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nim::test {

// Nothing reaches the kernel: calls are recorded and succeed unless a test has set up an error,
// which is returned as a negative errno. The fields are public, so a test that reads them while
// another thread is still running must hold the mutex itself. It must not hold it when calling a
// method, since the methods lock it too.
class RecordingSystem : public KeyboardSystem {
public:
    struct Ioctl {
        unsigned long request;
        long arg;
        bool operator==(const Ioctl&) const = default;
    };

    int open(const std::string& path, int flags) override {
        std::lock_guard lock(mutex);
        opens.push_back(path);
        open_flags = flags;
        // The map holds positive errno values: EACCES, 13, is returned as -13. The failed attempt
        // is already in the list of opens.
        if (auto it = open_errors.find(path); it != open_errors.end()) return -it->second;
        return next_fd++;
    }
    long write(int, const void* data, std::size_t size) override {
        {
            std::lock_guard lock(mutex);
            // Counts recorded writes from zero, so 3 makes the fourth write fail. The failure
            // happens once and is not recorded, and the next write succeeds.
            if (fail_write_at && writes.size() == *fail_write_at) {
                fail_write_at.reset();
                return -ENODEV;
            }
            writes.emplace_back(static_cast<const char*>(data), size);
        }
        // Runs after the lock is released, so the callback may call key_writes or other methods
        // without a deadlock. The size tells key writes from the setup record, and only the first
        // event is passed on.
        if (on_key && size == KEY_WRITE_BYTES) {
            input_event ev;
            std::memcpy(&ev, data, sizeof ev);
            on_key(ev.code, ev.value);
        }
        return static_cast<long>(size);
    }
    int close(int fd) override {
        std::lock_guard lock(mutex);
        closed.push_back(fd);
        return 0;
    }
    int ioctl(int, unsigned long request, long arg) override {
        std::lock_guard lock(mutex);
        ioctls.push_back({request, arg});
        // The call was just added, so size minus one is its own index. A failing call stays in the
        // list, unlike a failing write.
        if (fail_ioctl_at && ioctls.size() - 1 == *fail_ioctl_at) return -EPERM;
        return 0;
    }
    void sleep(double seconds) override {
        {
            std::lock_guard lock(mutex);
            sleeps.push_back(seconds);
            // Simulated time moves by the full amount: sleeping 0.05 at 100.0 makes monotonic
            // return 100.05, though little real time passes.
            now += seconds;
        }
        // lets another pressing thread run, so a missing lock would show
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double monotonic() override {
        std::lock_guard lock(mutex);
        return now;
    }
    // The key events written after the setup record, in order.
    std::vector<std::pair<int, int>> key_writes() {
        std::lock_guard lock(mutex);
        std::vector<std::pair<int, int>> out;
        for (const auto& w : writes) {
            if (w.size() != KEY_WRITE_BYTES) continue;
            input_event ev[2];
            // A key write holds two events; the bytes are copied into properly typed storage and
            // only the first event is reported.
            std::memcpy(ev, w.data(), sizeof ev);
            out.emplace_back(ev[0].code, ev[0].value);
        }
        return out;
    }

    // Called with each key event written, outside the lock (a double of the game).
    std::function<void(int code, int value)> on_key;

    std::mutex mutex;
    std::map<std::string, int> open_errors;
    std::vector<std::string> opens;
    int open_flags = 0;
    int next_fd = 7;
    std::vector<std::string> writes;
    std::vector<int> closed;
    std::vector<Ioctl> ioctls;
    std::vector<double> sleeps;
    std::optional<std::size_t> fail_write_at, fail_ioctl_at;
    double now = 100.0;
};


class RecordingLogger : public LeveledLogger {
public:
    void debug(std::string_view m) override { add("debug", m); }
    void info(std::string_view m) override { add("info", m); }
    void warning(std::string_view m) override { add("warning", m); }
    void error(std::string_view m) override { add("error", m); }
    std::vector<std::pair<std::string, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Needs the exact level and the whole message, whereas mentions accepts a fragment at any
    // level.
    bool has(const std::string& level, const std::string& message) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.first == level && l.second == message) return true;
        return false;
    }
    bool mentions(const std::string& fragment) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.second.find(fragment) != std::string::npos) return true;
        return false;
    }
    std::size_t count(const std::string& level) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // The comparison adds 1 for a matching line and 0 otherwise.
        for (const auto& l : lines_) n += l.first == level;
        return n;
    }

private:
    void add(const char* level, std::string_view m) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, std::string(m));
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

// A Unix stream listener that keeps what each connection sent.
class UnixListener {
public:
    explicit UnixListener(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure is zeroed and one byte is left over, so the path always ends in a null; a
        // longer path is cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // Binding creates the socket file and fails if the path already exists, which is reported
        // as an exception.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the descriptor is closed, so the loop never polls a closed one.
    // A client that keeps its connection open holds up the join, because run reads until the end
    // of the stream.
    ~UnixListener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t connections() const { return connections_.load(); }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop notice the stop flag when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Counted on accept, before reading, so connections() can be ahead of the number of
            // messages.
            ++connections_;
            std::string got;
            char buf[65536];
            // Everything up to the peer's close becomes one message, and a connection that sent
            // nothing adds an empty one.
            for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
            ::close(c);
            // Locked only after reading, so a slow sender does not block messages().
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(got));
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread thread_;
};

// An executable shell script.
inline std::string write_script(const fs::path& path, const std::string& body) {
    // The file is written first and made executable afterwards; the body needs no interpreter line
    // of its own.
    write_file_atomic(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
}

}  // namespace nim::test
