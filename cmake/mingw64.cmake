# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix-threads g++, which
# std::thread needs). Programs link statically so Wine or a bare Windows runs them without
# the compiler's DLLs beside them. The project's own programs also take -municode (a wide
# wmain/wWinMain, see NIM_WIN_ENTRY in CMakeLists.txt); not here, since CMake's compiler
# check and the libraries built with this file have a plain main.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NIM_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${NIM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NIM_MINGW_TRIPLE}-windres)

# The sysroot that scripts/win-deps fills (GoogleTest and the header-only libraries), then
# the compiler's own folder; never the build machine's libraries.
set(CMAKE_FIND_ROOT_PATH /usr/${NIM_MINGW_TRIPLE})
if(DEFINED ENV{NIM_WIN_SYSROOT})
  set(NIM_WIN_SYSROOT $ENV{NIM_WIN_SYSROOT} CACHE PATH "Cross-built libraries for the Windows build")
endif()
if(NIM_WIN_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${NIM_WIN_SYSROOT})
  list(APPEND CMAKE_PREFIX_PATH ${NIM_WIN_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
