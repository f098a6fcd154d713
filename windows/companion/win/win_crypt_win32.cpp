// DPAPI for the current user: only the same Windows account can open what it protects.
#include "win_crypt.hpp"

#include "win_wide.hpp"

#include <windows.h>
#include <dpapi.h>

#include <system_error>
#include <vector>

namespace nim {
namespace {

[[noreturn]] void raise(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// The output buffer is the system's: copied out, then freed, whether the copy works or not.
std::string take(DATA_BLOB& out) {
    struct Free {
        BYTE* p;
        ~Free() { LocalFree(p); }
    } free_later{out.pbData};
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace

std::string protect(std::string_view bytes) {
    // DPAPI takes a writable buffer: a private copy, alive for the call (never a null
    // pointer, even for nothing).
    std::vector<BYTE> copy(bytes.begin(), bytes.end());
    copy.reserve(1);
    DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
    DATA_BLOB out{};
    const std::wstring description = wide(PROTECT_DESCRIPTION);
    if (!CryptProtectData(&in, description.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        raise("CryptProtectData failed");
    return take(out);
}

std::string unprotect(std::string_view blob) {
    std::vector<BYTE> copy(blob.begin(), blob.end());
    copy.reserve(1);
    DATA_BLOB in{static_cast<DWORD>(copy.size()), copy.data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        raise("CryptUnprotectData failed");
    return take(out);
}

}  // namespace nim
