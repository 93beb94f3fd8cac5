# The tool's outputs, one case a run: '-' for standard output, formats that
# follow the name, the featurelet CSV as one table with its chains in a file
# of their own, and what cannot be written.
# The helpers of the cases/outputs_*.cmake scripts.

# The tool with standard output going to `file`.
function(run_to file)
  cmake_parse_arguments(R "" "RC" "ARGS" ${ARGN})
  execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} ${R_ARGS} INPUT_FILE /dev/null OUTPUT_FILE ${file}
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL R_RC)
    fail("${R_ARGS} > ${file}: expected exit code ${R_RC}, got ${rc}\n${err}")
  endif()
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_same_bytes a b what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    fail("${what}: ${a} and ${b} differ")
  endif()
endfunction()
