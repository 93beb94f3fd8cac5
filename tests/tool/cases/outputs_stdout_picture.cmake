# With -q, '-' is standard output: the picture a file would hold, and no
# file named '-'.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../outputs_common.cmake)
fresh_work()
run(RC 0 WD ${WORK} ARGS -q --svg - ${DIR}/good.csv)
expect("${out}" "^<svg .*</svg>\n$" "--svg -")
file(WRITE ${WORK}/piped.svg "${out}")
run(RC 0 ARGS -q --svg ${WORK}/file.svg ${DIR}/good.csv)
expect_same_bytes(${WORK}/piped.svg ${WORK}/file.svg "--svg -")
if(EXISTS ${WORK}/-)
  message(FATAL_ERROR "--svg - wrote a file named '-'")
endif()
