// The Win32 bodies of key protection, Start with Windows, the installer entry, elevation,
// the runner and the model removal, against what Wine (or Windows) really does.
#include "junction_win32.hpp"
#include "nim_json.hpp"
#include "nim_process.hpp"
#include "pc_uninstall.hpp"
#include "win_admin.hpp"
#include "win_crypt.hpp"
#include "win_startup.hpp"
#include "win_test_support_win32.hpp"
#include "win_tools.hpp"
#include "win_wide.hpp"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <cstring>
#include <fstream>
#include <winioctl.h>
#include <system_error>

namespace nim {
namespace {

using test::ScopedEnv;

TEST(WinRights, ProtectedKeysComeBackAndDamagedBlobsRaise) {
    const std::string key(32, '\x5A');
    const std::string blob = protect(key);
    EXPECT_NE(blob.find("\x01\x00\x00\x00", 0, 4), std::string::npos) << "a DPAPI blob";
    EXPECT_EQ(blob.find(key), std::string::npos);
    EXPECT_EQ(unprotect(blob), key);
    EXPECT_EQ(unprotect(protect("")), "");

    // The encrypted key and the signature at the blob's end: any change there is refused.
    std::vector<std::string> bad{std::string(), std::string("not a blob"), blob.substr(0, 20)};
    for (std::size_t at = blob.size() - 64; at < blob.size(); at += 8) {
        bad.push_back(blob);
        bad.back()[at] ^= 0x40;
    }
    for (const std::string& b : bad) {
        try {
            (void)unprotect(b);
            ADD_FAILURE() << "unprotect took a bad blob of " << b.size() << " bytes";
        } catch (const std::system_error& e) {
            EXPECT_NE(e.code().value(), 0);
            EXPECT_NE(std::string(e.what()).find("CryptUnprotectData failed"), std::string::npos) << e.what();
        }
    }
}

std::optional<std::wstring> run_value(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(RUN_KEY).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t buffer[1024] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t), type = 0;
    const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(buffer);
}

void set_string(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

TEST(WinRights, RunValueAndTheOlderOne) {
    const fs::path exe = L"C:\\Games\\Nimbrel 2\\Nimbrel.exe";
    set_start_with_windows(exe, false, true);
    EXPECT_FALSE(start_with_windows_enabled());
    set_start_with_windows(exe, true, true);
    EXPECT_TRUE(start_with_windows_enabled());
    EXPECT_EQ(run_value(L"Nimbrel"), L"\"C:\\Games\\Nimbrel 2\\Nimbrel.exe\" --minimized");
    set_start_with_windows(exe, false, true);
    EXPECT_EQ(run_value(L"Nimbrel"), std::nullopt);

    set_string(HKEY_CURRENT_USER, wide(RUN_KEY), L"Nimbrel Companion", L"\"C:\\old\\Nimbrel Companion.exe\"");
    EXPECT_TRUE(start_with_windows_enabled()) << "the older value counts as on";
    set_start_with_windows(exe, true, false);
    EXPECT_EQ(run_value(L"Nimbrel"), L"\"C:\\Games\\Nimbrel 2\\Nimbrel.exe\"");
    EXPECT_EQ(run_value(L"Nimbrel Companion"), std::nullopt) << "and goes at the next change";
    set_start_with_windows(exe, false, true);
    EXPECT_FALSE(start_with_windows_enabled());
}

std::optional<std::wstring> display_version() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(uninstall_key()).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    const LSTATUS rc = RegQueryValueExW(key, L"DisplayVersion", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(buffer);
}

TEST(WinRights, InstalledVersionFollowsTheInstallFolder) {
    const fs::path exe = L"C:\\Users\\tom\\AppData\\Local\\Programs\\Nimbrel\\Nimbrel.exe";
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(uninstall_key()).c_str());
    keep_installed_version(exe, "1.0.0");  // no entry: nothing written, nothing raised
    EXPECT_EQ(display_version(), std::nullopt);
    struct Case {
        const wchar_t* location;
        bool written;
    };
    for (const Case& c : {Case{L"C:\\Users\\tom\\AppData\\Local\\Programs\\Nimbrel", true},
                          Case{L"c:/users/TOM/appdata/local/programs/nimbrel\\", true},
                          Case{L"C:\\Users\\tom\\AppData\\Local\\Programs\\Nimbrel Old", false}}) {
        RegDeleteTreeW(HKEY_CURRENT_USER, wide(uninstall_key()).c_str());
        set_string(HKEY_CURRENT_USER, wide(uninstall_key()), L"InstallLocation", c.location);
        keep_installed_version(exe, "1.4.2");
        EXPECT_EQ(display_version(), c.written ? std::optional<std::wstring>(L"1.4.2") : std::nullopt) << narrow(c.location);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(uninstall_key()).c_str());
}

fs::path cmd_exe() { return system_tool(WinSeams{}, "cmd"); }

TEST(WinRights, RunnerOnCmd) {
    auto run = run_tool(cmd_exe(), {"/c", "echo hello& echo oops 1>&2& exit 7"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 7);
    EXPECT_EQ(run->output, "hello\r\n");
    EXPECT_EQ(run->error, "oops \r\n");
    EXPECT_FALSE(run->timed_out);
}

TEST(WinRights, RunnerReadsTheSystemCodePage) {
    // "Grüße" in the system's code page (as a tool prints it) arrives as UTF-8.
    ScopedEnv output(L"NIM_FAKE_TOOL_OUTPUT", L"Gr\u00FC\u00DFe");
    ScopedEnv error(L"NIM_FAKE_TOOL_ERROR", L"\u00E9");
    ScopedEnv ansi(L"NIM_FAKE_TOOL_ANSI", L"1");
    WinSeams seams;
    seams.tool_folder = test::fake_tools_dir();
    const auto run = run_tool(system_tool(seams, "whoami"), {});
    ASSERT_TRUE(run);
    if (GetACP() == 1252 || GetACP() == 28591) {
        EXPECT_EQ(run->output, "Gr\xC3\xBC\xC3\x9F" "e");
        EXPECT_EQ(run->error, "\xC3\xA9");
    } else {
        EXPECT_FALSE(run->output.empty()) << "code page " << GetACP();
    }
}

TEST(WinRights, RunnerEndsATimedOutToolWithItsChild) {
    test::TempDir dir;
    const fs::path pid_file = dir.path() / "child.pid";
    ScopedEnv sleep(L"NIM_FAKE_TOOL_SLEEP_MS", L"60000");
    ScopedEnv child(L"NIM_FAKE_TOOL_CHILD_PID", pid_file.wstring());
    WinSeams seams;
    seams.tool_folder = test::fake_tools_dir();
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_tool(system_tool(seams, "netsh"), {}, 2.0);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the child held the pipes";
    DWORD pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_NE(pid, 0u);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process) {
        EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0) << "the child was ended too";
        CloseHandle(process);
    }
}

