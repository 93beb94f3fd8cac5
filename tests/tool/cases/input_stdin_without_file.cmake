# No FILE: standard input, redirected or piped, and never the sample.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
run(RC 0 STDIN ${DIR}/good.csv ARGS --json)
string(JSON source GET "${out}" source)
string(JSON features GET "${out}" features)
if(NOT source STREQUAL "standard input" OR NOT features EQUAL 2)
  fail("< good.csv with no FILE: ${source}, ${features} features (the sample has 124)")
endif()
execute_process(COMMAND cat ${DIR}/good.csv COMMAND ${TOOL_LAUNCHER} ${TOOL} --json RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(JSON features GET "${out}" features)
if(NOT rc EQUAL 0 OR NOT features EQUAL 2)
  fail("cat good.csv | tool: exit ${rc}, ${features} features\n${err}")
endif()
