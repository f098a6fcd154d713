#include "nim_keyboard.hpp"

#include <linux/uinput.h>

#include <cstring>

namespace nim {

static_assert(sizeof(uinput_user_dev) == UINPUT_SETUP_BYTES);
static_assert(sizeof(input_event) * 2 == KEY_WRITE_BYTES);
static_assert(UI_SET_EVBIT == UI_SET_EVBIT_REQUEST && UI_SET_KEYBIT == UI_SET_KEYBIT_REQUEST);
static_assert(UI_DEV_CREATE == UI_DEV_CREATE_REQUEST && UI_DEV_DESTROY == UI_DEV_DESTROY_REQUEST);
static_assert(EV_SYN == EV_SYN_TYPE && SYN_REPORT == SYN_REPORT_CODE && EV_KEY == EV_KEY_TYPE);
static_assert(BUS_VIRTUAL == BUS_VIRTUAL_TYPE);

const std::vector<std::string> UINPUT_PATHS = {"/dev/uinput", "/dev/input/uinput"};

namespace {

std::string error_text(long minus_errno) { return std::strerror(static_cast<int>(-minus_errno)); }

}  // namespace

VirtualKeyboard::VirtualKeyboard(std::vector<std::string> paths, std::shared_ptr<KeyboardSystem> system)
    : paths_(std::move(paths)), system_(std::move(system)) {}

VirtualKeyboard::~VirtualKeyboard() = default;

std::optional<std::string> VirtualKeyboard::last_error() const {
    std::lock_guard lock(error_mutex_);
    return last_error_;
}

void VirtualKeyboard::set_error(std::optional<std::string> text) {
    std::lock_guard lock(error_mutex_);
    last_error_ = std::move(text);
}

bool VirtualKeyboard::open() {
    std::lock_guard lock(mutex_);
    return open_locked();
}

bool VirtualKeyboard::open_locked() {
    if (fd_ >= 0) return true;
    std::string notes;
    int fd = -1;
    for (const auto& path : paths_) {
        fd = system_->open(path, uinput_open_flags());
        if (fd >= 0) break;
        if (!notes.empty()) notes += "; ";
        notes += path + ": " + error_text(fd);
    }
    if (fd < 0) {
        set_error(paths_.empty() ? "no uinput path" : notes);
        return false;
    }
    auto setup = [&]() -> long {
        if (const int rc = system_->ioctl(fd, UI_SET_EVBIT, EV_KEY); rc < 0) return rc;
        if (const int rc = system_->ioctl(fd, UI_SET_EVBIT, EV_SYN); rc < 0) return rc;
        for (int key = FIRST_DECLARED_KEY; key <= LAST_DECLARED_KEY; ++key)
            if (const int rc = system_->ioctl(fd, UI_SET_KEYBIT, key); rc < 0) return rc;
        uinput_user_dev dev;
        std::memset(&dev, 0, sizeof dev);
        std::strncpy(dev.name, KEYBOARD_DEVICE_NAME, sizeof dev.name - 1);
        dev.id.bustype = BUS_VIRTUAL;
        dev.id.vendor = KEYBOARD_VENDOR_ID;
        dev.id.product = KEYBOARD_PRODUCT_ID;
        dev.id.version = KEYBOARD_VERSION;
        const long n = system_->write(fd, &dev, sizeof dev);
        if (n < 0) return n;
        if (n != static_cast<long>(sizeof dev)) return -EIO;
        return system_->ioctl(fd, UI_DEV_CREATE, 0);
    };
    if (const long rc = setup(); rc < 0) {
        set_error("uinput setup failed: " + error_text(rc));
        system_->close(fd);
        return false;
    }
    fd_ = fd;
    ready_at_ = system_->monotonic() + SETTLE_SECONDS;
    open_ = true;
    set_error(std::nullopt);
    return true;
}

bool VirtualKeyboard::press(const key_events& events) {
    std::lock_guard lock(mutex_);
    if (!open_locked()) return false;
    if (const double wait = ready_at_ - system_->monotonic(); wait > 0) system_->sleep(wait);
    bool first = true;
    for (const auto& [code, value] : events) {
        if (!first) system_->sleep(KEY_EVENT_DELAY_SECONDS);
        first = false;
        input_event records[2];
        std::memset(records, 0, sizeof records);
        records[0].type = EV_KEY;
        records[0].code = static_cast<unsigned short>(code);
        records[0].value = value;
        records[1].type = EV_SYN;
        records[1].code = SYN_REPORT;
        records[1].value = 0;
        long n = system_->write(fd_, records, sizeof records);
        if (n >= 0 && n != static_cast<long>(sizeof records)) n = -EIO;
        if (n < 0) {
            set_error("uinput write failed: " + error_text(n));
            close_locked();
            return false;
        }
    }
    return true;
}

void VirtualKeyboard::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

void VirtualKeyboard::close_locked() {
    if (fd_ < 0) return;
    system_->ioctl(fd_, UI_DEV_DESTROY, 0);
    system_->close(fd_);
    fd_ = -1;
    open_ = false;
}

VirtualKeyboard& get_keyboard() {
    static std::mutex module_lock;
    static std::unique_ptr<VirtualKeyboard> keyboard;
    std::lock_guard lock(module_lock);
    if (!keyboard) keyboard = std::make_unique<VirtualKeyboard>();
    return *keyboard;
}

}  // namespace nim
