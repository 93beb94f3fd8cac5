# Counts on the command line (--synthetic, -j): whole numbers, also written
# with a point or an exponent when their value is integral.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)

foreach(c "1e6|1000000" "2.5E3|2500" "+12|12" "1000.0|1000" "0|0")
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 text)
  list(GET parts 1 count)
  execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} --json --synthetic ${text} INPUT_FILE /dev/null
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(JSON features ERROR_VARIABLE bad GET "${out}" features)
  if(NOT features EQUAL count)
    message(FATAL_ERROR "--synthetic ${text}: ${features} features (exit ${rc}), expected ${count}\n${err}")
  endif()
endforeach()
foreach(text 1.5 1e-3 3e9 2.147483648e9 1e400 0x10 nan inf 1e 1e6x)
  run(RC 2 ARGS --synthetic ${text})
  expect("${err}" "--synthetic: expected a count from 0 to 2147483647, found '${text}'" "--synthetic '${text}'")
endforeach()
run(RC 0 ARGS -j 2e0 ${DIR}/good.csv ${DIR}/bom.csv)
message(STATUS "counts: as documented")
