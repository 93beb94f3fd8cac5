# Standard output that cannot take the results is exit code 4.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
if(NOT EXISTS /dev/full)
  message(STATUS "SKIPPED: no /dev/full to write to")
  return()
endif()
execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} ${DIR}/good.csv OUTPUT_FILE /dev/full RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 4)
  fail("> /dev/full: expected exit code 4, got ${rc}: ${err}")
endif()
