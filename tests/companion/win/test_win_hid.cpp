// This machine's HID library (hidraw): the Windows build has no such library yet.
#include "win_hid.hpp"
#include "win_steam_pads.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nim {
namespace {

// hidapi's hidraw body: it starts, and lists Valve devices alone (none where none is plugged in).
TEST(SteamPads, TheSystemLibraryListsOnlyValveDevices) {
    const auto hid = system_hid();
    ASSERT_TRUE(hid);
    ASSERT_TRUE(hid->init());
    for (const HidLibrary::Device& device : hid->enumerate(VALVE_VENDOR_ID)) {
        EXPECT_EQ(device.vendor_id, VALVE_VENDOR_ID);
        EXPECT_FALSE(device.path.empty());
    }
    EXPECT_THROW(hid->open("/nonexistent/hidraw"), std::runtime_error);
}

}  // namespace
}  // namespace nim
