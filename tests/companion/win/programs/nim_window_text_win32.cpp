// Prints the texts of a message box as a player would read it, for a test started from Linux:
//   nim_window_text TITLE SECONDS
// waits up to SECONDS for a dialog window titled TITLE and prints the text of each of its
// static controls, one a line, in UTF-8. Exits 0 when it found one, 1 when none came.
#include "win_wide.hpp"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Found {
    std::wstring title;
    HWND box = nullptr;
};

BOOL CALLBACK look(HWND window, LPARAM param) {
    auto* found = reinterpret_cast<Found*>(param);
    wchar_t name[64] = {};
    wchar_t text[256] = {};
    GetClassNameW(window, name, 64);
    GetWindowTextW(window, text, 256);
    if (std::wstring(name) == L"#32770" && found->title == text) {
        found->box = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK print(HWND child, LPARAM) {
    wchar_t name[64] = {};
    GetClassNameW(child, name, 64);
    if (std::wstring(name) != L"Static") return TRUE;
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(child)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(child, text.data(), static_cast<int>(text.size()))));
    if (!text.empty()) std::printf("%s\n", nim::narrow(text).c_str());
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    Found found{argv[1]};
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(_wtoi(argv[2])) * 1000;
    while (!found.box && GetTickCount64() < until) {
        EnumWindows(look, reinterpret_cast<LPARAM>(&found));
        if (!found.box) Sleep(100);
    }
    if (!found.box) return 1;
    EnumChildWindows(found.box, print, 0);
    std::fflush(stdout);
    return 0;
}
