#include "win_tools.hpp"

#include "win_wide.hpp"

#include <windows.h>

#include <chrono>
#include <memory>

namespace nim {

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The quoting CommandLineToArgvW and the C runtime undo: each argument arrives as one,
// whatever spaces, quotes or backslashes it holds.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');  // they precede the closing quote
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

}  // namespace

std::filesystem::path system_tool(const WinSeams& seams, std::string_view name) {
    std::filesystem::path folder = seams.tool_folder;
    if (folder.empty()) {
        wchar_t buffer[MAX_PATH];
        const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
        if (n > 0 && n < MAX_PATH) folder = std::wstring(buffer, n);
    }
    return folder / (wide(name) + L".exe");
}

std::optional<ToolRun> run_tool(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                double timeout_seconds) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr, write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) return std::nullopt;
    Handle read_end(read_raw), write_end(write_raw);
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (null_in.get() == INVALID_HANDLE_VALUE) return std::nullopt;

    // Only the pipe and NUL go to the tool, not every inheritable handle we hold.
    HANDLE inherited[] = {null_in.get(), write_end.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list_memory(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&DeleteProcThreadAttributeList)>
        attributes_guard(attributes, &DeleteProcThreadAttributeList);
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                   nullptr, nullptr)) {
        return std::nullopt;
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = write_end.get();
    startup.lpAttributeList = attributes;

    std::wstring command = quote_argument(exe.wstring());
    for (const std::string& arg : args) command += L" " + quote_argument(wide(arg));
    PROCESS_INFORMATION info{};
    // The executable is named outright, so no search of the path picks another.
    if (!CreateProcessW(exe.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
        return std::nullopt;
    }
    Handle process(info.hProcess);
    CloseHandle(info.hThread);
    write_end.reset();  // the tool's copy is the only writer left: its exit ends the pipe

    ToolRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    // One thread polls the pipe: a tool's child that keeps the pipe open cannot hang us.
    const auto drain = [&] {
        DWORD available = 0;
        while (PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            std::string chunk(available, '\0');
            DWORD got = 0;
            if (!ReadFile(read_end.get(), chunk.data(), available, &got, nullptr)) break;
            run.output.append(chunk, 0, got);
        }
    };
    for (;;) {
        // Whether it had ended is asked first, so the drain after it sees all it wrote.
        const bool exited = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
        drain();
        if (exited) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
            run.timed_out = true;
            break;
        }
        Sleep(10);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    run.exit_code = static_cast<int>(code);
    return run;
}

}  // namespace nim
