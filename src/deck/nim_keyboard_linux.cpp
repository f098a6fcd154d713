#include "nim_keyboard.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace nim {
namespace {

class LinuxKeyboardSystem : public KeyboardSystem {
public:
    int open(const std::string& path, int flags) override {
        const int fd = ::open(path.c_str(), flags);
        return fd >= 0 ? fd : -errno;
    }
    long write(int fd, const void* data, std::size_t size) override {
        ssize_t n;
        do n = ::write(fd, data, size);
        while (n < 0 && errno == EINTR);
        return n >= 0 ? static_cast<long>(n) : -errno;
    }
    int close(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }
    int ioctl(int fd, unsigned long request, long arg) override {
        return ::ioctl(fd, request, arg) >= 0 ? 0 : -errno;
    }
    void sleep(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
    double monotonic() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

std::shared_ptr<KeyboardSystem> linux_keyboard_system() { return std::make_shared<LinuxKeyboardSystem>(); }

int uinput_open_flags() { return O_WRONLY | O_NONBLOCK | O_CLOEXEC; }

}  // namespace nim
