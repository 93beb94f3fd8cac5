# "Draw data.csv" without the input named: refused by its name before
# anything is read, and data.csv is left alone; a picture with no input named
# reads standard input (here empty), never the sample.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
file(COPY_FILE ${DIR}/good.csv ${WORK}/in.csv)
file(READ ${WORK}/in.csv in_csv)
run(RC 2 ARGS --svg ${WORK}/in.csv)
expect("${err}" "--svg: expected a name ending in .svg" "--svg data.csv alone")
expect_file(${WORK}/in.csv "${in_csv}" "--svg data.csv alone")
run(RC 1 ARGS --svg ${WORK}/drawn.svg)
expect("${err}" "standard input:1:1: empty input" "--svg drawn.svg alone")
