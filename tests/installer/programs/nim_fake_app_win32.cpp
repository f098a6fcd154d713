// Stands in for the installed app in the uninstaller's tests of what it does with the answers
// of "--remove-models": every option answers 0, except "--remove-models FILE", which answers
// 1 (files left) and writes NIM_FAKE_HOLDERS (UTF-8, "|" between names) to FILE as the app
// does, one name a line with Windows line ends; with NIM_FAKE_HOLDERS unset it writes nothing,
// as an app that could not write the file.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::wstring(argv[i]) != L"--remove-models") continue;
        wchar_t names[4096];
        const DWORD n = GetEnvironmentVariableW(L"NIM_FAKE_HOLDERS", names, 4096);
        if (n == 0 || n >= 4096 || i + 1 >= argc) return 1;
        std::wstring text(names, n);
        for (std::size_t at; (at = text.find(L'|')) != std::wstring::npos;) text.replace(at, 1, L"\r\n");
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr, nullptr);
        HANDLE f = CreateFileW(argv[i + 1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return 1;
        DWORD written = 0;
        WriteFile(f, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
        CloseHandle(f);
        return 1;
    }
    return 0;
}
