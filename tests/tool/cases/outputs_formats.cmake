# The format follows the name, in any case; any other name is refused,
# naming the formats accepted, before anything is written.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../outputs_common.cmake)
fresh_work()
set(refused
  "--svg|out.png|--svg: expected a name ending in .svg, or '-' for standard output, found 'out.png'"
  "--svg|svg|--svg: expected a name ending in .svg"
  "--featurelets|out.txt|--featurelets: expected a name ending in .npy, .npz or .csv, or '-' for .npy on standard output, found 'out.txt'"
  "--featurelets|out.npy.gz|--featurelets: expected a name ending in .npy, .npz or .csv"
  "--featurelet-chains|chains.npy|--featurelet-chains: expected a name ending in .csv, found 'chains.npy'"
  "--featurelet-chains|-|--featurelet-chains: expected a name ending in .csv, found '-'")
foreach(c IN LISTS refused)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 option)
  list(GET parts 1 name)
  list(GET parts 2 message)
  run(RC 2 WD ${WORK} ARGS ${option} ${name} ${DIR}/good.csv)
  expect("${err}" "${message}" "${option} ${name}")
  if(EXISTS ${WORK}/${name})
    message(FATAL_ERROR "${option} ${name}: written despite the refusal")
  endif()
endforeach()
run(RC 0 WD ${WORK} ARGS --svg OUT.SVG --featurelets OUT.NPZ ${DIR}/good.csv)
file(READ ${WORK}/OUT.SVG svg)
expect("${svg}" "</svg>" "OUT.SVG")
file(READ ${WORK}/OUT.NPZ zip LIMIT 4 HEX)
expect("${zip}" "^504b0304$" "OUT.NPZ")
