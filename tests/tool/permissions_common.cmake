# Shared by the permission cases (cases/permissions_*.cmake): pictures
# respect permissions as the shell's `>` does, checked as a user without
# privileges: as this user when it is not root, else as nobody (65534)
# through setpriv or runuser. A case is skipped, saying so, only when
# neither is possible.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

# A fresh WORK that the user may write, and as_user, the command prefix that
# runs as that user; root is ON when the tests run as root. A macro, so that
# its return() ends the case that cannot run here.
macro(unprivileged_user)
  fresh_work()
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
  user_sh("echo old > probe.svg && chmod 0444 probe.svg")
  if(NOT rc EQUAL 0)
    message(STATUS "SKIPPED: the unprivileged user cannot work in ${WORK}: ${err}")
    return()
  endif()
  user_sh("echo x > probe.svg")
  if(rc EQUAL 0)
    message(STATUS "SKIPPED: the shell writes a read-only file here, so this user has privileges")
    return()
  endif()
endmacro()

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
    fail("${U_ARGS} (umask ${U_UMASK}): expected exit code ${U_RC}, got ${rc}\n${err}")
  endif()
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_mode path mode what)
  execute_process(COMMAND stat -c %a ${path} OUTPUT_VARIABLE now OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT now STREQUAL mode)
    fail("${what}: ${path} has mode ${now}, expected ${mode}")
  endif()
endfunction()
