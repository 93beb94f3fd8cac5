# Drawn one element a point, above 200,000 points the picture draws every
# k-th and says so.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
# Drawn one element each, as below --svg-raster-above.
run(RC 0 ARGS --synthetic 450000 --svg-raster-above 1000000 --svg ${WORK}/big.svg)
if(PYTHON3)
  execute_process(COMMAND ${PYTHON3} -c "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])"
                          ${WORK}/big.svg RESULT_VARIABLE parsed)
  if(NOT parsed EQUAL 0)
    fail("big.svg does not parse")
  endif()
endif()
file(SIZE ${WORK}/big.svg size)
file(READ ${WORK}/big.svg svg LIMIT 100000000)
expect("${svg}" "every 3rd of 450000 points drawn" "subset legend")
if(size GREATER 20000000)
  fail("picture of ${size} bytes")
endif()
message(STATUS "picture of ${size} bytes")
