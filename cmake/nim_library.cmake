# nim_library(NAME [DEPS lib...]): the library nim_NAME from the .cpp files of the calling
# folder. Its include folder is that folder alone, so a module sees only its own folder's
# headers and those of the libraries it declares: an include against the layering fails
# to build.
function(nim_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # One body per system: *_win32.cpp on Windows; *_linux.cpp (this machine's real bodies) and
  # *_standin.cpp (answers without a platform behind them) elsewhere.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_(standin|linux)\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  # an executable's entry (and each system's body of it) is no part of its library
  list(FILTER sources EXCLUDE REGEX "/(companion_main[^/]*|wow_voice_chat_main)\\.cpp$")
  set(target nim_${name})
  if(sources)
    nim_unity_apart(${sources})
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    nim_precompile(${target})
  else()
    # A subsystem whose modules have not landed yet still has its place in the layering.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
