/*
 * Reads the firmware texts from the registry, opening the key once and asking for each field in
 * turn. A field that can't be read is left out, while a blank one is kept as an empty string. A
 * key that can't be opened gives an empty map.
 */
#include "win_handheld.hpp"

#include "win_wide.hpp"

#include <windows.h>

#include <vector>

namespace nim {

namespace {

// One REG_SZ value; none when it is missing, of another type or can't be read.
std::optional<std::string> text_value(HKEY key, const char* name) {
    const std::wstring wname = wide(name);
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer this call only reports the type and the size in bytes.
    if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    // Expandable strings are taken too, with their %NAME% parts left as they are.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // One extra character leaves room for an odd byte count: 14 bytes give 7 + 1 = 8 characters.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS)
        return std::nullopt;
    // Checked again because the value may have been replaced between the two calls.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // Registry text need not end in a NUL, so the length is also limited by the bytes received.
    std::wstring value(buf.data(), wcsnlen(buf.data(), got / sizeof(wchar_t)));
    std::string text = narrow(value);
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

BiosFields read_bios() { return read_bios_key(BIOS_KEY); }

BiosFields read_bios_key(const std::string& subkey) {
    BiosFields fields;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return fields;
    for (const char* name : BIOS_FIELDS) {
        if (auto value = text_value(key, name)) fields[name] = std::move(*value);
    }
    RegCloseKey(key);
    return fields;
}

}  // namespace nim
