# The Windows build (cmake/mingw64.cmake): the libraries of the sysroot that scripts/win-deps
# fills, under the names the Linux tree gives them; the tests run under Wine through CTest
# (cmake/nim_windows_tests.cmake).
include(cmake/nim_win_deps.cmake)
# The executable's icon, manifest and version (windres).
enable_language(RC)
find_package(GTest REQUIRED CONFIG)
# Header-only: scripts/win-deps copies the headers into the sysroot.
find_path(NIM_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${NIM_JSON_INCLUDE})

add_compile_definitions(
  _WIN32_WINNT=0x0A00 WINVER=0x0A00  # Windows 10's calls (per-monitor DPI among them)
  UNICODE _UNICODE                    # the wide Win32 calls
  WIN32_LEAN_AND_MEAN NOMINMAX
  _POSIX_THREAD_SAFE_FUNCTIONS)       # localtime_r and gmtime_r from the runtime
# Our programs have a wide entry (wmain or wWinMain): arguments arrive as UTF-16, not in
# the ANSI code page.
set(NIM_WIN_ENTRY -municode)


