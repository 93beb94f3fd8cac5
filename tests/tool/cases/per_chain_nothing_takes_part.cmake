# A chain with nothing taking part is a result, none for that chain, named;
# the run still succeeds. Nothing taking part in the whole set is exit 3.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
run(RC 0 ARGS --json --weighted --per-chain ${DIR}/zero_chain.csv)
string(JSON first GET "${out}" perChain 0 principalRectStatus)
string(JSON second GET "${out}" perChain 1 principalRectStatus)
string(JSON named GET "${out}" perChain 1 chain)
string(JSON box TYPE "${out}" perChain 1 boundingBox)
if(NOT first STREQUAL "ok" OR NOT second STREQUAL "no features take part" OR NOT named EQUAL 1 OR NOT box STREQUAL "NULL")
  fail("a chain with only zero weights: ${first} / ${second} (chain ${named}, box ${box})")
endif()
run(RC 0 ARGS --weighted --per-chain ${DIR}/zero_chain.csv)
expect("${out}" "nothing takes part in chain 1\n" "the table names the chain")
run(RC 3 ARGS --weighted --per-chain ${DIR}/all_zero.csv)
