# On a terminal: no FILE is a usage error naming --sample, and a batch's
# progress goes to standard error only there, and is cleared before output.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
find_program(SCRIPT script)
if(NOT SCRIPT)
  message(STATUS "SKIPPED: no 'script' (util-linux) to give the tool a terminal")
  return()
endif()
string(REPLACE ";" " " launched "${TOOL_LAUNCHER} ${TOOL}")
execute_process(COMMAND ${SCRIPT} -qec "${launched} --json" /dev/null INPUT_FILE /dev/null RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT out MATCHES "--sample" OR out MATCHES "\"source\":\"bundled sample\"")
  fail("no FILE on a terminal: exit ${rc}\n${out}${err}")
endif()
execute_process(COMMAND ${SCRIPT} -qec "${launched} --json ${DIR}/good.csv ${DIR}/bom.csv" /dev/null
                INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# Results that come at once leave no time for the count (progress_terminal
# makes the tool wait, and sees it); any count drawn is cleared first.
expect("${out}" "good.csv.*bom.csv" "both results on a terminal")
string(ASCII 27 esc)
if(out MATCHES "files done([^\r]|\r[^${esc}])")
  fail("a progress count not cleared before what followed:\n${out}")
endif()
run(RC 0 ARGS ${DIR}/good.csv ${DIR}/bom.csv)
if(err MATCHES "files done")
  fail("progress written to a standard error that is not a terminal:\n${err}")
endif()
