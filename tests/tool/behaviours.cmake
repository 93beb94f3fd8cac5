# The tool's behaviours beyond one input: where input comes from (files,
# standard input, the bundled sample only when asked), outputs that would
# destroy an input, option syntax, JSON shape, streaming, exit codes,
# per-chain results, the featurelet export, pictures that refuse to replace
# what is not a regular file, and large inputs drawn as a subset.
#   cmake [-DTOOL_LAUNCHER=<emulator;args>] -DTOOL=... -DDIR=<tests/tool> -DWORK=<scratch folder> -P behaviours.cmake
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# Standard input for '-'.
run(RC 0 STDIN ${DIR}/good.csv ARGS -)
expect("${out}" "from standard input" "stdin")

# Standard output that cannot take the results.
if(EXISTS /dev/full)
  execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} ${DIR}/good.csv OUTPUT_FILE /dev/full RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 4)
    message(FATAL_ERROR "> /dev/full: expected exit code 4, got ${rc}: ${err}")
  endif()
endif()

# Usage errors, and errors as JSON on standard output.
execute_process(COMMAND ${TOOL_LAUNCHER} ${TOOL} --svg "" ${DIR}/good.csv INPUT_FILE /dev/null RESULT_VARIABLE rc
                OUTPUT_QUIET ERROR_VARIABLE err)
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

# Where input comes from: the bundled sample only when asked for; standard
# input, piped or redirected, when no FILE is given.
run(RC 0 ARGS --json --sample)
string(JSON source GET "${out}" source)
expect("${source}" "^bundled sample$" "--sample")
run(RC 2 ARGS --sample ${DIR}/good.csv)
expect("${err}" "--sample takes the place of input files" "--sample with a file")
run(RC 0 STDIN ${DIR}/good.csv ARGS --json)
string(JSON source GET "${out}" source)
string(JSON features GET "${out}" features)
if(NOT source STREQUAL "standard input" OR NOT features EQUAL 2)
  message(FATAL_ERROR "< good.csv with no FILE: ${source}, ${features} features (the sample has 124)")
