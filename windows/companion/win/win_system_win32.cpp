// The Windows calls of start-up: the bodies of the processes, Start with Windows,
// administrator rights, the tools and the model removal, put behind one WinSystem.
#include "win_system.hpp"

#include "nim_process.hpp"
#include "nim_paths.hpp"
#include "win_admin.hpp"
#include "win_wide.hpp"

#include <windows.h>

#include <algorithm>
#include <cwchar>

namespace nim {
namespace {

bool same_variable_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool variable_name_less(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
}

// An entry's name; entries such as "=C:=C:\Games" (a drive's folder) begin with their "=".
std::wstring_view variable_name(std::wstring_view entry) {
    const std::size_t eq = entry.find(L'=', 1);
    return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// This process's environment block, wide as the system keeps it (so no value is lost to a
// conversion), with the fresh-start mark set to "1" in its sorted place.
std::wstring environment_with_mark() {
    const std::wstring name = wide(FRESH_START_MARK);
    std::vector<std::wstring> entries;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* p = strings; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(strings);
    }
    std::erase_if(entries, [&](const std::wstring& e) { return same_variable_name(variable_name(e), name); });
    const auto at = std::find_if(entries.begin(), entries.end(), [&](const std::wstring& e) {
        return e.front() != L'=' && variable_name_less(name, variable_name(e));
    });
    entries.insert(at, name + L"=1");
    std::wstring block;
    for (const std::wstring& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

template <class Fn>
Fn system_call(const wchar_t* module, const char* name) {
    HMODULE h = GetModuleHandleW(module);
    if (!h) h = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return h ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(h, name))) : nullptr;
}

class Win32System final : public CommonWinSystem {
public:
    explicit Win32System(WinSeams seams) : seams_(std::move(seams)) {}

    fs::path executable_path() const override { return program_file(); }

    // Per-monitor v2 where the system has it (Windows 10 1703 and later), else per-monitor,
    // else the system's scaling; each refusal (already set, say by a manifest) is let be.
    void follow_each_screens_scaling() override {
        using SetContextFn = BOOL(WINAPI*)(HANDLE);
        using SetAwarenessFn = HRESULT(WINAPI*)(int);
        if (auto set_context = system_call<SetContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext"))
            if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
        if (auto set_awareness = system_call<SetAwarenessFn>(L"shcore.dll", "SetProcessDpiAwareness")) {
            if (set_awareness(2) == S_OK) return;
            set_awareness(1);
        }
    }

    bool start_copy(const fs::path& exe, const std::vector<std::string>& args) override {
        std::error_code ec;
        fs::path program = fs::absolute(exe, ec);
        if (ec) program = exe;
        std::vector<std::string> argv{narrow(program.native())};
        argv.insert(argv.end(), args.begin(), args.end());
        std::wstring command = wide(windows_command_line(argv));
        std::wstring environment = environment_with_mark();
        const std::wstring folder = program.parent_path().native();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // Named outright, so no search of the path picks another program; none of our handles.
        if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                            DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                            environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup, &info))
            return false;
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return true;
    }

    bool this_process_elevated() override { return nim::this_process_elevated(seams_); }
    ToolResult create_task(const fs::path& exe) override { return nim::create_task(seams_, exe); }
    bool delete_task() override { return nim::delete_task(seams_); }
    std::optional<fs::path> task_command() override { return nim::task_command(seams_); }
    bool run_task() override { return nim::run_task(seams_); }
    ToolResult allow_deck_link(const fs::path& exe) override { return nim::allow_deck_link(seams_, exe); }
    ToolResult remove_deck_link_rule() override { return nim::remove_deck_link_rule(seams_); }
    bool deck_link_rule_present() override { return nim::deck_link_rule_present(seams_); }

private:
    WinSeams seams_;
};

}  // namespace

std::unique_ptr<WinSystem> make_win_system(WinSeams seams) { return std::make_unique<Win32System>(std::move(seams)); }

}  // namespace nim
