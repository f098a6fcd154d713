#pragma once
// The Deck's virtual keyboard: a uinput device the service creates once and keeps, so the
// game on the Deck (or the streaming client forwarding to a PC) sees ordinary key events.
#include "nim_delivery.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nim {

inline constexpr int EV_SYN_TYPE = 0;
inline constexpr int SYN_REPORT_CODE = 0;
inline constexpr int EV_KEY_TYPE = 1;
inline constexpr int FIRST_DECLARED_KEY = 1;
inline constexpr int LAST_DECLARED_KEY = 255;
inline constexpr unsigned long UI_SET_EVBIT_REQUEST = 0x40045564;
inline constexpr unsigned long UI_SET_KEYBIT_REQUEST = 0x40045565;
inline constexpr unsigned long UI_DEV_CREATE_REQUEST = 0x5501;
inline constexpr unsigned long UI_DEV_DESTROY_REQUEST = 0x5502;
inline constexpr int BUS_VIRTUAL_TYPE = 6;
inline constexpr unsigned short KEYBOARD_VENDOR_ID = 0x0566;
inline constexpr unsigned short KEYBOARD_PRODUCT_ID = 1;
inline constexpr unsigned short KEYBOARD_VERSION = 1;
inline constexpr const char* KEYBOARD_DEVICE_NAME = "Nimbrel virtual keyboard";
inline constexpr double SETTLE_SECONDS = 0.5;
inline constexpr double KEY_EVENT_DELAY_SECONDS = 0.012;
inline constexpr std::size_t UINPUT_SETUP_BYTES = 1116;
inline constexpr std::size_t KEY_WRITE_BYTES = 48;  // the event and its sync report
extern const std::vector<std::string> UINPUT_PATHS;

// The system calls the keyboard makes. Each answers its result, or minus errno.
class KeyboardSystem {
public:
    virtual ~KeyboardSystem() = default;
    virtual int open(const std::string& path, int flags) = 0;
    virtual long write(int fd, const void* data, std::size_t size) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, long arg) = 0;
    virtual void sleep(double seconds) = 0;
    virtual double monotonic() = 0;
};
// The real calls.
std::shared_ptr<KeyboardSystem> linux_keyboard_system();
// The open flags: write-only and non-blocking.
int uinput_open_flags();

class VirtualKeyboard {
public:
    explicit VirtualKeyboard(std::vector<std::string> paths = UINPUT_PATHS,
                             std::shared_ptr<KeyboardSystem> system = linux_keyboard_system());
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    bool open();
    bool press(const key_events& events);
    void close();
    bool is_open() const { return open_.load(); }
    std::optional<std::string> last_error() const;

private:
    bool open_locked();
    void close_locked();
    void set_error(std::optional<std::string> text);

    const std::vector<std::string> paths_;
    const std::shared_ptr<KeyboardSystem> system_;
    std::mutex mutex_;  // held over a whole sequence, waits included
    int fd_ = -1;
    double ready_at_ = 0.0;
    // read without the keyboard's lock
    std::atomic<bool> open_{false};
    mutable std::mutex error_mutex_;
    std::optional<std::string> last_error_;
};

// The process-wide keyboard, made on first use.
VirtualKeyboard& get_keyboard();

}  // namespace nim
