# Positive weights that become 0 as 32-bit floats drop out of --weighted
# unseen; the tool counts them on standard error, and its results are those
# of weights written 0 (exit code, table and JSON unchanged). CSV through
# both of its paths (the record's six columns and other columns), gzip and
# .npy (float64 fields and plain arrays). (The CSV reader's quick path takes
# at most 15 digits and no exponent, so no weight it reads can vanish.)
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
# name | header | rows, by spaces, with W for the weight under test | weights lost
set(cases
  "six|x,y,angle,weight,magnitude,flag|0,0,0,W,1,0 1,1,0,1,1,0 2,2,0,1e-46,1,0|2"
  "three|x,y,weight|0,0,W 1,1,1 5,5,3e-300|2"
  "none_lost|x,y,weight|0,0,1e-45 1,1,1 2,2,0 3,3,-1e-50 4,4,7.1e-46 5,5,0e0|0"
  "smallest_double|x,y,weight|0,0,W 1,1,4.9e-324 2,2,7.0e-46 3,3,1|3")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 header)
  list(GET parts 2 rows)
  list(GET parts 3 lost)
  string(REPLACE " " "\n" rows "${rows}")
  string(REPLACE "W" "1e-46" tiny "${rows}")
  string(REPLACE "W" "0" zero "${rows}")
  file(WRITE ${WORK}/${name}.csv "${header}\n${tiny}\n")
  file(WRITE ${WORK}/${name}_zero.csv "${header}\n${zero}\n")
  foreach(mode "" --json)
    run(RC 0 ARGS --weighted ${mode} ${WORK}/${name}_zero.csv)
    string(REPLACE "_zero.csv" ".csv" want "${out}")
    run(RC 0 ARGS --weighted ${mode} ${WORK}/${name}.csv)
    if(NOT out STREQUAL want)
      fail("${name} ${mode}: the results differ from weights written 0:\n${out}\n${want}")
    endif()
  endforeach()
  if(lost EQUAL 0)
    if(NOT err STREQUAL "")
      fail("${name}: expected no warning, found:\n${err}")
    endif()
  else()
    if(lost EQUAL 1)
      set(what "1 weight became 0 in 32 bits")
    else()
      set(what "${lost} weights became 0 in 32 bits")
    endif()
    expect("${err}" "^qmevo-features: [^\n]*${name}.csv: warning: ${what} .*--weighted leaves" "${name}")
  endif()
endforeach()

run(RC 0 ARGS -q --weighted ${WORK}/six.csv)
if(NOT err STREQUAL "")
  fail("-q: expected nothing on standard error, found:\n${err}")
endif()

find_program(GZIP gzip)
if(GZIP)
  file(COPY ${WORK}/three.csv DESTINATION ${WORK}/gz)
  execute_process(COMMAND ${GZIP} -f ${WORK}/gz/three.csv)
  run(RC 0 ARGS ${WORK}/gz/three.csv.gz)
  expect("${err}" "three.csv.gz: warning: 2 weights became 0" "gzip")
endif()

if(PYTHON3)
  execute_process(COMMAND ${PYTHON3} -c [=[
import sys, numpy as np
a = np.zeros(3, dtype=[("x", "<f8"), ("y", "<f8"), ("weight", "<f8")])
a["weight"] = [1e-46, 1.0, 2e-320]
np.save(sys.argv[1] + "/fields.npy", a)
np.save(sys.argv[1] + "/plain.npy", np.array([[0, 0, 0, 1e-46, 1, 0], [1, 1, 0, 1, 1, 0]], dtype="<f8"))
]=] ${WORK} RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    run(RC 0 ARGS ${WORK}/fields.npy ${WORK}/plain.npy)
    expect("${err}" "fields.npy: warning: 2 weights became 0[^\n]*\n[^\n]*plain.npy: warning: 1 weight became 0" ".npy")
  else()
    message(STATUS "no numpy: the .npy inputs are not tried")
  endif()
endif()
message(STATUS "weights lost to 32 bits: counted, results unchanged")
