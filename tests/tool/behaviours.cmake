# The tool's behaviours beyond one input: standard input, exit codes for
# output that cannot be written, JSON errors, several files with -j, per-chain
# results, pictures that refuse to replace what is not a regular file, and
# large inputs drawn as a subset.
#   cmake [-DTOOL_LAUNCHER=<emulator>] -DTOOL=... -DDIR=<tests/tool> -DWORK=<scratch folder> -P behaviours.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  cmake_parse_arguments(R "" "RC;STDIN;OUT;ERR" "ARGS" ${ARGN})
  if(R_STDIN)
    execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} ${R_ARGS} INPUT_FILE ${R_STDIN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  else()
    execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} ${R_ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  endif()
  if(NOT rc EQUAL R_RC)
    message(FATAL_ERROR "${R_ARGS}: expected exit code ${R_RC}, got ${rc}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: '${regex}' not found in:\n${text}")
  endif()
endfunction()

# Standard input for '-'.
run(RC 0 STDIN ${DIR}/good.csv ARGS -)
expect("${out}" "from standard input" "stdin")

# Standard output that cannot take the results.
if(EXISTS /dev/full)
  execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} ${DIR}/good.csv OUTPUT_FILE /dev/full RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 4)
    message(FATAL_ERROR "> /dev/full: expected exit code 4, got ${rc}: ${err}")
  endif()
endif()

# Usage errors, and errors as JSON on standard output.
execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} --svg "" ${DIR}/good.csv RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "--svg '': expected exit code 2, got ${rc}: ${err}")
endif()
run(RC 2 ARGS --bogus)
run(RC 2 ARGS --scale 0 ${DIR}/good.csv)
expect("${err}" "--scale: expected a finite number other than 0, found '0'" "scale 0")
run(RC 1 ARGS --json ${DIR}/cr_only.csv)
string(JSON message GET "${out}" error)
expect("${message}" "lone carriage return" "JSON error")
string(JSON code GET "${out}" exitCode)
if(NOT code EQUAL 1)
  message(FATAL_ERROR "JSON exitCode ${code}")
endif()

# A query that fails names its status, in JSON as null plus the name.
run(RC 3 ARGS --json ${DIR}/no_features.csv)
string(JSON box TYPE "${out}" boundingBox)
string(JSON status GET "${out}" principalRectStatus)
if(NOT box STREQUAL "NULL" OR NOT status STREQUAL "no features take part")
  message(FATAL_ERROR "no features: boundingBox ${box}, status ${status}")
endif()

# Several files: JSON Lines in input order, identical with -j 3.
set(files ${DIR}/good.csv ${DIR}/bom.csv ${DIR}/chain_past_end.csv ${DIR}/good.csv)
run(RC 1 ARGS --json ${files})
set(sequential "${out}")
run(RC 1 ARGS --json -j 3 ${files})
if(NOT out STREQUAL sequential)
  message(FATAL_ERROR "-j 3 differs from one at a time:\n${out}\n---\n${sequential}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
list(LENGTH lines n)
if(NOT n EQUAL 4)
  message(FATAL_ERROR "expected 4 JSON lines, got ${n}")
endif()
list(GET lines 2 third)
expect("${third}" "\"error\":\"[^\"]*chain_past_end.csv:6:1:" "third line is the third file's error")

# Per chain: one entry per chain, with its own rectangle.
run(RC 0 ARGS --json --per-chain ${DIR}/good.csv)
string(JSON chains LENGTH "${out}" perChain)
string(JSON first GET "${out}" perChain 0 principalRectStatus)
if(NOT chains EQUAL 1 OR NOT first STREQUAL "ok")
  message(FATAL_ERROR "per chain: ${chains} entries, first ${first}")
endif()

# A picture is written through a symbolic link to its target, and never
# replaces what is not a regular file: a FIFO stands for the devices.
file(WRITE ${WORK}/target.svg "old")
file(CREATE_LINK ${WORK}/target.svg ${WORK}/link.svg SYMBOLIC)
run(RC 0 ARGS --svg ${WORK}/link.svg ${DIR}/good.csv)
file(READ ${WORK}/target.svg written)
expect("${written}" "</svg>" "through the link")
if(NOT IS_SYMLINK ${WORK}/link.svg)
  message(FATAL_ERROR "the link was replaced by a file")
endif()
find_program(MKFIFO mkfifo)
if(MKFIFO)
  execute_process(COMMAND ${MKFIFO} ${WORK}/fifo.svg RESULT_VARIABLE made)
  run(RC 4 ARGS --svg ${WORK}/fifo.svg ${DIR}/good.csv)
  expect("${err}" "fifo.svg: not a regular file; refusing to replace it" "FIFO")
  execute_process(COMMAND test -p ${WORK}/fifo.svg RESULT_VARIABLE still)
  if(NOT still EQUAL 0)
    message(FATAL_ERROR "the FIFO was replaced")
  endif()
endif()
file(MAKE_DIRECTORY ${WORK}/folder.svg)
run(RC 4 ARGS --svg ${WORK}/folder.svg ${DIR}/good.csv)
expect("${err}" "not a regular file" "directory")

# Every picture is well-formed XML, with and without a background.
run(RC 0 ARGS --per-chain --svg ${WORK}/plain.svg ${DIR}/good.csv)
run(RC 0 ARGS --svg ${WORK}/over.svg --background ${DIR}/background_3x2.png ${DIR}/good.csv)
find_program(PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(PYTHON3)
  foreach(svg plain.svg over.svg target.svg)
    execute_process(COMMAND ${PYTHON3} -c "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])"
                            ${WORK}/${svg} RESULT_VARIABLE parsed ERROR_VARIABLE why)
    if(NOT parsed EQUAL 0)
      message(FATAL_ERROR "${svg} does not parse: ${why}")
    endif()
  endforeach()
endif()

# Above 200,000 points the picture draws every k-th and says so.
run(RC 0 ARGS --synthetic 450000 --svg ${WORK}/big.svg)
if(PYTHON3)
  execute_process(COMMAND ${PYTHON3} -c "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])"
                          ${WORK}/big.svg RESULT_VARIABLE parsed)
  if(NOT parsed EQUAL 0)
    message(FATAL_ERROR "big.svg does not parse")
  endif()
endif()
file(SIZE ${WORK}/big.svg size)
file(READ ${WORK}/big.svg svg LIMIT 100000000)
expect("${svg}" "every 3rd of 450000 points drawn" "subset legend")
if(size GREATER 20000000)
  message(FATAL_ERROR "picture of ${size} bytes")
endif()
message(STATUS "tool behaviours: all as documented (picture ${size} bytes)")
