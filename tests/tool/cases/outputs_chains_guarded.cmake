# The chains file is an output as the others are: never over an input or
# another output, and for one input.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../outputs_common.cmake)
fresh_work()
file(COPY_FILE ${DIR}/good.csv ${WORK}/in.csv)
file(READ ${WORK}/in.csv in_csv)
set(cases
  "--featurelet-chains|${WORK}/in.csv|${WORK}/in.csv|is the same file as the input"
  "--featurelets|${WORK}/t.csv|--featurelet-chains|${WORK}/t.csv|${WORK}/in.csv|is the same file as --featurelets"
  "--svg|${WORK}/t.svg|--featurelet-chains|${WORK}/./t.svg|${WORK}/in.csv|is the same file as --svg"
  "--featurelet-chains|${WORK}/c.csv|${WORK}/in.csv|${DIR}/good.csv|--featurelet-chains writes one input's chains")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" args "${c}")
  list(POP_BACK args message)
  run(RC 2 ARGS ${args})
  expect("${err}" "${message}" "${args}")
endforeach()
expect_file(${WORK}/in.csv "${in_csv}" "the input under --featurelet-chains")
file(GLOB written ${WORK}/t.* ${WORK}/c.*)
if(written)
  message(FATAL_ERROR "written despite the refusals: ${written}")
endif()
