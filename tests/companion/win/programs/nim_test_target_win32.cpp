// The window the typing tests type into: an edit control that records each WM_KEYDOWN and
// WM_CHAR it receives, one line each, to the file named by its one argument, so a test
// reads back exactly what arrived. Its first line is "ready <window>" once it holds the focus.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

namespace {

HANDLE record = INVALID_HANDLE_VALUE;
HWND edit = nullptr;
WNDPROC edit_proc = nullptr;

void write_line(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(record, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

LRESULT CALLBACK edit_hook(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_KEYDOWN) write_line("down " + std::to_string(wparam));
    if (message == WM_CHAR) write_line("char " + std::to_string(wparam));
    return CallWindowProcW(edit_proc, window, message, wparam, lparam);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_SETFOCUS:
        if (edit) SetFocus(edit);  // back in front, typing goes to the edit again
        return 0;
    case WM_SYSCOMMAND:
        if ((wparam & 0xFFF0) == SC_KEYMENU) return 0;  // an injected Alt must not open a menu
        break;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2) return 2;
    record = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(argv);
    if (record == INVALID_HANDLE_VALUE) return 3;

    WNDCLASSW cls{};
    cls.lpfnWndProc = window_proc;
    cls.hInstance = instance;
    cls.lpszClassName = L"NimbrelTestTarget";
    RegisterClassW(&cls);
    HWND window = CreateWindowExW(0, cls.lpszClassName, L"Nimbrel test target", WS_OVERLAPPEDWINDOW, 40, 40, 480, 120,
                                  nullptr, nullptr, instance, nullptr);
    edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 440, 30,
                           window, nullptr, instance, nullptr);
    if (!window || !edit) return 4;
    edit_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_hook)));
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    SetFocus(edit);
    write_line("ready " + std::to_string(reinterpret_cast<std::uintptr_t>(window)));

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    CloseHandle(record);
    return 0;
}
