# With --json an input error is a JSON object on standard output.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
run(RC 1 ARGS --json ${DIR}/cr_only.csv)
string(JSON message GET "${out}" error)
expect("${message}" "lone carriage return" "JSON error")
string(JSON code GET "${out}" exitCode)
if(NOT code EQUAL 1)
  fail("JSON exitCode ${code}")
endif()
