// The tray's tip as it fits its field, and the menu's events.
#include "win_tray.hpp"

#include "nim_utf8.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

TEST(TrayIcon, TheTipFitsItsField) {
    EXPECT_EQ(tray_tip_units("Nimbrel: ready"), u"Nimbrel: ready");
    EXPECT_EQ(tray_tip_units(std::string(200, 'a')), std::u16string(127, u'a'));
    EXPECT_EQ(tray_tip_units(std::string(127, 'b')), std::u16string(127, u'b'));
    EXPECT_EQ(tray_tip_units(""), u"");
    // units, not bytes: 200 two-byte characters give 127 of them
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "\xC3\xBC";
    EXPECT_EQ(tray_tip_units(umlauts), std::u16string(127, u'\u00FC'));
    // a pair that would be cut in half is left out whole
    const std::string tail = std::string(126, 'c') + "\xF0\x9F\x8E\xA4";
    EXPECT_EQ(tray_tip_units(tail), std::u16string(126, u'c'));
    EXPECT_EQ(tray_tip_units(std::string(125, 'c') + "\xF0\x9F\x8E\xA4").size(), 127u);
}

TEST(TrayIcon, MenuRowsAndTheirEvents) {
    ASSERT_EQ(MENU_ITEMS.size(), 4u);
    EXPECT_STREQ(MENU_ITEMS[0].label, "Open Nimbrel");
    EXPECT_STREQ(MENU_ITEMS[3].label, "Quit");
    EXPECT_EQ(tray_menu_event(1), "open");
    EXPECT_EQ(tray_menu_event(2), "panel");
    EXPECT_EQ(tray_menu_event(3), "autostart");
    EXPECT_EQ(tray_menu_event(4), "quit");
    EXPECT_EQ(tray_menu_event(0), std::nullopt);  // dismissed
    EXPECT_EQ(tray_menu_event(5), std::nullopt);
}

}  // namespace
}  // namespace nim
