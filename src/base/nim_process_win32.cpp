// The Win32 runner: CreateProcessW with no window, only the pipes inherited, both outputs
// read at once on their own threads, and the child in a job object so that a time-out
// ends whatever it started too. Conversations with a child (ChildProcess) and other
// accounts are the Deck's and have no Windows body.
#include "nim_process.hpp"
#include "nim_utf8.hpp"

#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>

namespace nim {
namespace {

// Past this much, a flooding child's output is read and thrown away.
constexpr std::size_t OUTPUT_KEPT_BYTES = 4u << 20;

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring to_wide(std::string_view text) {
    const std::u16string units = to_utf16(text);
    return std::wstring(units.begin(), units.end());
}

std::string from_wide(std::wstring_view text) {
    return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string last_error_text(const char* what) { return std::string(what) + " failed (" + std::to_string(GetLastError()) + ")"; }

// Tools print in the system's default code page.
std::string ansi_to_utf8(const std::string& bytes) {
    if (bytes.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return sanitize_utf8(bytes);
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return from_wide(text);
}

void read_all(HANDLE pipe, std::string& into) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        if (into.size() < OUTPUT_KEPT_BYTES) into.append(buffer, got);
    }
}

// Both ends made inheritable; the caller clears the flag on the end it keeps.
bool make_pipe(Handle& read_end, Handle& write_end) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return false;
    read_end.reset(r);
    write_end.reset(w);
    return true;
}

std::wstring environment_block(const Environment& env) {
    std::wstring block;
    for (const auto& [name, value] : env) {
        block += to_wide(name + "=" + value);
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

Environment current_environment() {
    Environment env;
    wchar_t* strings = GetEnvironmentStringsW();
    if (!strings) return env;
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
        const std::string entry = from_wide(p);
        // Entries such as "=C:=C:\" name a drive's folder, not a variable.
        const std::size_t eq = entry.find('=', 1);
        if (entry.empty() || entry[0] == '=' || eq == std::string::npos) continue;
        env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(strings);
    return env;
}

ProcessResult run_process(const ProcessOptions& options, std::string_view input, double timeout_seconds) {
    if (options.argv.empty()) throw ProcessError("no program given");
    if (options.account) throw ProcessError("running as another account is not offered on Windows");

    Handle out_read, out_write, err_read, err_write, in_read, in_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) throw ProcessError(last_error_text("CreatePipe"));
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    if (input.empty()) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        in_read.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (in_read.get() == INVALID_HANDLE_VALUE) throw ProcessError(last_error_text("CreateFileW NUL"));
    } else {
        if (!make_pipe(in_read, in_write)) throw ProcessError(last_error_text("CreatePipe"));
        SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
    }

    // Only these three go to the child, not every inheritable handle this process holds.
    HANDLE inherited[] = {in_read.get(), out_write.get(), err_write.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list_memory(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        throw ProcessError(last_error_text("InitializeProcThreadAttributeList"));
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&DeleteProcThreadAttributeList)>
        attributes_guard(attributes, &DeleteProcThreadAttributeList);
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                   nullptr, nullptr))
        throw ProcessError(last_error_text("UpdateProcThreadAttribute"));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_read.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = attributes;

    // The job ends the child's own children with it, at the time-out or when we let go.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    const std::wstring program = to_wide(options.argv[0]);
    std::wstring command = to_wide(windows_command_line(options.argv));
    std::wstring env_block;
    if (options.env) env_block = environment_block(*options.env);
    PROCESS_INFORMATION info{};
    // The program is named outright, so no search of the path picks another.
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        options.env ? env_block.data() : nullptr, nullptr, &startup.StartupInfo, &info)) {
        throw ProcessError(last_error_text("CreateProcessW") + ": " + options.argv[0]);
    }
    Handle process(info.hProcess), thread(info.hThread);
    if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ResumeThread(thread.get());
    // The child's copies are the only writers left: its end (and its children's) ends the pipes.
    out_write.reset();
    err_write.reset();
    in_read.reset();

    ProcessResult result;
    std::string out_bytes, err_bytes;
    std::thread out_reader([&] { read_all(out_read.get(), out_bytes); });
    std::thread err_reader([&] { read_all(err_read.get(), err_bytes); });
    std::thread in_writer;
    if (in_write) {
        in_writer = std::thread([&, data = std::string(input)] {
            std::size_t done = 0;
            DWORD wrote = 0;
            while (done < data.size() &&
                   WriteFile(in_write.get(), data.data() + done, static_cast<DWORD>(data.size() - done), &wrote, nullptr))
                done += wrote;
            in_write.reset();
        });
    }

    const double ms = timeout_seconds <= 0 ? 0.0 : timeout_seconds * 1000.0;
    const DWORD wait_ms = ms >= 4e9 ? INFINITE - 1 : static_cast<DWORD>(ms);
    if (WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0) {
        if (job) {
            TerminateJobObject(job.get(), 1);
        } else {
            TerminateProcess(process.get(), 1);
        }
        WaitForSingleObject(process.get(), 5000);
        result.timed_out = true;
    }
    // Closing the job ends what the child left running, so no grandchild keeps the pipes open.
    job.reset();
    // A child that ended without reading all of its input: the broken pipe ends the writer.
    if (in_writer.joinable()) in_writer.join();
    out_reader.join();
    err_reader.join();
    DWORD code = 0;
    if (result.timed_out || !GetExitCodeProcess(process.get(), &code)) {
        result.exit_code = -1;
    } else {
        result.exit_code = static_cast<int>(code);
    }
    // A program of ours writes UTF-8 whatever the code page.
    result.out = options.utf8_output ? sanitize_utf8(out_bytes) : ansi_to_utf8(out_bytes);
    result.err = options.utf8_output ? sanitize_utf8(err_bytes) : ansi_to_utf8(err_bytes);
    return result;
}

long long this_process_id() { return GetCurrentProcessId(); }

// Windows counts no run queue; the test record says so with a null.
std::optional<double> load_average_1m() { return std::nullopt; }

}  // namespace nim
