# The features that fix each side of the bounding box and of the principal
# rectangle are marked over the outlines they fix, in the picture as
# rsvg-convert (Debian: librsvg2-bin) renders it: with the points one element
# each, over a density image, and with the weights selecting.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
find_program(RSVG rsvg-convert)
if(NOT PYTHON3 OR NOT RSVG)
  message(STATUS "SKIPPED: needs /usr/bin/python3 and rsvg-convert (librsvg2-bin)")
  return()
endif()
fresh_work()
set(check ${DIR}/picture_pixels.py)
foreach(n 60 30000)
  execute_process(COMMAND ${PYTHON3} ${check} cloud ${WORK}/cloud${n}.csv ${n})
  foreach(weighted "" "--weighted")
    run(RC 0 ARGS ${weighted} --svg ${WORK}/p.svg ${WORK}/cloud${n}.csv)
    execute_process(COMMAND ${RSVG} ${WORK}/p.svg -o ${WORK}/p.png RESULT_VARIABLE rendered ERROR_VARIABLE why)
    if(NOT rendered EQUAL 0)
      fail("rsvg-convert: ${why}")
    endif()
    execute_process(COMMAND ${PYTHON3} ${check} marks ${WORK}/cloud${n}.csv ${WORK}/p.svg ${WORK}/p.png ${weighted}
                    RESULT_VARIABLE checked OUTPUT_VARIABLE said)
    if(NOT checked EQUAL 0)
      fail("${n} points ${weighted}: ${said}")
    endif()
    message(STATUS "${n} points ${weighted}: ${said}")
  endforeach()
endforeach()
