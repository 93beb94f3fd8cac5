# Pictures respect permissions as the shell's `>` does, checked as a user
# without privileges: as this user when it is not root, else as nobody
# (65534) through setpriv or runuser. Skipped, saying so, only when neither
# is possible.
#   cmake [-DTOOL_LAUNCHER=...] -DTOOL=... -DDIR=<tests/tool> -DWORK=<scratch> -P permissions.cmake
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(as_user "")
set(root OFF)
if(uid STREQUAL "0")
  set(root ON)
  find_program(SETPRIV setpriv)
  find_program(RUNUSER runuser)
  if(SETPRIV)
    set(as_user ${SETPRIV} --reuid=65534 --regid=65534 --clear-groups)
  elseif(RUNUSER)
    set(as_user ${RUNUSER} -u nobody --)
  else()
    message(STATUS "SKIPPED: running as root without setpriv or runuser to drop privileges")
    return()
  endif()
  # The user makes its own files in this folder.
  file(CHMOD ${WORK} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_WRITE
       GROUP_EXECUTE WORLD_READ WORLD_WRITE WORLD_EXECUTE)
endif()

# A shell command as that user, in WORK.
function(user_sh command)
  execute_process(COMMAND ${as_user} sh -c "cd '${WORK}' && ${command}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# The tool as that user, under `umask`, with optional shell set-up first.
function(user_tool)
  cmake_parse_arguments(U "" "RC;UMASK;SETUP" "ARGS" ${ARGN})
  if(NOT U_UMASK)
    set(U_UMASK 022)
  endif()
  execute_process(COMMAND ${as_user} sh -c "umask ${U_UMASK}; ${U_SETUP} exec \"\$@\"" sh ${TOOL_LAUNCHER} ${TOOL}
                          ${U_ARGS} ${DIR}/good.csv
                  WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL U_RC)
    message(FATAL_ERROR "${U_ARGS} (umask ${U_UMASK}): expected exit code ${U_RC}, got ${rc}\n${err}")
  endif()
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_mode path mode what)
  execute_process(COMMAND stat -c %a ${path} OUTPUT_VARIABLE now OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT now STREQUAL mode)
    message(FATAL_ERROR "${what}: ${path} has mode ${now}, expected ${mode}")
  endif()
endfunction()

user_sh("echo old > keep.svg && chmod 0444 keep.svg")
if(NOT rc EQUAL 0)
  message(STATUS "SKIPPED: the unprivileged user cannot work in ${WORK}: ${err}")
  return()
endif()
user_sh("echo x > keep.svg")
if(rc EQUAL 0)
  message(STATUS "SKIPPED: the shell writes a read-only file here, so this user has privileges")
  return()
endif()

# A read-only target is refused, as `>` refuses it, and left as it was.
user_tool(RC 4 ARGS --svg keep.svg)
expect("${err}" "keep.svg: cannot write: Permission denied" "read-only target")
expect_file(${WORK}/keep.svg "old\n" "read-only target")
expect_mode(${WORK}/keep.svg 444 "read-only target")

# An existing target keeps its mode; a new file gets 0666 less the umask.
user_sh("echo old > private.svg && chmod 0600 private.svg")
user_tool(RC 0 ARGS --svg private.svg)
file(READ ${WORK}/private.svg svg)
expect("${svg}" "</svg>" "0600 target")
expect_mode(${WORK}/private.svg 600 "0600 target")
foreach(case "077|600" "022|644" "002|664")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 mask)
  list(GET case 1 mode)
  user_tool(RC 0 UMASK ${mask} ARGS --svg new_${mask}.svg)
  expect_mode(${WORK}/new_${mask}.svg ${mode} "a new file under umask ${mask}")
endforeach()

# Hard links are refused, with a message; both names keep the old text.
user_sh("echo old > a.svg && ln a.svg b.svg")
user_tool(RC 4 ARGS --svg b.svg)
expect("${err}" "b.svg: has 2 hard links" "hard link")
expect_file(${WORK}/a.svg "old\n" "hard link")
expect_file(${WORK}/b.svg "old\n" "hard link")

# Never half-written: a write that fails part way (a file size limit of
# 512 bytes here) leaves the old file and no temporary one.
user_sh("echo old > limited.svg")
user_tool(RC 4 SETUP "trap '' XFSZ && ulimit -f 1 &&" ARGS --svg limited.svg)
expect("${err}" "limited.svg: write error: File too large" "size limit")
expect_file(${WORK}/limited.svg "old\n" "size limit")
file(GLOB leftovers "${WORK}/*.tmp.*")
if(leftovers)
  message(FATAL_ERROR "temporary files left behind: ${leftovers}")
endif()

# Another user's files in a folder this user may write: the one this user
# may not write is refused; the one it may write is refused too, since a
# replacement would belong to this user.
if(root)
  file(WRITE ${WORK}/theirs.svg "theirs\n")
  file(WRITE ${WORK}/shared.svg "shared\n")
  file(CHMOD ${WORK}/shared.svg PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE WORLD_READ WORLD_WRITE)
  user_tool(RC 4 ARGS --svg theirs.svg)
  expect("${err}" "theirs.svg: cannot write: Permission denied" "another user's file")
  expect_file(${WORK}/theirs.svg "theirs\n" "another user's file")
  user_tool(RC 4 ARGS --svg shared.svg)
  expect("${err}" "shared.svg: belongs to user 0" "another user's writable file")
  expect_file(${WORK}/shared.svg "shared\n" "another user's writable file")
else()
  message(STATUS "skipped another user's files: only root can make them")
endif()
message(STATUS "pictures respect permissions as > does")
