# The tool's outputs, one case a run: '-' for standard output, formats that
# follow the name, the featurelet CSV as one table with its chains in a file
# of their own, and what cannot be written.
#   cmake [-DTOOL_LAUNCHER=...] -DTOOL=... -DDIR=<tests/tool> -DWORK=<scratch> -DCASE=<name> -P outputs.cmake
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# The tool with standard output going to `file`.
function(run_to file)
  cmake_parse_arguments(R "" "RC" "ARGS" ${ARGN})
  execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} ${R_ARGS} INPUT_FILE /dev/null OUTPUT_FILE ${file}
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL R_RC)
    message(FATAL_ERROR "${R_ARGS} > ${file}: expected exit code ${R_RC}, got ${rc}\n${err}")
  endif()
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_same_bytes a b what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${what}: ${a} and ${b} differ")
  endif()
endfunction()

if(CASE STREQUAL "stdout_picture")
  # With -q, '-' is standard output: the picture a file would hold, and no
  # file named '-'.
  run(RC 0 WD ${WORK} ARGS -q --svg - ${DIR}/good.csv)
  expect("${out}" "^<svg .*</svg>\n$" "--svg -")
  file(WRITE ${WORK}/piped.svg "${out}")
  run(RC 0 ARGS -q --svg ${WORK}/file.svg ${DIR}/good.csv)
  expect_same_bytes(${WORK}/piped.svg ${WORK}/file.svg "--svg -")
  if(EXISTS ${WORK}/-)
    message(FATAL_ERROR "--svg - wrote a file named '-'")
  endif()

elseif(CASE STREQUAL "stdout_featurelets")
  # '-' is .npy, byte for byte what FILE.npy holds.
  run(RC 0 ARGS -q --featurelets ${WORK}/file.npy ${DIR}/good.csv)
  run_to(${WORK}/piped.npy RC 0 ARGS -q --featurelets - ${DIR}/good.csv)
  expect_same_bytes(${WORK}/piped.npy ${WORK}/file.npy "--featurelets -")
  if(EXISTS ${WORK}/-)
    message(FATAL_ERROR "--featurelets - wrote a file named '-'")
  endif()

elseif(CASE STREQUAL "stdout_refused")
  # Standard output carries one thing: refused unless -q keeps the results
  # off it, and for two outputs at once.
  set(cases
    "--svg|-|--svg -: the results go to standard output too. add -q"
    "--featurelets|-|--featurelets -: the results go to standard output too. add -q"
    "--json|--svg|-|--svg -: the results go to standard output too"
    "-q|--svg|-|--featurelets|-|--svg and --featurelets both name standard output")
  foreach(c IN LISTS cases)
    string(REPLACE "|" ";" args "${c}")
    list(POP_BACK args message)
    run(RC 2 WD ${WORK} ARGS ${args} ${DIR}/good.csv)
    expect("${err}" "${message}" "${args}")
    if(out MATCHES "<svg|NUMPY")
      message(FATAL_ERROR "${args}: an output was written to standard output")
    endif()
  endforeach()

elseif(CASE STREQUAL "formats")
  # The format follows the name, in any case; any other name is refused,
  # naming the formats accepted, before anything is written.
  set(refused
    "--svg|out.png|--svg: expected a name ending in .svg, or '-' for standard output, found 'out.png'"
    "--svg|svg|--svg: expected a name ending in .svg"
    "--featurelets|out.txt|--featurelets: expected a name ending in .npy, .npz or .csv, or '-' for .npy on standard output, found 'out.txt'"
    "--featurelets|out.npy.gz|--featurelets: expected a name ending in .npy, .npz or .csv")
  foreach(c IN LISTS refused)
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 option)
    list(GET parts 1 name)
    list(GET parts 2 message)
    run(RC 2 WD ${WORK} ARGS ${option} ${name} ${DIR}/good.csv)
    expect("${err}" "${message}" "${option} ${name}")
    if(EXISTS ${WORK}/${name})
      message(FATAL_ERROR "${option} ${name}: written despite the refusal")
    endif()
  endforeach()
  run(RC 0 WD ${WORK} ARGS --svg OUT.SVG --featurelets OUT.NPZ ${DIR}/good.csv)
  file(READ ${WORK}/OUT.SVG svg)
  expect("${svg}" "</svg>" "OUT.SVG")
  file(READ ${WORK}/OUT.NPZ zip LIMIT 4 HEX)
  expect("${zip}" "^504b0304$" "OUT.NPZ")

elseif(CASE STREQUAL "stdout_full")
  # A standard output that cannot take the output: exit 4, and why.
  if(NOT EXISTS /dev/full)
    message(STATUS "SKIPPED: no /dev/full")
    return()
  endif()
  foreach(option --svg --featurelets)
    run_to(/dev/full RC 4 ARGS -q ${option} - ${DIR}/good.csv)
    expect("${err}" "qmevo-features: standard output: write error: No space left on device" "${option} - > /dev/full")
  endforeach()

else()
  message(FATAL_ERROR "no case ${CASE}")
endif()
message(STATUS "${CASE}: as documented")
