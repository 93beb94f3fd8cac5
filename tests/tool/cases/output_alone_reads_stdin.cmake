# "Draw data.csv" without the input named: standard input (here empty) is
# read, never the sample, and data.csv is left alone.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
file(COPY_FILE ${DIR}/good.csv ${WORK}/in.csv)
file(READ ${WORK}/in.csv in_csv)
run(RC 1 ARGS --svg ${WORK}/in.csv)
expect("${err}" "standard input:1:1: empty input" "--svg data.csv alone")
expect_file(${WORK}/in.csv "${in_csv}" "--svg data.csv alone")
