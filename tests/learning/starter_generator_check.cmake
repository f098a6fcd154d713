# Runs the starter generator on rows that break its rules: the build must stop, naming
# each bad row's file and line.
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${DATA} ${OUT}
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(result EQUAL 0)
  message(FATAL_ERROR "the generator accepted rows that break its rules")
endif()
if(EXISTS ${OUT})
  message(FATAL_ERROR "the generator wrote ${OUT} although rows were bad")
endif()
foreach(expected
    "starters.tsv:3: unknown kind 'emotes'"
    "starters.tsv:4: heard 'Whisker'"
    "starters.tsv:5: a emote_marker row's target"
    "starters.tsv:6: expected 3 tab-separated columns"
    "starters.tsv:7: command 'respect target' already on line 2"
    "starters.tsv:8: target ' invite'"
    "rejected.tsv:1: command 'respect target' is also a starter (starters.tsv:2)")
  string(FIND "${errors}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing \"${expected}\" in:\n${errors}")
  endif()
endforeach()
