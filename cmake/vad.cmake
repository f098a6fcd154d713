# The voice-activity filter: its weights come from the set-up's cache (scripts/setup.d/silero.sh).
if(TARGET nim_speech)
  target_compile_definitions(nim_speech PRIVATE
    NIM_VAD_WEIGHTS_DEFAULT="${CMAKE_SOURCE_DIR}/.cache/silero-vad/silero_vad_16k_op15.onnx")
endif()
# The network's inner loops need the vectoriser, which -O2 leaves off here.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/speech/silero_vad.cpp PROPERTIES COMPILE_OPTIONS "-O3")

# nim_transcribe: the transcription step on a WAV file and a model folder (tools/).
if(TARGET nim_speech)
  add_executable(nim_transcribe ${CMAKE_SOURCE_DIR}/tools/nim_transcribe.cpp)
  target_link_libraries(nim_transcribe PRIVATE nim_speech nim_shared)
endif()
