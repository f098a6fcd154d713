// A windowed program (as the app is) that the start-up tests run to see a process from the
// inside. Its first argument says what it does:
//   report FILE NAME...  writes FILE as JSON: its executable (as WinSystem tells it), its
//                        working folder, its arguments and the variables NAME... (null: unset)
//   streams FOLDER       points its missing standard streams at FOLDER\companion.log, then
//                        writes "out line" to standard output, "err line" to standard error
//                        and "handle line" through the system's standard error handle
#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "win_env.hpp"
#include "win_streams.hpp"
#include "win_system.hpp"
#include "win_wide.hpp"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) { return nim::narrow(p.native()); }

int report(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    nlohmann::json doc{{"exe", utf8(nim::make_win_system()->executable_path())},
                       {"cwd", utf8(fs::current_path())},
                       {"args", nlohmann::json::array()},
                       {"env", nlohmann::json::object()}};
    for (int i = 1; i < argc; ++i) doc["args"].push_back(nim::narrow(argv[i]));
    for (int i = 3; i < argc; ++i) {
        const std::string name = nim::narrow(argv[i]);
        const auto value = nim::env_text(name.c_str());
        doc["env"][name] = value ? nlohmann::json(*value) : nlohmann::json();
    }
    // Whole or not at all: the test reads it as soon as it is there.
    nim::write_file_atomic(fs::path(argv[2]), doc.dump());
    return 0;
}

int streams(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const fs::path log = fs::path(argv[2]) / "companion.log";
    const nim::MissingStreams missing = nim::missing_streams();
    if (missing.any()) {
        const int fd = nim::open_log_descriptor(log, false, "\n--- started probe ---\n");
        if (fd < 0 || !nim::point_missing_streams(missing, fd, log)) return 3;
    }
    nim::log_line("out line");
    std::fputs("err line\n", stderr);
    std::fflush(stderr);
    const std::string text = "handle line\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"report") return report(argc, argv);
    if (mode == L"streams") return streams(argc, argv);
    return 2;
}
