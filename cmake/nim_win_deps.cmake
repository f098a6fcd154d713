# The PC app's libraries in the Windows build, from the sysroot scripts/win-deps fills, as
# the same imported targets the Linux tree makes: PkgConfig::DEP, PkgConfig::NIM_LIBSSL,
# PkgConfig::PORTAUDIO and benchmark::benchmark.
if(NOT NIM_WIN_SYSROOT)
  message(FATAL_ERROR "The Windows build needs NIM_WIN_SYSROOT (scripts/win-deps prints it)")
endif()

# A new sysroot (other versions, another script): every lookup cached from an earlier one is
# forgotten, or the build would keep paths in a folder that may be gone.
if(NOT NIM_WIN_DEPS_LAST_SYSROOT STREQUAL NIM_WIN_SYSROOT)
  get_filename_component(nim_sysroots ${NIM_WIN_SYSROOT} DIRECTORY)
  get_cmake_property(nim_cached CACHE_VARIABLES)
  foreach(var IN LISTS nim_cached)
    if(var STREQUAL "NIM_WIN_SYSROOT")
      continue()
    endif()
    string(FIND "${${var}}" "${nim_sysroots}/sysroot-" old)
    string(FIND "${${var}}" "${NIM_WIN_SYSROOT}" current)
    if(var MATCHES "^__pkg_config_checked_" OR (old GREATER -1 AND current EQUAL -1))
      unset(${var} CACHE)
    endif()
  endforeach()
  set(NIM_WIN_DEPS_LAST_SYSROOT ${NIM_WIN_SYSROOT} CACHE INTERNAL "The sysroot the lookups were made in")
endif()

# pkg-config reads the sysroot's .pc files alone, never the build machine's; they name their
# folders from their own place, so no sysroot prefix is added. Everything links statically:
# --static adds each library's own Libs.private.
set(ENV{PKG_CONFIG_LIBDIR} ${NIM_WIN_SYSROOT}/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config" FORCE)
find_package(PkgConfig REQUIRED)

# What the static libraries call in Windows itself, after them on the link line: Winsock
# (curl, OpenSSL), the certificate store and CNG (Schannel, OpenSSL's random numbers), SSPI
# (Schannel), the user's token (OpenSSL), the audio APIs and their COM and device lookups
# (PortAudio), and the shell's path helpers (Benchmark).
set(NIM_WIN_NET_LIBS ws2_32 crypt32 bcrypt secur32 advapi32 user32 iphlpapi)
set(NIM_WIN_AUDIO_LIBS winmm dsound ole32 uuid setupapi)

# The libraries' names resolved to static archives (mingw's import libraries end in .a too),
# never to a DLL's import library beside them, which -static would then link twice.
set(NIM_SAVED_SUFFIXES ${CMAKE_FIND_LIBRARY_SUFFIXES})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
pkg_check_modules(DEP REQUIRED IMPORTED_TARGET GLOBAL
  libcrypto libcurl sqlite3 libpcre2-8 icu-uc icu-i18n zlib libarchive)
target_link_libraries(PkgConfig::DEP INTERFACE ${NIM_WIN_NET_LIBS})
# Static libraries' own switches: without them the headers declare DLL imports.
target_compile_definitions(PkgConfig::DEP INTERFACE CURL_STATICLIB PCRE2_STATIC LIBARCHIVE_STATIC U_STATIC_IMPLEMENTATION)

pkg_check_modules(NIM_LIBSSL REQUIRED IMPORTED_TARGET GLOBAL libssl)
target_link_libraries(PkgConfig::NIM_LIBSSL INTERFACE ${NIM_WIN_NET_LIBS})

pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET GLOBAL portaudio-2.0)
target_link_libraries(PkgConfig::PORTAUDIO INTERFACE ${NIM_WIN_AUDIO_LIBS})

set(CMAKE_FIND_LIBRARY_SUFFIXES ${NIM_SAVED_SUFFIXES})

find_package(benchmark REQUIRED CONFIG)
target_link_libraries(benchmark::benchmark INTERFACE shlwapi)

# Every library above linked statically and called once, run under Wine by CTest.
enable_testing()
add_executable(win_deps_check ${CMAKE_CURRENT_LIST_DIR}/win_deps_check/win_deps_check.cpp)
target_link_libraries(win_deps_check PRIVATE PkgConfig::DEP PkgConfig::NIM_LIBSSL PkgConfig::PORTAUDIO benchmark::benchmark)
add_test(NAME WinDepsCheck COMMAND win_deps_check)
