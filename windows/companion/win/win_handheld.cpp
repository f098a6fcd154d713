/*
 * Joins the firmware texts into one line and searches it with each pattern in table order, so a
 * pattern can find the maker in one field and the model in another. detect puts the override in
 * front of this and turns any exception into no answer.
 */
#include "win_handheld.hpp"

#include "nim_regex.hpp"

#include <vector>

namespace nim {

namespace {

// Compiled once, on first use, in the order of HANDHELDS, so that an index here also finds the
// name there.
const std::vector<Regex>& handheld_patterns() {
    static const std::vector<Regex> compiled = [] {
        std::vector<Regex> out;
        for (const HandheldPattern& row : HANDHELDS) out.emplace_back(row.pattern, Regex::IGNORECASE);
        return out;
    }();
    return compiled;
}

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

std::optional<std::string> handheld_name(const BiosFields& fields) {
    std::string text;
    for (std::size_t i = 0; i < BIOS_FIELDS.size(); ++i) {
        // The space keeps words of neighbouring fields apart, so the patterns' word boundaries
        // still hold.
        if (i) text += ' ';
        if (const auto it = fields.find(BIOS_FIELDS[i]); it != fields.end()) text += it->second;
    }
    if (blank(text)) return std::nullopt;
    const auto& patterns = handheld_patterns();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (patterns[i].search(text)) return std::string(HANDHELDS[i].name);
    }
    return std::nullopt;
}

std::optional<std::string> detect(const Json& override_value, const std::optional<BiosFields>& fields) {
    try {
        // Only a JSON boolean decides; null, 1 or "true" fall through to the fields.
        if (override_value.is_boolean()) {
            if (override_value.get<bool>()) return std::string(HANDHELD_TEST_SWITCH);
            return std::nullopt;
        }
        return handheld_name(fields ? *fields : read_bios());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace nim
