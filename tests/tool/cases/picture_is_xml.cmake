# Every picture is well-formed XML (with a background: background.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
run(RC 0 ARGS --per-chain --svg ${WORK}/plain.svg ${DIR}/good.csv)
if(NOT PYTHON3)
  message(STATUS "skipped parsing the picture: no /usr/bin/python3")
  return()
endif()
execute_process(COMMAND ${PYTHON3} -c "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])"
                        ${WORK}/plain.svg RESULT_VARIABLE parsed ERROR_VARIABLE why)
if(NOT parsed EQUAL 0)
  fail("plain.svg does not parse: ${why}")
endif()
