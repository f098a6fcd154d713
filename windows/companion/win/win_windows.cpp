/*
 * Stateless arithmetic on colours, DPI and rectangles, with colorref reading its digits through
 * hex_digit.
 */
#include "win_windows.hpp"

#include <algorithm>

namespace nim {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::uint32_t colorref(std::string_view color, std::uint32_t def) {
    const auto start = color.find_first_not_of('#');
    // Empty or all-"#" text stops here; characters after the sixth digit are ignored.
    if (start == std::string_view::npos || color.size() - start < 6) return def;
    std::uint32_t rgb[3] = {0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        const int d = hex_digit(color[start + static_cast<std::size_t>(i)]);
        if (d < 0) return def;
        rgb[i / 2] = rgb[i / 2] * 16 + static_cast<std::uint32_t>(d);
    }
    // Red goes in the low byte: "#1e2a5a" gives 0x005a2a1e.
    return rgb[0] | (rgb[1] << 8) | (rgb[2] << 16);
}

double scale_for_dpi(double dpi) { return std::max(1.0, dpi / 96.0); }

bool overlaps(const Rect& a, const Rect& b) {
    // Strict comparisons, as right and bottom are exclusive: spans 0-100 and 100-200 only touch.
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace nim
