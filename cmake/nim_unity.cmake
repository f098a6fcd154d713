# Unity builds: a target's files compiled eight to a batch, so the shared headers are parsed
# and their templates instantiated once per batch instead of once per file. The test command
# turns it on (-DNIM_UNITY=ON); left off, an edit rebuilds only its own file.
option(NIM_UNITY "Compile each target's files in batches of eight" OFF)
if(NIM_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # GCC takes every file after a batch's first for a header, and a header's type holding a
  # file-local one is what this warning is for; in a batch it warns about sound code.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

# nim_unity_apart(sources...): files that include X11's headers are compiled on their own:
# its macros (None, Bool, Status) and its KeyCode would reach every file of their batch.
function(nim_unity_apart)
  if(NOT NIM_UNITY)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} x11 REGEX "^#include <X11/" LIMIT_COUNT 1)
    if(x11)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
