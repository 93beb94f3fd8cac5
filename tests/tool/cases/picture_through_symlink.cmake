# A picture is written through a symbolic link to its target, which then
# holds well-formed XML; the link stays a link.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
file(WRITE ${WORK}/target.svg "old")
file(CREATE_LINK ${WORK}/target.svg ${WORK}/link.svg SYMBOLIC)
run(RC 0 ARGS --svg ${WORK}/link.svg ${DIR}/good.csv)
file(READ ${WORK}/target.svg written)
expect("${written}" "</svg>" "through the link")
if(NOT IS_SYMLINK ${WORK}/link.svg)
  fail("the link was replaced by a file")
endif()
if(PYTHON3)
  execute_process(COMMAND ${PYTHON3} -c "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])"
                          ${WORK}/target.svg RESULT_VARIABLE parsed ERROR_VARIABLE why)
  if(NOT parsed EQUAL 0)
    fail("target.svg does not parse: ${why}")
  endif()
endif()
