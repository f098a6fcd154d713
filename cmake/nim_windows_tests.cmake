# The Windows build's tests, run under Wine by CTest (CMAKE_CROSSCOMPILING_EMULATOR), and the
# small programs they start.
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
# For the Linux side's WindowsRoad suite, started from Linux: a launcher that sets variables
# for the program it runs (Wine gives a process started from Linux the prefix's own folders),
# a program that stores a Deck's pairing in the app's own settings store, and one that reads
# a message box's texts back.
add_executable(nim_launch ${NIM_WIN_PROGRAMS}/nim_launch_win32.cpp)
target_link_options(nim_launch PRIVATE ${NIM_WIN_ENTRY})
add_executable(nim_pair_store ${NIM_WIN_PROGRAMS}/nim_pair_store_win32.cpp)
target_link_options(nim_pair_store PRIVATE ${NIM_WIN_ENTRY})
target_link_libraries(nim_pair_store PRIVATE nim_app)
add_executable(nim_window_text ${NIM_WIN_PROGRAMS}/nim_window_text_win32.cpp)
target_link_options(nim_window_text PRIVATE ${NIM_WIN_ENTRY})
target_link_libraries(nim_window_text PRIVATE nim_win)
add_library(fake_webview2_loader SHARED ${NIM_WIN_PROGRAMS}/nim_fake_webview2_loader_win32.cpp)
target_include_directories(fake_webview2_loader PRIVATE ${CMAKE_SOURCE_DIR}/windows/companion/win)
target_link_options(fake_webview2_loader PRIVATE -static)
set_target_properties(fake_webview2_loader PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-webview2)

# tests/companion/win/: the tests of this machine's bodies (*_linux.cpp, *_standin.cpp) stay out; tests that
# need the keyboard focus (*_focus_win32.cpp) get a binary of their own whose tests share
# one lock, since only one window at a time can hold the focus.
file(GLOB NIM_WIN_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/companion/win/*.cpp)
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
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/companion/win ${CMAKE_SOURCE_DIR}/tests)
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
