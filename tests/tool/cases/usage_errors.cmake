# Usage errors are exit code 2, with a message that says what was wrong.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} --svg "" ${DIR}/good.csv INPUT_FILE /dev/null RESULT_VARIABLE rc
                OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  fail("--svg '': expected exit code 2, got ${rc}: ${err}")
endif()
run(RC 2 ARGS --bogus)
run(RC 2 ARGS --scale 0 ${DIR}/good.csv)
expect("${err}" "--scale: expected a finite number other than 0, found '0'" "scale 0")