TEST(WinRights, QuotingSurvivesCommandLineToArgv) {
    const std::vector<std::string> args = {"C:\\Program Files\\Nimbrel\\Nimbrel.exe",
                                           "",
                                           "two words",
                                           "tab\there",
                                           "say \"hi\"",
                                           "a\"b",
                                           "C:\\dir\\",
                                           "C:\\my dir\\",
                                           "tail\\\"",
                                           "a\\\\b",
                                           "\\\\server\\share path\\\\",
                                           "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x91\x8B",
                                           "x & del *"};
    const std::wstring line = wide(windows_command_line(args));
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < count; ++i) back.push_back(narrow(parsed[i]));
    LocalFree(parsed);
    EXPECT_EQ(back, args);
}

TEST(WinRights, ElevationOfThisProcessAndItsChild) {
    EXPECT_EQ(process_elevated(0xFFFFFFF0ll), std::nullopt);
    EXPECT_EQ(process_elevated(-1), std::nullopt);
    ScopedEnv sleep(L"NIM_FAKE_TOOL_SLEEP_MS", L"30000");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring exe = system_tool(WinSeams{.tool_folder = test::fake_tools_dir()}, "whoami").wstring();
    std::wstring command = L"whoami";
    ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
    const auto child = process_elevated(info.dwProcessId);
    TerminateProcess(info.hProcess, 0);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    ASSERT_TRUE(child.has_value()) << "our own child's token can be read";
    EXPECT_EQ(*child, this_process_elevated()) << "it has our token";
    WinSeams seams;
    seams.elevated = [] { return true; };
    EXPECT_TRUE(this_process_elevated(seams));
}

