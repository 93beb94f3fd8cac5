# A query that fails names its status, in JSON as null plus the name.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
run(RC 3 ARGS --json ${DIR}/no_features.csv)
string(JSON box TYPE "${out}" boundingBox)
string(JSON status GET "${out}" principalRectStatus)
if(NOT box STREQUAL "NULL" OR NOT status STREQUAL "no features take part")
  fail("no features: boundingBox ${box}, status ${status}")
endif()
