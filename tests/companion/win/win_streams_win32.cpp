#include "win_streams.hpp"

#include "nim_files.hpp"
#include "win_test_support_win32.hpp"

#include <gtest/gtest.h>

namespace nim {
namespace {

struct HandleFile {
    HANDLE h = nullptr;
    ~HandleFile() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// An inheritable file for a stream the probe is given.
HANDLE given_file(const fs::path& path, HandleFile& keep) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    keep.h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    return keep.h;
}

TEST(WinStreams, MissingStreamsGoToTheLogWithTheSystemsLineEnds) {
    struct Case {
        bool out_given;
        bool err_given;
        std::optional<std::string> log;  // none: no log at all
    };
    const std::string start = "\r\n--- started probe ---\r\n";
    const Case cases[] = {
        {false, false, start + "out line\r\nerr line\r\nhandle line\r\n"},
        {true, false, start + "err line\r\nhandle line\r\n"},
        {false, true, start + "out line\r\n"},
        {true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "out given " << c.out_given << ", err given " << c.err_given);
        test::TempDir dir;
        HandleFile out, err;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // As a windowed program started from the desktop: no standard handle but those given.
        startup.dwFlags = STARTF_USESTDHANDLES;
        if (c.out_given) startup.hStdOutput = given_file(dir.path() / "out.txt", out);
        if (c.err_given) startup.hStdError = given_file(dir.path() / "err.txt", err);
        const fs::path exe = test::programs_dir() / "nim_probe.exe";
        std::wstring command = L"\"" + exe.wstring() + L"\" streams \"" + dir.path().wstring() + L"\"";
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                   &info));
        CloseHandle(info.hThread);
        ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
        DWORD code = 1;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(read_file(dir.path() / "companion.log"), c.log);
        if (c.out_given) {
            EXPECT_EQ(read_file(dir.path() / "out.txt").value_or("").rfind("out line", 0), 0u);
        }
        if (c.err_given) {
            EXPECT_NE(read_file(dir.path() / "err.txt").value_or("").find("handle line"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace nim
