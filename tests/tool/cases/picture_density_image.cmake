# Large pictures stay light: 1e6 points, and 10,000 chains drawn per chain,
# come as a density image that is a valid PNG, in at most 2 MB and 3 MB.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
if(NOT PYTHON3)
  message(STATUS "SKIPPED: needs /usr/bin/python3")
  return()
endif()
fresh_work()
set(check ${DIR}/picture_pixels.py)
run(RC 0 ARGS -q --synthetic 1e6 --svg ${WORK}/points.svg)
execute_process(COMMAND ${PYTHON3} ${check} density ${WORK}/points.svg 2000000 RESULT_VARIABLE checked
                OUTPUT_VARIABLE said)
if(NOT checked EQUAL 0)
  fail("1e6 points: ${said}")
endif()
message(STATUS "1e6 points: ${said}")
execute_process(COMMAND ${PYTHON3} ${check} rings ${WORK}/rings.csv 10000)
run(RC 0 ARGS -q --per-chain --svg ${WORK}/chains.svg ${WORK}/rings.csv)
execute_process(COMMAND ${PYTHON3} ${check} density ${WORK}/chains.svg 3000000 RESULT_VARIABLE checked
                OUTPUT_VARIABLE said)
if(NOT checked EQUAL 0)
  fail("10,000 chains: ${said}")
endif()
message(STATUS "10,000 chains: ${said}")
file(READ ${WORK}/chains.svg svg LIMIT 100000000)
expect("${svg}" "chains \\(10000\\) and their rectangles" "the chains' legend")
# Chains numbered where the number fits: the first, and many but not all of
# 10,000 rings 9 px apart.
expect("${svg}" "<text class=\"chainno\" style=\"fill:#[0-9a-f]+\" x=\"[0-9.]+\" y=\"[0-9.]+\">0</text>"
       "a number on the first chain")
string(REGEX MATCHALL "<text class=\"chainno\"" numbers "${svg}")
list(LENGTH numbers numbered)
if(numbered LESS 100 OR numbered GREATER_EQUAL 10000)
  fail("${numbered} of 10,000 chains numbered")
endif()
