// Holds a file open as a program that shares it with nobody (no delete, no rename, no
// write), until it is ended: the Installer suite's program that keeps a file in use.
//   nim_hold_file FILE READY
// READY is written once FILE is open; the exit code is 2 when FILE could not be opened.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 2;
    HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 2;
    CloseHandle(ready);
    for (;;) Sleep(1000);
}
