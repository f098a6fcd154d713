/*
 * Reads and marks the tray entries in the current user's part of the registry. read_entries walks
 * the subkeys and builds a TrayEntry from each one that has a readable path, using known_folder
 * through expand to resolve a leading folder id. mark_shown takes the subkey names that
 * read_entries stored as keys and opens each again with write access.
 */
#include "tray_choice.hpp"

#include "win_wide.hpp"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <system_error>

namespace nim {

namespace {

// Owns one registry handle and closes it when it goes out of scope. get() is null when the key
// could not be opened, so callers test it first. Copying is ruled out because two owners would
// close the same handle twice.
class Key {
public:
    Key(HKEY parent, const std::wstring& path, REGSAM access) {
        if (RegOpenKeyExW(parent, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
    }
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// A text value; none when missing or not text.
std::optional<std::wstring> text_value(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    // The first call passes no buffer and only learns the type and the size in bytes.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // One extra character leaves room for a terminator, which stored registry text may lack.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS)
        return std::nullopt;
    // The value can change between the two calls, so its type is tested again.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // got is in bytes. For "abc" stored with its terminator it is 8, so at most 4 characters are
    // scanned and the length becomes 3.
    buf.resize(wcsnlen(buf.c_str(), got / sizeof(wchar_t)));
    return buf;
}

// A DWORD or QWORD value; none when missing or of another type.
std::optional<long long> integer_value(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    unsigned long long value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // A DWORD fills only the low four bytes of the zeroed value. Going through uint32_t keeps
    // 0xFFFFFFFF as 4294967295 and not -1.
    if (type == REG_DWORD && size == 4) return static_cast<long long>(static_cast<std::uint32_t>(value));
    if (type == REG_QWORD && size == 8) return static_cast<long long>(value);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> known_folder(const std::string& id) {
    CLSID folder_id{};
    std::wstring wid = wide(id);
    if (FAILED(CLSIDFromString(wid.data(), &folder_id))) return std::nullopt;
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(folder_id, 0, nullptr, &path);
    std::optional<std::string> out;
    if (SUCCEEDED(hr) && path) out = narrow(path);
    // Freed whether or not the call succeeded; CoTaskMemFree accepts null.
    CoTaskMemFree(path);
    return out;
}

std::vector<TrayEntry> read_entries() {
    std::vector<TrayEntry> entries;
    const std::wstring root = wide(NOTIFY_ICON_KEY);
    Key key(HKEY_CURRENT_USER, root, KEY_READ);
    if (!key.get()) return entries;
    for (DWORD index = 0;; ++index) {
        // Key names have at most 255 characters, so 256 holds the terminator too. length is set
        // anew each round because the call overwrites it with the length of the name found.
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        Key sub(key.get(), name, KEY_READ);
        if (!sub.get()) continue;
        // without a path the entry names no program
        const auto path = text_value(sub.get(), L"ExecutablePath");
        if (!path) continue;
        FILETIME written{};
        if (RegQueryInfoKeyW(sub.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &written) != ERROR_SUCCESS)
            continue;
        TrayEntry e;
        e.key = narrow(std::wstring_view(name, length));
        e.path = expand(narrow(*path), known_folder);
        // An entry without this value is kept and later counts as not shown.
        e.promoted = integer_value(sub.get(), L"IsPromoted");
        // The two halves form one 64-bit count: high 1 and low 5 give 4294967301.
        e.written = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Stops at the first key that fails, so keys earlier in the list stay marked when this throws.
void mark_shown(const std::vector<std::string>& keys) {
    for (const std::string& name : keys) {
        const std::wstring path = wide(std::string(NOTIFY_ICON_KEY) + "\\" + name);
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &key);
        if (status != ERROR_SUCCESS) throw std::system_error(status, std::system_category(), "RegOpenKeyExW failed");
        const DWORD one = 1;
        status = RegSetValueExW(key, L"IsPromoted", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        // Closed before the status is tested, so the throw does not leak the handle.
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) throw std::system_error(status, std::system_category(), "RegSetValueExW failed");
    }
}

bool tray_entries_exist_here() { return true; }

}  // namespace nim
