# Hard links are refused, with a message; both names keep the old text.
include(${CMAKE_CURRENT_LIST_DIR}/../permissions_common.cmake)
unprivileged_user()
user_sh("echo old > a.svg && ln a.svg b.svg")
user_tool(RC 4 ARGS --svg b.svg)
expect("${err}" "b.svg: has 2 hard links" "hard link")
expect_file(${WORK}/a.svg "old\n" "hard link")
expect_file(${WORK}/b.svg "old\n" "hard link")
