// hidapi: its hidraw backend here (/dev/hidraw* through udev; reading needs the device
// node's rights), its Windows backend (hid.dll and the configuration manager) there. A
// controller that can't be opened is reported by the reader and not tried again.
#include "win_hid.hpp"

#include "nim_utf8.hpp"

#include <hidapi.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cwchar>
#include <mutex>
#include <stdexcept>

namespace nim {

namespace {

// hidapi's wide strings: UTF-16 on Windows, code points here.
std::string text_of(const wchar_t* wide) {
    if (!wide) return "";
    if constexpr (sizeof(wchar_t) == sizeof(char16_t))
        return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(wide), std::wcslen(wide)));
    std::u32string code_points;
    for (; *wide; ++wide) code_points.push_back(static_cast<char32_t>(*wide));
    return encode_utf8(code_points);
}

class HidapiDevice : public HidDevice {
public:
    explicit HidapiDevice(hid_device* device) : device_(device) {}
    ~HidapiDevice() override { hid_close(device_); }
    HidapiDevice(const HidapiDevice&) = delete;
    HidapiDevice& operator=(const HidapiDevice&) = delete;

    std::vector<unsigned char> read(std::size_t max_bytes, int timeout_ms) override {
        std::vector<unsigned char> buffer(max_bytes);
        const int got = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
        if (got < 0) {
            const std::string why = text_of(hid_error(device_));
            throw std::runtime_error(why.empty() ? "read failed" : why);
        }
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

private:
    hid_device* device_;
};

class HidapiLibrary : public HidLibrary {
public:
    bool init() override {
        std::call_once(once_, [this] {
#ifdef _WIN32
            // hidapi loads "hid.dll" by its bare name, which looks in the program's own,
            // user-writable folder first; loaded from the system folder beforehand, that
            // copy is the one it gets.
            LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
            ready_ = hid_init() == 0;
        });
        return ready_;
    }

    std::vector<Device> enumerate(unsigned short vendor_id) override {
        std::vector<Device> out;
        hid_device_info* list = hid_enumerate(vendor_id, 0);
        for (const hid_device_info* info = list; info; info = info->next) {
            Device d;
            d.path = info->path ? info->path : "";
            d.vendor_id = info->vendor_id;
            d.product_id = info->product_id;
            d.usage_page = info->usage_page;
            d.usage = info->usage;
            d.interface_number = info->interface_number;
            d.product_string = text_of(info->product_string);
            if (!d.path.empty()) out.push_back(std::move(d));
        }
        hid_free_enumeration(list);
        return out;
    }

    std::unique_ptr<HidDevice> open(const std::string& path) override {
        hid_device* device = hid_open_path(path.c_str());
        if (!device) {
            const std::string why = text_of(hid_error(nullptr));
            throw std::runtime_error(why.empty() ? "can't open " + path : why);
        }
        return std::make_unique<HidapiDevice>(device);
    }

private:
    std::once_flag once_;
    bool ready_ = false;
};

}  // namespace

std::shared_ptr<HidLibrary> system_hid() {
    static const std::shared_ptr<HidLibrary> library = std::make_shared<HidapiLibrary>();
    return library;
}

}  // namespace nim
