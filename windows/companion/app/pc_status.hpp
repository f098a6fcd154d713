#pragma once
// The status line at the top of the main page, the Settings rows This PC, Steam Deck and
// Push-to-talk, the gear's "!", and the rewording every pop-up text passes. Pure functions
// of one flat snapshot (built by the window shell): no platform, no clock, no state. Every
// key is read with a default, so any JSON object works and nothing here throws.
#include "nim_json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nim {

struct StatusColour {
    const char* name;
    const char* hex;
};
inline constexpr std::array<StatusColour, 6> COLOURS = {{
    {"ok", "#4ade80"},
    {"busy", "#60a5fa"},
    {"error", "#f87171"},
    {"nowow", "#fb923c"},
    {"pc", "#2dd4bf"},
    {"off", "#6b7280"},
}};
// The hex value of a colour name; "" for a name not in the table.
std::string colour_hex(std::string_view name);

struct status_line_t {
    std::string text;
    std::string colour;  // a name of COLOURS
    bool warn = false;   // the line needs the player: lights the gear's "!"
    bool operator==(const status_line_t&) const = default;
    Json to_json() const;  // text, colour (hex), warn, kind (the name)
};

struct settings_row {
    std::optional<std::string> dot;  // a colour name; none for a row without a dot
    std::string value;
    bool value_warn = false;
    bool warn = false;
    bool operator==(const settings_row&) const = default;
    Json to_json() const;  // the dot as its hex value, null without one
};

status_line_t status_line(const Json& snapshot);
settings_row this_pc_row(const Json& snapshot, const std::optional<status_line_t>& status = std::nullopt);
settings_row deck_row(const Json& snapshot);
settings_row ptt_row(const Json& snapshot);
bool gear_warn(const Json& snapshot, const std::optional<status_line_t>& status = std::nullopt);
// "v1.2.3" for a version starting with a digit; any other text as it is.
std::string shown_version(const Json& version);
// (title, body) in the player's words.
std::pair<std::string, std::string> plain_toast(std::string title, std::string body);

}  // namespace nim
