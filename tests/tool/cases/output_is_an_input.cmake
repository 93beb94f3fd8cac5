# An output that is one of the inputs, by any name, or two outputs on one
# file, is refused before anything is read or written.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
file(COPY_FILE ${DIR}/good.csv ${WORK}/in.csv)
file(READ ${WORK}/in.csv in_csv)
file(COPY_FILE ${DIR}/background_3x2.png ${WORK}/photo.png)
file(READ ${WORK}/photo.png photo HEX)
file(CREATE_LINK ${WORK}/in.csv ${WORK}/hard.svg)
file(CREATE_LINK ${WORK}/in.csv ${WORK}/soft.svg SYMBOLIC)
file(COPY_FILE ${DIR}/good.csv ${WORK}/chains.npy)
set(same_file_cases
  "--svg|${WORK}/in.csv|${WORK}/in.csv"
  "--svg|${WORK}/hard.svg|${WORK}/in.csv"
  "--svg|${WORK}/soft.svg|${WORK}/in.csv"
  "--svg|${WORK}/photo.png|--background|${WORK}/photo.png|${WORK}/in.csv"
  "--featurelets|${WORK}/in.csv|${WORK}/in.csv"
  "--svg|${WORK}/chains.npy|--chains|${WORK}/chains.npy|${WORK}/in.csv"
  "--svg|${WORK}/out.csv|--featurelets|${WORK}/out.csv|${WORK}/in.csv"
  # Two names for one file that does not exist yet, and a link to it.
  "--svg|${WORK}/./new.csv|--featurelets|${WORK}/new.csv|${WORK}/in.csv"
  "--svg|${WORK}/sub/../new.csv|--featurelets|${WORK}/new.csv|${WORK}/in.csv"
  "--svg|${WORK}/dangling.svg|--featurelets|${WORK}/new.csv|${WORK}/in.csv")
file(WRITE ${WORK}/out.csv "keep")
file(MAKE_DIRECTORY ${WORK}/sub)
file(CREATE_LINK new.csv ${WORK}/dangling.svg SYMBOLIC)
foreach(c IN LISTS same_file_cases)
  string(REPLACE "|" ";" args "${c}")
  run(RC 2 ARGS --json ${args})
  expect("${err}" "is the same file as|name the same file" "${args}")
  string(JSON code GET "${out}" exitCode)
  expect("${code}" "^2$" "${args}: JSON error")
endforeach()
run(RC 2 STDIN ${WORK}/in.csv ARGS --svg ${WORK}/in.csv -)
expect("${err}" "is the same file as standard input" "< in.csv --svg in.csv -")
run(RC 2 STDIN ${WORK}/in.csv ARGS --svg ${WORK}/hard.svg)
expect_file(${WORK}/in.csv "${in_csv}" "an output that is an input")
expect_file(${WORK}/out.csv "keep" "two outputs on one file")
if(EXISTS ${WORK}/new.csv)
  fail("two names for one new output: new.csv was written")
endif()
file(READ ${WORK}/photo.png photo_now HEX)
if(NOT photo_now STREQUAL photo)
  fail("the background was written over")
endif()