endif()
execute_process(COMMAND cat ${DIR}/good.csv COMMAND ${TOOL_LAUNCHER} ${TOOL} --json RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(JSON features GET "${out}" features)
if(NOT rc EQUAL 0 OR NOT features EQUAL 2)
  message(FATAL_ERROR "cat good.csv | tool: exit ${rc}, ${features} features\n${err}")
endif()
# A terminal on standard input and no FILE: a usage error naming --sample.
find_program(SCRIPT script)
if(SCRIPT)
  string(REPLACE ";" " " launched "${TOOL_LAUNCHER} ${TOOL}")
  execute_process(COMMAND ${SCRIPT} -qec "${launched} --json" /dev/null INPUT_FILE /dev/null RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT out MATCHES "--sample" OR out MATCHES "\"source\":\"bundled sample\"")
    message(FATAL_ERROR "no FILE on a terminal: exit ${rc}\n${out}${err}")
  endif()
  # Progress for a batch on a terminal's standard error, and none elsewhere.
  execute_process(COMMAND ${SCRIPT} -qec "${launched} --json ${DIR}/good.csv ${DIR}/bom.csv" /dev/null
                  INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect("${out}" "2 of 2 files done" "progress on a terminal")
  run(RC 0 ARGS ${DIR}/good.csv ${DIR}/bom.csv)
  if(err MATCHES "files done")
    message(FATAL_ERROR "progress written to a standard error that is not a terminal:\n${err}")
  endif()
else()
  message(STATUS "skipped the terminal cases: no 'script' (util-linux) to give the tool a terminal")
endif()

# An output that is one of the inputs, by any name, is refused before
# anything is read or written.
file(COPY_FILE ${DIR}/good.csv ${WORK}/in.csv)
file(READ ${WORK}/in.csv in_csv)
file(COPY_FILE ${DIR}/background_3x2.png ${WORK}/photo.png)
file(READ ${WORK}/photo.png photo HEX)
file(CREATE_LINK ${WORK}/in.csv ${WORK}/hard.svg)
file(CREATE_LINK ${WORK}/in.csv ${WORK}/soft.svg SYMBOLIC)
file(COPY_FILE ${DIR}/good.csv ${WORK}/chains.npy)
set(same_file_cases
  "--svg|${WORK}/in.csv|${WORK}/in.csv"
  "--svg|${WORK}/hard.svg|${WORK}/in.csv"
  "--svg|${WORK}/soft.svg|${WORK}/in.csv"
  "--svg|${WORK}/photo.png|--background|${WORK}/photo.png|${WORK}/in.csv"
  "--featurelets|${WORK}/in.csv|${WORK}/in.csv"
  "--svg|${WORK}/chains.npy|--chains|${WORK}/chains.npy|${WORK}/in.csv"
  "--svg|${WORK}/out.csv|--featurelets|${WORK}/out.csv|${WORK}/in.csv"
  # Two names for one file that does not exist yet, and a link to it.
  "--svg|${WORK}/./new.csv|--featurelets|${WORK}/new.csv|${WORK}/in.csv"
  "--svg|${WORK}/sub/../new.csv|--featurelets|${WORK}/new.csv|${WORK}/in.csv"
  "--svg|${WORK}/dangling.svg|--featurelets|${WORK}/new.csv|${WORK}/in.csv")
file(WRITE ${WORK}/out.csv "keep")
file(MAKE_DIRECTORY ${WORK}/sub)
file(REMOVE ${WORK}/new.csv)
file(CREATE_LINK new.csv ${WORK}/dangling.svg SYMBOLIC)
foreach(c IN LISTS same_file_cases)
  string(REPLACE "|" ";" args "${c}")
  run(RC 2 ARGS --json ${args})
  expect("${err}" "is the same file as|name the same file" "${args}")
  string(JSON code GET "${out}" exitCode)
  expect("${code}" "^2$" "${args}: JSON error")
endforeach()
run(RC 2 STDIN ${WORK}/in.csv ARGS --svg ${WORK}/in.csv -)
expect("${err}" "is the same file as standard input" "< in.csv --svg in.csv -")
run(RC 2 STDIN ${WORK}/in.csv ARGS --svg ${WORK}/hard.svg)
expect_file(${WORK}/in.csv "${in_csv}" "an output that is an input")
expect_file(${WORK}/out.csv "keep" "two outputs on one file")
if(EXISTS ${WORK}/new.csv)
  message(FATAL_ERROR "two names for one new output: new.csv was written")
endif()
file(READ ${WORK}/photo.png photo_now HEX)
if(NOT photo_now STREQUAL photo)
  message(FATAL_ERROR "the background was written over")
endif()
# "Draw data.csv" without the input named: standard input (here empty) is
# read, never the sample, and data.csv is left alone.
run(RC 1 ARGS --svg ${WORK}/in.csv)
expect("${err}" "standard input:1:1: empty input" "--svg data.csv alone")
expect_file(${WORK}/in.csv "${in_csv}" "--svg data.csv alone")

# Option syntax: --opt=value, -jN, --, --quiet, --pretty.
run(RC 0 ARGS --json --scale=2 --translate=3,4 ${DIR}/good.csv)
string(JSON scale GET "${out}" transform scale)
string(JSON ty GET "${out}" transform ty)
if(NOT scale EQUAL 2 OR NOT ty EQUAL 4)
  message(FATAL_ERROR "--scale=2 --translate=3,4: scale ${scale}, ty ${ty}")
endif()
file(COPY_FILE ${DIR}/good.csv ${WORK}/-dash.csv)
run(RC 0 WD ${WORK} ARGS --json -- -dash.csv)
string(JSON source GET "${out}" source)
expect("${source}" "^-dash.csv$" "-- before a file named like an option")
run(RC 3 ARGS --quiet ${DIR}/no_features.csv)
if(NOT out STREQUAL "" OR NOT err MATCHES "no features take part")
  message(FATAL_ERROR "--quiet: stdout '${out}', stderr '${err}'")
endif()
run(RC 0 ARGS --help)
foreach(option --sample --quiet --pretty --featurelets --jobs --svg --background --chains --per-chain --weighted)
  expect("${out}" "${option}" "--help")
endforeach()
expect("${out}" "Exit codes: 0 success" "--help")
# JSON: one object on one line for one file as for many; --pretty indents.
run(RC 0 ARGS --json ${DIR}/good.csv)
string(REGEX MATCHALL "[^\n]+" lines "${out}")
list(LENGTH lines n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "one file gives ${n} lines of JSON, not one")
endif()
run(RC 0 ARGS --pretty ${DIR}/good.csv)
string(JSON source GET "${out}" source)
string(REGEX MATCHALL "[^\n]+" lines "${out}")
list(LENGTH lines n)
if(n LESS 10)
  message(FATAL_ERROR "--pretty gives ${n} lines")
endif()

# Streaming: the first file's result is out while the second is still being
# read (here a FIFO that is fed only once the first line is seen).
find_program(MKFIFO mkfifo)
find_program(SH sh)
if(MKFIFO AND SH)
  execute_process(
    COMMAND ${SH} -c [=[
w=$1; shift
rm -f "$w/slow.csv"; mkfifo "$w/slow.csv"
"$@" --json "$w/in.csv" "$w/slow.csv" > "$w/stream.out" &
pid=$!
i=0
while [ ! -s "$w/stream.out" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
early=$(wc -l < "$w/stream.out")
cat "$w/in.csv" > "$w/slow.csv"
wait $pid
echo "early=$early rc=$?"
]=] sh ${WORK} ${TOOL_LAUNCHER} ${TOOL}
    INPUT_FILE /dev/null OUTPUT_VARIABLE streamed ERROR_VARIABLE err)
  expect("${streamed}" "early=1 " "the first result before the second input is read")
  file(STRINGS ${WORK}/stream.out lines)
  list(LENGTH lines n)
  if(NOT n EQUAL 2)
    message(FATAL_ERROR "streaming: ${n} lines in the end")
  endif()
endif()

# Several files: JSON Lines in input order, identical with -j 3.
set(files ${DIR}/good.csv ${DIR}/bom.csv ${DIR}/chain_past_end.csv ${DIR}/good.csv)
run(RC 1 ARGS --json ${files})
set(sequential "${out}")
foreach(jobs -j3 --jobs=2 "-j;4")
  run(RC 1 ARGS --json ${jobs} ${files})
  if(NOT out STREQUAL sequential)
    message(FATAL_ERROR "${jobs} differs from one at a time:\n${out}\n---\n${sequential}")
  endif()
endforeach()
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

# A chain with nothing taking part is a result, none for that chain, named;
# the run still succeeds. Nothing taking part in the whole set is exit 3.
file(WRITE ${WORK}/zero_chain.csv
  "x,y,angle,weight,magnitude,flag\n0,0,0,1,1,1\n1,1,0,1,1,1\n2,0,0,1,1,1\n5,5,0,0,1,1\n6,6,0,0,1,1\n"
  "start,length,closed\n0,3,0\n3,2,0\n")
run(RC 0 ARGS --json --weighted --per-chain ${WORK}/zero_chain.csv)
string(JSON first GET "${out}" perChain 0 principalRectStatus)
string(JSON second GET "${out}" perChain 1 principalRectStatus)
string(JSON named GET "${out}" perChain 1 chain)
string(JSON box TYPE "${out}" perChain 1 boundingBox)
if(NOT first STREQUAL "ok" OR NOT second STREQUAL "no features take part" OR NOT named EQUAL 1 OR NOT box STREQUAL "NULL")
  message(FATAL_ERROR "a chain with only zero weights: ${first} / ${second} (chain ${named}, box ${box})")
endif()
run(RC 0 ARGS --weighted --per-chain ${WORK}/zero_chain.csv)
expect("${out}" "nothing takes part in chain 1\n" "the table names the chain")
file(WRITE ${WORK}/all_zero.csv "x,y,angle,weight,magnitude,flag\n0,0,0,0,1,1\nstart,length,closed\n0,1,0\n")
run(RC 3 ARGS --weighted --per-chain ${WORK}/all_zero.csv)

# The featurelets written out, the same values as the report's, with the
# chain arrays in .npz and CSV.
foreach(ext npy npz csv)
  run(RC 0 ARGS --json --scale 2 --rotation 30 --featurelets ${WORK}/f.${ext} ${WORK}/zero_chain.csv)
endforeach()
file(WRITE ${WORK}/f.json "${out}")
file(READ ${WORK}/f.npy magic LIMIT 6 HEX)
expect("${magic}" "^934e554d5059$" ".npy magic")
run(RC 2 ARGS --featurelets ${WORK}/f.txt ${DIR}/good.csv)
expect("${err}" "expected a name ending in .npy, .npz or .csv" "--featurelets f.txt")
if(PYTHON3)
  execute_process(COMMAND ${PYTHON3} -c [=[
import csv, json, sys
import numpy as np
w = sys.argv[1]
report = json.load(open(w + "/f.json"))
a = np.load(w + "/f.npy")
assert a.dtype.names == ("x", "y", "angle", "magnitude", "weight", "flags", "reserved"), a.dtype
assert a.dtype.itemsize == 48 and len(a) == report["featurelets"]["count"] == 5, (a.dtype, len(a))
first = report["featurelets"]["first"]
for k in ("x", "y", "angle", "magnitude", "weight", "flags"):
    assert a[0][k] == first[k], (k, a[0][k], first[k])
z = np.load(w + "/f.npz")
assert (z["featurelets"] == a).all()
assert z["chainStart"].tolist() == [0, 3] and z["chainLength"].tolist() == [3, 2] and z["chainClosed"].tolist() == [0, 0]
rows = list(csv.reader(open(w + "/f.csv")))
assert rows[0] == ["x", "y", "angle", "magnitude", "weight", "flags"], rows[0]
for row, f in zip(rows[1:6], a):
    assert [float(v) for v in row[:5]] == [f[k] for k in ("x", "y", "angle", "magnitude", "weight")], row
    assert int(row[5]) == f["flags"]
assert rows[6] == ["start", "length", "closed"] and rows[7:] == [["0", "3", "0"], ["3", "2", "0"]], rows[6:]
]=] ${WORK} RESULT_VARIABLE checked ERROR_VARIABLE why)
  if(NOT checked EQUAL 0)
    message(FATAL_ERROR "the featurelet files do not hold the featurelets: ${why}")
  endif()
else()
  message(STATUS "skipped reading the featurelet files back: no /usr/bin/python3")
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

# Every picture is well-formed XML (with a background: background.cmake).
run(RC 0 ARGS --per-chain --svg ${WORK}/plain.svg ${DIR}/good.csv)
if(PYTHON3)
  foreach(svg plain.svg target.svg)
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
