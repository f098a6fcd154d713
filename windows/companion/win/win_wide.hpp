#pragma once
// UTF-8 to and from the UTF-16 of the wide Win32 calls (Win32 bodies only).
#include "nim_utf8.hpp"

#include <string>
#include <string_view>

namespace nim {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the Win32 bodies need a 16-bit wchar_t");

inline std::wstring wide(std::string_view text) {
    const std::u16string units = to_utf16(text);
    return std::wstring(units.begin(), units.end());
}

inline std::string narrow(std::wstring_view text) {
    return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace nim
