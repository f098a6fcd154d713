#include "win_tray.hpp"

#include "nim_utf8.hpp"

namespace nim {

std::u16string tray_tip_units(std::string_view tip) {
    std::u16string units = to_utf16(tip);
    if (units.size() > TRAY_TIP_UNITS) {
        units.resize(TRAY_TIP_UNITS);
        // a lone high surrogate at the end would show as a broken character
        if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    }
    return units;
}

std::optional<std::string> tray_menu_event(int id) {
    for (const TrayMenuItem& item : MENU_ITEMS) {
        if (item.id == id) return std::string(item.event);
    }
    return std::nullopt;
}

}  // namespace nim
