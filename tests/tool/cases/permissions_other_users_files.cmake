# Another user's files in a folder this user may write: the one this user
# may not write is refused; the one it may write is refused too, since a
# replacement would belong to this user.
include(${CMAKE_CURRENT_LIST_DIR}/../permissions_common.cmake)
unprivileged_user()
if(NOT root)
  message(STATUS "SKIPPED: another user's files: only root can make them")
  return()
endif()
file(WRITE ${WORK}/theirs.svg "theirs\n")
file(WRITE ${WORK}/shared.svg "shared\n")
file(CHMOD ${WORK}/shared.svg PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE WORLD_READ WORLD_WRITE)
user_tool(RC 4 ARGS --svg theirs.svg)
expect("${err}" "theirs.svg: cannot write: Permission denied" "another user's file")
expect_file(${WORK}/theirs.svg "theirs\n" "another user's file")
user_tool(RC 4 ARGS --svg shared.svg)
expect("${err}" "shared.svg: belongs to user 0" "another user's writable file")
expect_file(${WORK}/shared.svg "shared\n" "another user's writable file")
