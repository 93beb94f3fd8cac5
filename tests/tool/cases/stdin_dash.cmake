# '-' names standard input.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
run(RC 0 STDIN ${DIR}/good.csv ARGS -)
expect("${out}" "from standard input" "stdin")
