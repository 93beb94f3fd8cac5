# On a terminal: no FILE is a usage error naming --sample, and a batch shows
# its progress on standard error, which it does not elsewhere.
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
expect("${out}" "2 of 2 files done" "progress on a terminal")
run(RC 0 ARGS ${DIR}/good.csv ${DIR}/bom.csv)
if(err MATCHES "files done")
  fail("progress written to a standard error that is not a terminal:\n${err}")
endif()
