// The system's HID library: hidapi over hidraw here, its Windows backend in the Windows build.
#include "win_hid.hpp"
#include "win_steam_pads.hpp"

#ifdef _WIN32
#include "win_test_support_win32.hpp"
#endif

#include <gtest/gtest.h>

#include <stdexcept>

namespace nim {
namespace {

// It starts, and lists Valve devices alone (none where none is plugged in).
TEST(SteamPads, TheSystemLibraryListsOnlyValveDevices) {
    const auto hid = system_hid();
    ASSERT_TRUE(hid);
#ifdef _WIN32
    if (!hid->init()) {
        NIM_SKIP_UNDER_WINE("hid_init");
    }
    const char* missing = "\\\\?\\hid#vid_28de&pid_0000#0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
#else
    const char* missing = "/nonexistent/hidraw";
#endif
    ASSERT_TRUE(hid->init());
    for (const HidLibrary::Device& device : hid->enumerate(VALVE_VENDOR_ID)) {
        EXPECT_EQ(device.vendor_id, VALVE_VENDOR_ID);
        EXPECT_FALSE(device.path.empty());
    }
    EXPECT_THROW(hid->open(missing), std::runtime_error);
}

}  // namespace
}  // namespace nim
