# Never half-written: a write that fails part way (a file size limit of
# 512 bytes here) leaves the old file and no temporary one.
include(${CMAKE_CURRENT_LIST_DIR}/../permissions_common.cmake)
unprivileged_user()
user_sh("echo old > limited.svg")
user_tool(RC 4 SETUP "trap '' XFSZ && ulimit -f 1 &&" ARGS --svg limited.svg)
expect("${err}" "limited.svg: write error: File too large" "size limit")
expect_file(${WORK}/limited.svg "old\n" "size limit")
file(GLOB leftovers "${WORK}/*.tmp.*")
if(leftovers)
  fail("temporary files left behind: ${leftovers}")
endif()
