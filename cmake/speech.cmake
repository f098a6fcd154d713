# The speech engine's matrix products: oneDNN (its GEMM routines, threaded with OpenMP).
if(TARGET nim_speech)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
  find_library(NIM_DNNL_LIBRARY NAMES dnnl REQUIRED)
  find_path(NIM_DNNL_INCLUDE oneapi/dnnl/dnnl.h REQUIRED)
  target_include_directories(nim_speech SYSTEM PUBLIC ${NIM_DNNL_INCLUDE})
  target_link_libraries(nim_speech PUBLIC ${NIM_DNNL_LIBRARY} OpenMP::OpenMP_CXX)
endif()
# The element-wise loops need the vectoriser, which -O2 leaves off here.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/speech/speech_kernels.cpp PROPERTIES COMPILE_OPTIONS "-O3")
