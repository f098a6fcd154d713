#pragma once
// A folder junction made directly through its reparse data, as mklink /J makes one, for the
// tests of what must never be entered through one.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace nim::test {

// ERROR_SUCCESS, or the system's code of the step that failed (the folder is left then).
inline DWORD make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
    if (!CreateDirectoryW(link.wstring().c_str(), nullptr)) return GetLastError();
    HANDLE h = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    const std::wstring print = std::filesystem::absolute(target).wstring(), substitute = L"\\??\\" + print;
    const USHORT sub_bytes = static_cast<USHORT>(substitute.size() * 2), print_bytes = static_cast<USHORT>(print.size() * 2);
    // Tag, data length, reserved; then the mount point's offsets and lengths, then both names.
    std::vector<unsigned char> data(8 + 8 + sub_bytes + 2 + print_bytes + 2, 0);
    const auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(&data[at], &v, 2); };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&data[0], &tag, 4);
    put16(4, static_cast<USHORT>(data.size() - 8));
    put16(8, 0);
    put16(10, sub_bytes);
    put16(12, static_cast<USHORT>(sub_bytes + 2));
    put16(14, print_bytes);
    std::memcpy(&data[16], substitute.data(), sub_bytes);
    std::memcpy(&data[16 + sub_bytes + 2], print.data(), print_bytes);
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr, 0,
                                    &got, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    return error;
}

}  // namespace nim::test
