# The warning about weights lost to 32 bits says how many, in the singular
# for one: "1 weight ... leaves its feature out", "2 weights ... leaves their
# features out".
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
# name | rows, by spaces | what the warning says
set(cases
  "one|0,0,1e-46 1,1,1|1 weight became 0 in 32 bits [^\n]*leaves its feature out\n"
  "two|0,0,1e-46 1,1,1 2,2,3e-300|2 weights became 0 in 32 bits [^\n]*leaves their features out\n")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 rows)
  list(GET parts 2 said)
  string(REPLACE " " "\n" rows "${rows}")
  file(WRITE ${WORK}/${name}.csv "x,y,weight\n${rows}\n")
  run(RC 0 ARGS ${WORK}/${name}.csv)
  expect("${err}" "^qmevo-features: [^\n]*${name}.csv: warning: ${said}$" "${name}")
endforeach()
message(STATUS "the warning's count and its wording agree")
