#pragma once
// What the Win32 bodies ask of Windows where a test needs a different answer than the
// machine gives (Wine stubs the Restart Manager, DWM, elevation, HID and several tools).
// Each seam left empty means the real call; the bodies take a WinSeams when they are made.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nim {

// The HID calls behind the controller reader, so report decoding and the device scan can
// run against a fake.
class HidDevice {
public:
    virtual ~HidDevice() = default;  // closes the device; a failure to close is ignored
    // One input report of at most max_bytes; empty when none came within the time-out.
    // Throws std::runtime_error when the device is gone.
    virtual std::vector<unsigned char> read(std::size_t max_bytes, int timeout_ms) = 0;
};

class HidLibrary {
public:
    struct Device {
        std::string path;
        unsigned short vendor_id = 0;
        unsigned short product_id = 0;
        unsigned short usage_page = 0;
        unsigned short usage = 0;
        int interface_number = -1;
        std::string product_string;
    };
    virtual ~HidLibrary() = default;
    // False when HID cannot be used at all (Wine lacks a call the library needs).
    virtual bool init() = 0;
    // The devices of this vendor, any product.
    virtual std::vector<Device> enumerate(unsigned short vendor_id) = 0;
    // Throws std::runtime_error with the reason when it can't be opened.
    virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

struct WinSeams {
    // Where schtasks, whoami and netsh come from; empty: the system folder.
    std::filesystem::path tool_folder;
    // Whether this process runs elevated; empty: the process token answers.
    std::function<bool()> elevated;
    // The executables holding any of these files open; empty: the Restart Manager asks.
    std::function<std::vector<std::filesystem::path>(const std::vector<std::filesystem::path>&)> file_holders;
    // DwmSetWindowAttribute (window handle, attribute, value, size) answering an HRESULT;
    // empty: dwmapi's own.
    std::function<long(void*, unsigned long, const void*, unsigned long)> set_window_attribute;
    // The keyboard's own name of a key (GetKeyNameText of a scan code with the extended
    // bit); empty: the system's.
    std::function<std::string(unsigned scan_code, bool extended)> key_name_text;
    // The HID library; empty: hidapi's (system_hid).
    std::shared_ptr<HidLibrary> hid;
    // Whether the link addon is installed in a WoW client folder; empty: never (the app,
    // which knows the addon's folders, fills it).
    std::function<bool(const std::filesystem::path&)> link_addon_installed;
    // Whether a process may be the WoW the process scan reports; empty: any process. Tests
    // name their own, so WoW-named programs of other tests or checkouts beside them don't count.
    std::function<bool(long long pid)> wow_candidate;
    // This machine's X11 typist remaps spare key codes for the characters its keymap lacks;
    // before a code changes again (or the map is put back) it waits here until the reader has
    // read `keys` keys, all this desktop has sent. Empty: a settle of a few frames.
    std::function<void(std::size_t keys)> wait_keys_read;
};

// Records each DWM attribute call and answers S_OK, for tests of a window's looks.
class DwmRecorder {
public:
    struct Call {
        void* window = nullptr;
        unsigned long attribute = 0;
        std::vector<unsigned char> value;
        bool operator==(const Call&) const = default;
    };
    std::function<long(void*, unsigned long, const void*, unsigned long)> seam() {
        return [this](void* window, unsigned long attribute, const void* value, unsigned long size) {
            const auto* bytes = static_cast<const unsigned char*>(value);
            calls.push_back({window, attribute, std::vector<unsigned char>(bytes, bytes + size)});
            return 0L;
        };
    }
    std::vector<Call> calls;
};

}  // namespace nim
