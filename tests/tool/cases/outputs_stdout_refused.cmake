# Standard output carries one thing: refused unless -q keeps the results
# off it, and for two outputs at once.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../outputs_common.cmake)
fresh_work()
set(cases
  "--svg|-|--svg -: the results go to standard output too. add -q"
  "--featurelets|-|--featurelets -: the results go to standard output too. add -q"
  "--json|--svg|-|--svg -: the results go to standard output too"
  "-q|--svg|-|--featurelets|-|--svg and --featurelets both name standard output")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" args "${c}")
  list(POP_BACK args message)
  run(RC 2 WD ${WORK} ARGS ${args} ${DIR}/good.csv)
  expect("${err}" "${message}" "${args}")
  if(out MATCHES "<svg|NUMPY")
    message(FATAL_ERROR "${args}: an output was written to standard output")
  endif()
endforeach()
