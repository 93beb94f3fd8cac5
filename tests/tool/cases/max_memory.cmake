# --max-memory: an input whose reading needs more is refused with exit 5 and
# a message naming the option (the highest code over several inputs); sizes
# take K, M and G; one that is no size is bad usage.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)

fresh_work()
string(REPEAT "1,2\n" 600000 lines)
file(WRITE ${WORK}/lines.csv "x,y\n${lines}")
run(RC 5 ARGS -q --max-memory 9M ${WORK}/lines.csv)
expect("${err}" "lines.csv:16386:1: reading more than 16384 features exceeds the memory limit of 9 MiB [(]--max-memory[)]"
       "9M")
run(RC 5 ARGS -q --max-memory 9216K ${DIR}/good.csv ${WORK}/lines.csv)
run(RC 0 ARGS -q --max-memory 64M ${WORK}/lines.csv)
run(RC 0 ARGS -q --max-memory 1G ${WORK}/lines.csv)
foreach(text 9X 0 1.5G G 1MB5)
  run(RC 2 ARGS --max-memory "${text}" ${DIR}/good.csv)
  expect("${err}" "--max-memory: expected a size such as 512M or 2G, found '${text}'" "--max-memory '${text}'")
endforeach()
message(STATUS "max_memory: as documented")
