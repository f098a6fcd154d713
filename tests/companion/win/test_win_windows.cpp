// The rules of window placement and looks that need no window: colours, scales, overlaps.
#include "win_windows.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

TEST(WinWindows, ColourTextsAsColorref) {
    constexpr std::uint32_t def = 0x123456;
    const struct {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"#1e2a5a", 5909022},    {"#ffffff", 16777215}, {"#FFFFFF", 16777215}, {"1e2a5a", 0x5A2A1E},
        {"##1e2a5a", 0x5A2A1E},  {"#000000", 0},        {"#ff0000", 0x0000FF}, {"#1e2a5aff", 0x5A2A1E},
        {"", def},               {"#", def},            {"#12", def},          {"zzzzzz", def},
        {"#1e2a5g", def},        {"# 1e2a5a", def},     {"#-1e2a5", def},
    };
    for (const auto& c : cases) EXPECT_EQ(colorref(c.text, def), c.value) << '"' << c.text << '"';
}

TEST(WinWindows, ScaleFromEffectiveDpi) {
    const struct {
        double dpi;
        double scale;
    } cases[] = {{96, 1.0}, {120, 1.25}, {144, 1.5}, {168, 1.75}, {192, 2.0}, {72, 1.0}, {0, 1.0}, {-5, 1.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(scale_for_dpi(c.dpi), c.scale) << c.dpi;
}

TEST(WinWindows, RectanglesOverlapByOnePixelOrMore) {
    const Rect screen{0, 0, 1920, 1080};
    EXPECT_TRUE(overlaps({1919, 1079, 2500, 1500}, screen));
    EXPECT_TRUE(overlaps({-500, -500, 1, 1}, screen));
    EXPECT_TRUE(overlaps({100, 100, 200, 200}, screen));
    EXPECT_FALSE(overlaps({1920, 0, 2500, 500}, screen));     // right is exclusive
    EXPECT_FALSE(overlaps({-500, -500, 0, 0}, screen));
    EXPECT_FALSE(overlaps({-20000, -20000, -19600, -19700}, screen));
}

}  // namespace
}  // namespace nim