TEST(WinRights, TaskRegistrationThroughTheFakeTools) {
    test::TempDir dir;
    const fs::path log = dir.path() / "log.jsonl";
    ScopedEnv log_env(L"NIM_FAKE_TOOL_LOG", log.wstring());
    ScopedEnv output(L"NIM_FAKE_TOOL_OUTPUT", L"\"desk\\tom\",\"S-1-5-21-7\"\r\n");
    WinSeams seams;
    seams.tool_folder = test::fake_tools_dir();
    const ToolResult r = create_task(seams, L"C:\\Games\\Tom & Jerry\\Nimbrel.exe");
    EXPECT_TRUE(r.ok) << r.detail;
    std::ifstream in(log);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["tool"], "whoami");
    EXPECT_EQ(lines[1]["tool"], "schtasks");
    const auto args = lines[1]["args"].get<std::vector<std::string>>();
    ASSERT_EQ(args.size(), 6u);
    const fs::path file = fs::path(std::u8string(args[4].begin(), args[4].end()));
    EXPECT_EQ(file.filename(), "task.xml");
    EXPECT_EQ(file.parent_path().filename().string().rfind("nim-task-", 0), 0u);
    EXPECT_FALSE(fs::exists(file.parent_path())) << "the task folder goes after registering";
}

TEST(WinRights, RealToolsAnswerOnWindows) {
    NIM_SKIP_UNDER_WINE("schtasks, netsh or the elevation prompt");
    EXPECT_TRUE(query_task(WinSeams{}).ran);
}

TEST(WinRights, ModelRemovalNeverEntersAJunction) {
    test::TempDir dir;
    const fs::path root = dir.path() / "Nimbrel", outside = dir.path() / "player";
    fs::create_directories(root / "models" / "small");
    fs::create_directories(root / "GPU");
    fs::create_directories(outside);
    std::ofstream(root / "models" / "small" / "model.bin") << "weights";
    std::ofstream(outside / "photo.jpg") << "photo";
    const bool made = test::make_junction(root / "models" / "link", outside) == ERROR_SUCCESS;
    if (!made && test::under_wine()) GTEST_SKIP() << "Wine does not serve junctions (FSCTL_SET_REPARSE_POINT)";
    ASSERT_TRUE(made);
    ASSERT_TRUE(is_link_entry(root / "models" / "link"));
    ASSERT_TRUE(fs::exists(root / "models" / "link" / "photo.jpg"));
    const fs::path answer = dir.path() / "answer.txt";
    EXPECT_EQ(remove_speech_models(answer, root), 0);
    EXPECT_FALSE(fs::exists(root / "models"));
    EXPECT_FALSE(fs::exists(root / "GPU"));
    EXPECT_TRUE(fs::exists(outside / "photo.jpg")) << "the junction went, not what it names";
    std::ifstream in(answer, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST(WinRights, HoldersFromTheRestartManager) {
    test::TempDir dir;
    const fs::path held = dir.path() / "model.bin";
    std::ofstream(held) << "weights";
    ScopedEnv hold(L"NIM_FAKE_TOOL_HOLD", held.wstring());
    ScopedEnv sleep(L"NIM_FAKE_TOOL_SLEEP_MS", L"30000");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring exe = system_tool(WinSeams{.tool_folder = test::fake_tools_dir()}, "netsh").wstring();
    std::wstring command = L"netsh";
    ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
    std::vector<std::string> names;
    test::wait_until([&] {
        names = holder_names({held});
        return !names.empty();
    }, std::chrono::seconds(3));
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, 5000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    if (names.empty() && test::under_wine()) GTEST_SKIP() << "Wine does not serve the Restart Manager";
    ASSERT_EQ(names.size(), 1u);
    EXPECT_FALSE(names[0].empty());
}

}  // namespace
}  // namespace nim
