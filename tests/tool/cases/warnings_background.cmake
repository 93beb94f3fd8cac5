# A background that the bounding box misses is warned about on standard
# error (with the x/y swap named when swapping would make them meet), and the
# exit code and the table stay those of a run without it. The image is 3 x 2
# pixels: x -0.5 .. 2.5, y -0.5 .. 1.5.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
set(image ${DIR}/background_3x2.png)
# A build without stb_image refuses every background (exit 1, saying so).
execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} --svg ${WORK}/probe.svg --background ${image} ${DIR}/good.csv
                INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(err MATCHES "no image decoder")
  message(STATUS "SKIPPED: this build has no image decoder (stb_image)")
  return()
elseif(NOT rc EQUAL 0)
  fail("the probe with a background failed (${rc}): ${err}")
endif()
# name | points, by spaces | what standard error must match ("" for nothing)
set(cases
  "inside|0,0 2.5,1.5|"
  "touching_corner|-3,-3 -0.5,-0.5|"
  "swapped|0,2 1,2|does not overlap the background .3 x 2 pixels.*x and y swapped.*numpy.argwhere"
  "far|10,10 20,30|does not overlap the background"
  "left|-5,0 -0.51,1|does not overlap"
  "right|2.51,0 3,1|does not overlap"
  "above|0,-2 1,-0.51|does not overlap"
  "below|1.51,1.51 2,3|does not overlap")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 points)
  list(LENGTH parts n)
  set(want "")
  if(n GREATER 2)
    list(GET parts 2 want)
  endif()
  string(REPLACE " " "\n" rows "${points}")
  file(WRITE ${WORK}/${name}.csv "x,y\n${rows}\n")
  run(RC 0 ARGS ${WORK}/${name}.csv)
  set(plain "${out}")
  run(RC 0 ARGS --svg ${WORK}/${name}.svg --background ${image} ${WORK}/${name}.csv)
  if(NOT out STREQUAL plain)
    fail("${name}: the table changed with --background:\n${out}")
  endif()
  if(want STREQUAL "")
    if(NOT err STREQUAL "")
      fail("${name}: expected no warning, found:\n${err}")
    endif()
  else()
    expect("${err}" "^qmevo-features: [^\n]*${name}.csv: warning: the bounding box [^\n]*${want}" "${name}")
    if(NOT name STREQUAL "swapped" AND err MATCHES "swapped")
      fail("${name}: swapping would not help, yet the warning says so:\n${err}")
    endif()
  endif()
endforeach()
# Quiet is quiet: only failures.
run(RC 0 ARGS -q --svg ${WORK}/q.svg --background ${image} ${WORK}/far.csv)
if(NOT err STREQUAL "")
  fail("-q: expected nothing on standard error, found:\n${err}")
endif()
message(STATUS "background warnings: as documented")
