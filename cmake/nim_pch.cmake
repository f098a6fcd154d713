# Precompiled headers: the standard library, nlohmann JSON and (for the tests) GoogleTest and
# gmock are parsed once per target instead of once per file. Only outside headers go in, so a
# change to a project header rebuilds no more than before, and new files need nothing: every
# .cpp of a target takes its header. Measured cold on 2 cores, it pays in the unoptimised
# sanitizer build (a test file about 30% less compiler time) but not at -O2, where code
# generation dominates and loading the 145 MB header costs more than parsing saves; so it is
# on by default for Debug builds only.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(nim_pch_default ON)
else()
  set(nim_pch_default OFF)
endif()
option(NIM_PCH "Precompile the heavy outside headers of each library and test program" ${nim_pch_default})

set(NIM_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view> <system_error>
  <thread> <unordered_map> <utility> <vector> <nlohmann/json.hpp>)
set(NIM_PCH_TEST_HEADERS ${NIM_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# ccache serves files built on a precompiled header only with these sloppiness settings, and
# GCC must name the header in its preprocessed output (-fpch-preprocess); clang must leave
# the header's time stamp out of it.
if(NIM_PCH AND NOT WIN32)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(CMAKE_CXX_COMPILER_LAUNCHER env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(NIM_PCH_OPTIONS -fpch-preprocess)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(NIM_PCH_OPTIONS -Xclang -fno-pch-timestamp)
  endif()
endif()

# nim_precompile(TARGET [TEST]): gives the target its precompiled header.
function(nim_precompile target)
  if(NOT NIM_PCH OR WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(ARG_TEST)
    target_precompile_headers(${target} PRIVATE ${NIM_PCH_TEST_HEADERS})
  else()
    target_precompile_headers(${target} PRIVATE ${NIM_PCH_HEADERS})
  endif()
  target_compile_options(${target} PRIVATE ${NIM_PCH_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY NIM_PCH_TARGETS ${target})
endfunction()

# A file compiled with options of its own (-O3, a library's own flags) could not use the
# header built with the target's options: it compiles without, as before. Called once at the
# end of the top folder, after every folder has set its files' options.
function(nim_pch_skip_own_options)
  get_property(targets GLOBAL PROPERTY NIM_PCH_TARGETS)
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    foreach(src ${sources})
      get_source_file_property(options ${src} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      if(options)
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()
