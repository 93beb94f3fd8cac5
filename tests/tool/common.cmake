# Shared by the tool's scripts: run the tool (through TOOL_LAUNCHER, an
# emulator command or nothing) and check what it said.
#   run(RC <code> [STDIN <file>] [WD <folder>] ARGS <arguments...>) sets out and err.
# Every failure begins with the name of the script that failed (the case),
# so that a log of many cases says which one broke.

get_filename_component(CASE "${CMAKE_SCRIPT_MODE_FILE}" NAME_WE)

function(fail text)
  message(FATAL_ERROR "${CASE}: ${text}")
endfunction()

# A fresh scratch folder for the case: nothing left from an earlier run.
function(fresh_work)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
endfunction()

function(run)
  cmake_parse_arguments(R "" "RC;STDIN;WD" "ARGS" ${ARGN})
  if(R_STDIN)
    set(stdin INPUT_FILE ${R_STDIN})
  else()
    # Never the terminal of whoever runs the tests: no input would then be a
    # usage error.
    set(stdin INPUT_FILE /dev/null)
  endif()
  if(R_WD)
    list(APPEND stdin WORKING_DIRECTORY ${R_WD})
  endif()
  execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} ${R_ARGS} ${stdin} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL R_RC)
    fail("${R_ARGS}: expected exit code ${R_RC}, got ${rc}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect text regex what)
  if(NOT text MATCHES "${regex}")
    fail("${what}: '${regex}' not found in:\n${text}")
  endif()
endfunction()

function(expect_file path content what)
  file(READ ${path} now)
  if(NOT now STREQUAL content)
    fail("${what}: ${path} changed, now:\n${now}")
  endif()
endfunction()

find_program(PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
