# The shipped WoW vocabulary: generated from the data files in src/wow_words/.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(NIM_WOW_WORDS_DIR ${CMAKE_SOURCE_DIR}/src/wow_words)
set(NIM_WOW_WORDS_OUT ${NIM_GENERATED}/nim_wow_words_data.cpp)
add_custom_command(
  OUTPUT ${NIM_WOW_WORDS_OUT}
  COMMAND Python3::Interpreter ${NIM_WOW_WORDS_DIR}/generate.py ${NIM_WOW_WORDS_DIR} ${NIM_WOW_WORDS_OUT}
  DEPENDS ${NIM_WOW_WORDS_DIR}/generate.py ${NIM_WOW_WORDS_DIR}/fixes.tsv ${NIM_WOW_WORDS_DIR}/capitals.tsv
          ${NIM_WOW_WORDS_DIR}/items.txt
  COMMENT "Generating the WoW word tables"
  VERBATIM)
target_sources(nim_shared PRIVATE ${NIM_WOW_WORDS_OUT})
