# A picture over a background image: well-formed XML with the image embedded.
# A build without an image decoder (stb_image) skips this, and says so.
#   cmake [-DTOOL_LAUNCHER=...] -DTOOL=... -DDIR=<tests/tool> -DWORK=<scratch> -DHAVE_STB=ON|OFF -P background.cmake
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(NOT HAVE_STB)
  # Without the decoder every background is refused with a message that says why.
  run(RC 1 ARGS --svg ${WORK}/over.svg --background ${DIR}/background_3x2.png ${DIR}/good.csv)
  expect("${err}" "this build has no image decoder" "no stb")
  message(STATUS "SKIPPED: this build has no image decoder (stb_image); the background picture is not tested")
  return()
endif()
run(RC 0 ARGS --svg ${WORK}/over.svg --background ${DIR}/background_3x2.png ${DIR}/good.csv)
file(READ ${WORK}/over.svg svg)
expect("${svg}" "href=\"data:image/png;base64," "embedded background")
if(PYTHON3)
  execute_process(COMMAND ${PYTHON3} -c "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])"
                          ${WORK}/over.svg RESULT_VARIABLE parsed ERROR_VARIABLE why)
  if(NOT parsed EQUAL 0)
    message(FATAL_ERROR "over.svg does not parse: ${why}")
  endif()
endif()
message(STATUS "background picture: as documented")
