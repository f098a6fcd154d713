# The Windows build (cmake/mingw64.cmake): the Windows layer alone, its tests and the small
# programs they start, run under an emulator (Wine) by CTest. The rest of the tree waits
# for its sockets, files and the speech engine's matrix products to be ported.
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

# The shared sources the Windows layer's bodies use, those that need no POSIX call, and
# those with a Windows body of their own.
set(NIM_BASE_WIN_SOURCES nim_clock nim_difflib nim_json nim_log nim_thread nim_utf8)
list(APPEND NIM_BASE_WIN_SOURCES nim_process nim_process_win32 nim_files nim_files_win32 nim_paths nim_paths_win32
     nim_socket_win32)
list(TRANSFORM NIM_BASE_WIN_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/base/)
list(TRANSFORM NIM_BASE_WIN_SOURCES APPEND .cpp)
add_library(nim_base STATIC ${NIM_BASE_WIN_SOURCES})
target_include_directories(nim_base PUBLIC ${CMAKE_SOURCE_DIR}/src/base)
# the profile's known folder (shell32, ole32); Winsock2 (ws2_32)
target_link_libraries(nim_base PUBLIC nlohmann_json::nlohmann_json Threads::Threads shell32 ole32 uuid ws2_32)

include(cmake/nim_library.cmake)
add_subdirectory(windows/companion/win)
# The speech engine, on our own matrix products.
add_subdirectory(src/speech)

# Programs the tests start: a target window that records what it receives, and fake
# schtasks, whoami and netsh for what Wine only stubs (they land in fake-tools/).
set(NIM_WIN_PROGRAMS ${CMAKE_SOURCE_DIR}/tests/companion/win/programs)
add_executable(nim_test_target WIN32 ${NIM_WIN_PROGRAMS}/nim_test_target_win32.cpp)
target_link_options(nim_test_target PRIVATE ${NIM_WIN_ENTRY})
foreach(tool schtasks whoami netsh)
  add_executable(fake_${tool} ${NIM_WIN_PROGRAMS}/nim_fake_tool_win32.cpp)
  target_link_options(fake_${tool} PRIVATE ${NIM_WIN_ENTRY})
  target_link_libraries(fake_${tool} PRIVATE nim_win)
  set_target_properties(fake_${tool} PROPERTIES OUTPUT_NAME ${tool}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-tools)
  list(APPEND NIM_FAKE_TOOLS fake_${tool})
endforeach()

# A windowed program the start-up tests look into from the inside, and a WebView2 loader
# that finds no runtime (in fake-webview2/: the tests beside it must find none).
add_executable(nim_probe WIN32 ${NIM_WIN_PROGRAMS}/nim_probe_win32.cpp)
target_link_options(nim_probe PRIVATE ${NIM_WIN_ENTRY})
target_link_libraries(nim_probe PRIVATE nim_win)
add_library(fake_webview2_loader SHARED ${NIM_WIN_PROGRAMS}/nim_fake_webview2_loader_win32.cpp)
target_include_directories(fake_webview2_loader PRIVATE ${CMAKE_SOURCE_DIR}/windows/companion/win)
target_link_options(fake_webview2_loader PRIVATE -static)
set_target_properties(fake_webview2_loader PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-webview2)

# The executable's Windows entry, compiled here until the app's libraries build for Windows
# and the whole NimbrelCompanion.exe links.
add_library(nim_entry_check OBJECT ${CMAKE_SOURCE_DIR}/windows/companion/app/companion_main_win32.cpp)
target_include_directories(nim_entry_check PRIVATE ${CMAKE_SOURCE_DIR}/windows/companion/app)
target_link_libraries(nim_entry_check PRIVATE nim_win)

# tests/companion/win/: the tests of this machine's bodies (*_linux.cpp, *_standin.cpp) stay out; tests that
# need the keyboard focus (*_focus_win32.cpp) get a binary of their own whose tests share
# one lock, since only one window at a time can hold the focus.
enable_testing()
include(GoogleTest)
# The Windows bodies of the shared sources (tests/base/*_win32.cpp) join the first binary.
file(GLOB NIM_WIN_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/companion/win/*.cpp
     ${CMAKE_SOURCE_DIR}/tests/base/*_win32.cpp)
list(FILTER NIM_WIN_TESTS EXCLUDE REGEX "_(standin|linux)\\.cpp$")
set(NIM_WIN_FOCUS_TESTS ${NIM_WIN_TESTS})
list(FILTER NIM_WIN_FOCUS_TESTS INCLUDE REGEX "_focus_win32\\.cpp$")
list(FILTER NIM_WIN_TESTS EXCLUDE REGEX "_focus_win32\\.cpp$")
# win_test_*.cpp: the helpers and the test main each binary takes.
set(NIM_WIN_TEST_SHARED ${NIM_WIN_TESTS})
list(FILTER NIM_WIN_TEST_SHARED INCLUDE REGEX "/win_test_[^/]*\\.cpp$")
list(FILTER NIM_WIN_TESTS EXCLUDE REGEX "/win_test_[^/]*\\.cpp$")
list(FILTER NIM_WIN_FOCUS_TESTS EXCLUDE REGEX "/win_test_[^/]*\\.cpp$")

function(nim_win_test_binary target)
  cmake_parse_arguments(ARG "" "LOCK" "SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES} ${NIM_WIN_TEST_SHARED})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/companion/win)
  target_link_options(${target} PRIVATE ${NIM_WIN_ENTRY})
  target_link_libraries(${target} PRIVATE nim_win GTest::gtest GTest::gmock)
  # The programs land beside the tests, which find them through their own executable's folder.
  add_dependencies(${target} nim_test_target nim_probe fake_webview2_loader ${NIM_FAKE_TOOLS})
  set(props "")
  if(ARG_LOCK)
    set(props PROPERTIES RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${props})
endfunction()
nim_win_test_binary(tests_companion_win SOURCES ${NIM_WIN_TESTS})
nim_win_test_binary(tests_companion_win_focus LOCK keyboard_focus SOURCES ${NIM_WIN_FOCUS_TESTS})

# The speech engine's tests, but the transcription step's (they need the voice library, not yet
# ported), with the shared test helpers they use (the rest of them waits for OpenSSL).
file(GLOB NIM_SPEECH_WIN_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/speech/*.cpp)
list(FILTER NIM_SPEECH_WIN_TESTS EXCLUDE REGEX "/vad_local_test\\.cpp$")
add_executable(tests_speech ${NIM_SPEECH_WIN_TESTS} ${CMAKE_SOURCE_DIR}/tests/test_support.cpp
                            ${CMAKE_SOURCE_DIR}/tests/test_support_win32.cpp)
target_include_directories(tests_speech PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/speech)
target_link_libraries(tests_speech PRIVATE nim_speech GTest::gtest GTest::gtest_main)
# The source tree's tests/ folder as Wine sees it (its Z: drive is the build machine's root).
file(WRITE ${CMAKE_BINARY_DIR}/test_data_dir.txt "Z:${CMAKE_SOURCE_DIR}/tests\n")
gtest_discover_tests(tests_speech DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
