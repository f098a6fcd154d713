// Runs a program with variables set first, for a test started from Linux: Wine gives such a
// process the prefix's own APPDATA and LOCALAPPDATA, but a Windows process's children take
// its environment.
//   nim_launch [--in FOLDER] [--let-go] NAME=VALUE... -- PROGRAM ARGS...
// The child starts in FOLDER when given (as a shortcut or the Run key starts a program in a
// folder of their own), else in this one's. The child gets this program's standard handles;
// the exit code is the child's. The child runs in a job that ends with this program, so
// killing the launcher ends what it started; with --let-go what the child starts stays out
// of the job, as a program that starts its own next copy and exits needs.
#include <windows.h>

#include <string>
#include <vector>

namespace {

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int i = 1;
    const wchar_t* folder = nullptr;
    bool let_go = false;
    while (i < argc) {
        const std::wstring option = argv[i];
        if (option == L"--in" && i + 1 < argc) {
            folder = argv[i + 1];
            i += 2;
        } else if (option == L"--let-go") {
            let_go = true;
            ++i;
        } else {
            break;
        }
    }
    for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
        const std::wstring pair = argv[i];
        const std::size_t eq = pair.find(L'=');
        if (eq == std::wstring::npos || eq == 0) return 120;
        if (!SetEnvironmentVariableW(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str())) return 121;
    }
    if (i + 1 >= argc) return 122;
    std::wstring command;
    for (int j = i + 1; j < argc; ++j) command += (j > i + 1 ? L" " : L"") + quoted(argv[j]);

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (let_go ? JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK : 0);
    if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return 123;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so nothing it starts escapes it.
    if (!CreateProcessW(argv[i + 1], command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, folder,
                        &startup, &info))
        return 124;
    if (!AssignProcessToJobObject(job, info.hProcess)) {
        TerminateProcess(info.hProcess, 125);
        return 125;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 126;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}
