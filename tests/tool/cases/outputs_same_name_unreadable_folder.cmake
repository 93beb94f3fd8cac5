# Two outputs given one name are refused before anything is read, also when
# their folder cannot be looked at (here it does not exist), for every pair
# of outputs.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
file(COPY_FILE ${DIR}/good.csv ${WORK}/in.csv)
set(missing ${WORK}/missing)
set(cases
  "--svg|${missing}/out.svg|--featurelets|${missing}/out.svg|--svg and --featurelets"
  "--svg|${missing}/out.csv|--featurelet-chains|${missing}/out.csv|--svg and --featurelet-chains"
  "--featurelets|${missing}/out.csv|--featurelet-chains|${missing}/out.csv|--featurelets and --featurelet-chains")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(SUBLIST parts 0 4 args)
  list(GET parts 4 pair)
  run(RC 2 ARGS ${args} ${WORK}/in.csv)
  expect("${err}" "${pair} name the same file; give two outputs" "${args}")
endforeach()
