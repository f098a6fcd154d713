#pragma once
// Which handheld gaming PC this is, from the maker and model texts the firmware reports.
#include "nim_json.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace nim {

// The firmware's texts by field name (only the fields that exist and are text).
using BiosFields = std::map<std::string, std::string>;

// The BIOS key under HKEY_LOCAL_MACHINE, readable without administrator rights.
inline constexpr const char* BIOS_KEY = "HARDWARE\\DESCRIPTION\\System\\BIOS";
inline constexpr std::array<const char*, 4> BIOS_FIELDS = {"SystemManufacturer", "SystemProductName",
                                                          "SystemFamily", "SystemVersion"};
inline constexpr const char* HANDHELD_TEST_SWITCH = "handheld (test switch)";

struct HandheldPattern {
    const char* pattern;  // Python syntax, searched ignoring case
    const char* name;
};
// Tried in this order; the first match names the handheld.
inline constexpr std::array<HandheldPattern, 8> HANDHELDS = {{
    {R"(\bROG\s*(Xbox\s*)?Ally\b|\bRC7[1-3])", "ROG Ally"},
    {R"(\bLegion\s*Go\b)", "Legion Go"},
    {R"(\bClaw\b.*\bMSI\b|\bMicro-Star\b.*\bClaw\b|\bMSI\b.*\bClaw\b)", "MSI Claw"},
    {R"(\bValve\b.*\b(Jupiter|Galileo)\b)", "Steam Deck"},
    {R"(\bAYA\s*NEO\b|\bAYANEO\b)", "AYANEO"},
    {R"(\bONEXPLAYER\b|\bONEXFLY\b|\bONE-NETBOOK\b)", "OneXPlayer"},
    {R"(\bZOTAC\b.*\bZONE\b)", "Zotac Zone"},
    {R"(\bGPD\b.*\bWIN\b|\bG16(17|18|19)-0\d\b)", "GPD Win"},
}};

// The four fields, trimmed; empty when they can't be read. Windows reads BIOS_KEY; this
// machine reads its DMI folder (read_dmi of DMI_FOLDER).
BiosFields read_bios();
// Windows only: the four text values of a key under HKEY_LOCAL_MACHINE.
BiosFields read_bios_key(const std::string& subkey);

// This machine's firmware texts: sys_vendor, product_name, product_family and
// product_version of a DMI folder, as the four BIOS fields.
inline constexpr const char* DMI_FOLDER = "/sys/class/dmi/id";
BiosFields read_dmi(const std::filesystem::path& folder);

// The handheld's name, or none for an ordinary PC.
std::optional<std::string> handheld_name(const BiosFields& fields);

// The setting `handheld` decides when it is exactly true or false; otherwise the fields
// (read_bios when none are given) do. Never throws: an error answers none.
std::optional<std::string> detect(const Json& override_value = nullptr,
                                  const std::optional<BiosFields>& fields = std::nullopt);

}  // namespace nim
