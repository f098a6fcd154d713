// The PC voice owner's combinations in words.
#include "pc_voice.hpp"

#include <vector>

namespace nim {

std::string PCVoice::combo_text(const Combo& c) const {
    if (options_.key_name) {
        try {
            // If a key_name lookup throws, the empty catch falls through to the plain describe()
            // below, so a combination still gets a text.
            return c.describe(options_.key_name);
        } catch (const std::exception&) {
        }
    }
    return c.describe();
}

std::string PCVoice::combo_text() const {
    std::vector<std::string> parts;
    // Keyboard comes before controller; an empty combination is skipped here, so no separator is
    // left dangling.
    for (const Combo& c : {keyboard_combo(), controller_combo()})
        if (!c.empty()) parts.push_back(combo_text(c));
    if (parts.empty()) return "Not set";
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += " \u00b7 " + parts[i];
    return out;
}

std::string PCVoice::hold_text() const { return combo_text(combo()); }

}  // namespace nim
