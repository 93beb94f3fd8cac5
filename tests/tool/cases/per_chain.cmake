# Per chain: one entry per chain, with its own rectangle.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
run(RC 0 ARGS --json --per-chain ${DIR}/good.csv)
string(JSON chains LENGTH "${out}" perChain)
string(JSON first GET "${out}" perChain 0 principalRectStatus)
if(NOT chains EQUAL 1 OR NOT first STREQUAL "ok")
  fail("per chain: ${chains} entries, first ${first}")
endif()
