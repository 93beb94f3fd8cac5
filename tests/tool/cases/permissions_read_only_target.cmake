# A read-only target is refused, as `>` refuses it, and left as it was.
include(${CMAKE_CURRENT_LIST_DIR}/../permissions_common.cmake)
unprivileged_user()
user_sh("echo old > keep.svg && chmod 0444 keep.svg")
user_tool(RC 4 ARGS --svg keep.svg)
expect("${err}" "keep.svg: cannot write: Permission denied" "read-only target")
expect_file(${WORK}/keep.svg "old\n" "read-only target")
expect_mode(${WORK}/keep.svg 444 "read-only target")
