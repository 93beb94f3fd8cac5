# golden(<expected file under golden/> ARGS <arguments...>): the tool's
# standard output on golden.csv is the expected file byte for byte. The
# fixture's counts all differ, so a count printed in another's place, a side
# printed twice or an angle converted wrongly shows as a difference.
function(golden expected)
  cmake_parse_arguments(G "" "" "ARGS" ${ARGN})
  run(RC 0 WD ${DIR} ARGS ${G_ARGS} golden.csv)
  file(READ ${DIR}/golden/${expected} want)
  if(NOT out STREQUAL want)
    file(WRITE ${WORK}/${expected} "${out}")
    execute_process(COMMAND diff -u ${DIR}/golden/${expected} ${WORK}/${expected} OUTPUT_VARIABLE difference)
    fail("${G_ARGS}: standard output differs from golden/${expected}:\n${difference}")
  endif()
endfunction()

# golden_picture(<expected file under golden/> ARGS <arguments...>): the
# picture of golden.csv is the expected file byte for byte: every mark, its
# place, its style and the legend's words. Natively only: under an emulator
# the C library's hypot and log1p, which place a few marks, may round
# otherwise.
function(golden_picture expected)
  cmake_parse_arguments(G "" "" "ARGS" ${ARGN})
  if(TOOL_LAUNCHER)
    message("SKIPPED: the picture's bytes are compared natively only")
    return()
  endif()
  run(RC 0 WD ${DIR} ARGS -q ${G_ARGS} --svg ${WORK}/${expected} golden.csv)
  execute_process(COMMAND diff -u ${DIR}/golden/${expected} ${WORK}/${expected} OUTPUT_VARIABLE difference
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    fail("${G_ARGS}: the picture differs from golden/${expected}:\n${difference}")
  endif()
endfunction()
