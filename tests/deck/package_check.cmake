# The Deck's package as the build's install rules lay it down: the program with the
# voice-activity weights beside it, and the installed program runs.
# -DBUILD=<build folder> -DPREFIX=<a folder this check may empty>
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}): ${out}${err}")
endif()
foreach(file bin/wow_voice_chat bin/silero_vad_16k_op15.onnx)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()
file(SIZE "${PREFIX}/bin/silero_vad_16k_op15.onnx" size)
file(SIZE "${BUILD}/silero_vad_16k_op15.onnx" built_size)
if(NOT size EQUAL built_size)
  message(FATAL_ERROR "the package's weights are not the build's")
endif()
execute_process(COMMAND "${PREFIX}/bin/wow_voice_chat" --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "WoW Voice-to-Chat Service")
  message(FATAL_ERROR "the installed program does not run (${rc}): ${out}${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
