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
