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
    "--featurelets|out.npy.gz|--featurelets: expected a name ending in .npy, .npz or .csv"
    "--featurelet-chains|chains.npy|--featurelet-chains: expected a name ending in .csv, found 'chains.npy'"
    "--featurelet-chains|-|--featurelet-chains: expected a name ending in .csv, found '-'")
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

elseif(CASE STREQUAL "csv_tables")
  # The featurelet CSV is one table, the featurelets alone, whether the set
  # has chains or none; the chains have a file of their own. numpy and
  # pandas (when installed) read each whole, with the values of the .npy.
  if(NOT PYTHON3)
    message(STATUS "SKIPPED: no /usr/bin/python3 to read the tables")
    return()
  endif()
  file(WRITE ${WORK}/chained.csv
    "x,y,angle,weight,magnitude,flag\n0,0,0,1,1,1\n1,1,0.25,2,0,0\n2,0,-1,1,1e-300,1\n5,5,0,0,1,1\n6,6,3,0,1,0\n"
    "start,length,closed\n0,3,1\n3,2,0\n")
  foreach(input chained ${DIR}/bom)
    get_filename_component(name ${input} NAME)
    run(RC 0 WD ${WORK} ARGS --scale 2 --rotation 30 --featurelets ${name}.f.csv --featurelet-chains ${name}.c.csv
        ${input}.csv)
    run(RC 0 WD ${WORK} ARGS --scale 2 --rotation 30 --featurelets ${name}.npy ${input}.csv)
  endforeach()
  execute_process(COMMAND ${PYTHON3} -c [=[
import sys
import numpy as np
w = sys.argv[1]
try:
    import pandas
except ImportError:
    pandas = None
    print("pandas not installed: numpy alone reads the tables")
names = ["x", "y", "angle", "magnitude", "weight", "flags"]
for name, chains in (("chained", [[0, 3, 1], [3, 2, 0]]), ("bom", [])):
    a = np.load(f"{w}/{name}.npy")
    with open(f"{w}/{name}.f.csv") as f:
        header = f.readline().strip()
    assert header == ",".join(names), header
    t = np.loadtxt(f"{w}/{name}.f.csv", delimiter=",", skiprows=1, ndmin=2)
    assert t.shape == (len(a), 6), t.shape
    for i, k in enumerate(names):
        assert (t[:, i] == a[k]).all(), (name, k, t[:, i], a[k])
    c = np.loadtxt(f"{w}/{name}.c.csv", delimiter=",", skiprows=1, dtype=np.int64, ndmin=2)
    assert c.reshape(-1, 3).tolist() == chains, (name, c)
    if pandas is not None:
        d = pandas.read_csv(f"{w}/{name}.f.csv")
        assert list(d.columns) == names and len(d) == len(a), d
        assert all(d[k].dtype.kind == "f" for k in names[:5]) and d["flags"].dtype.kind == "i", d.dtypes
        # pandas' own fast parser may miss the last bit; this one does not.
        d = pandas.read_csv(f"{w}/{name}.f.csv", float_precision="round_trip")
        for k in names:
            assert (d[k].to_numpy() == a[k]).all(), (name, k)
        e = pandas.read_csv(f"{w}/{name}.c.csv")
        assert list(e.columns) == ["start", "length", "closed"] and e.values.tolist() == chains, e
]=] ${WORK} RESULT_VARIABLE checked OUTPUT_VARIABLE said ERROR_VARIABLE why)
  if(NOT checked EQUAL 0)
    message(FATAL_ERROR "the featurelet tables do not read back: ${why}")
  endif()
  message(STATUS "${said}")

elseif(CASE STREQUAL "chains_guarded")
  # The chains file is an output as the others are: never over an input or
  # another output, and for one input.
  file(COPY_FILE ${DIR}/good.csv ${WORK}/in.csv)
  file(READ ${WORK}/in.csv in_csv)
  set(cases
    "--featurelet-chains|${WORK}/in.csv|${WORK}/in.csv|is the same file as the input"
    "--featurelets|${WORK}/t.csv|--featurelet-chains|${WORK}/t.csv|${WORK}/in.csv|is the same file as --featurelets"
    "--svg|${WORK}/t.svg|--featurelet-chains|${WORK}/./t.svg|${WORK}/in.csv|is the same file as --svg"
    "--featurelet-chains|${WORK}/c.csv|${WORK}/in.csv|${DIR}/good.csv|--featurelet-chains writes one input's chains")
  foreach(c IN LISTS cases)
    string(REPLACE "|" ";" args "${c}")
    list(POP_BACK args message)
    run(RC 2 ARGS ${args})
    expect("${err}" "${message}" "${args}")
  endforeach()
  expect_file(${WORK}/in.csv "${in_csv}" "the input under --featurelet-chains")
  file(GLOB written ${WORK}/t.* ${WORK}/c.*)
  if(written)
    message(FATAL_ERROR "written despite the refusals: ${written}")
  endif()

elseif(CASE STREQUAL "directory_target")
  # A directory is named as one, whichever output and also through a link,
  # and stays a directory.
  foreach(name pictures.svg f.npy c.csv)
    file(MAKE_DIRECTORY ${WORK}/${name})
  endforeach()
  file(CREATE_LINK ${WORK}/pictures.svg ${WORK}/link.svg SYMBOLIC)
  foreach(c "--svg|pictures.svg" "--svg|link.svg" "--featurelets|f.npy" "--featurelet-chains|c.csv")
    string(REPLACE "|" ";" args "${c}")
    list(GET args 1 name)
    run(RC 4 WD ${WORK} ARGS ${args} ${DIR}/good.csv)
    expect("${err}" "qmevo-features: ${name}: is a directory" "${args}")
  endforeach()
  foreach(name pictures.svg f.npy c.csv)
    if(NOT IS_DIRECTORY ${WORK}/${name})
      message(FATAL_ERROR "${name} is no longer a directory")
    endif()
  endforeach()

elseif(CASE STREQUAL "help_full")
  # --help and --version on a standard output that cannot take them: exit 4,
  # and why.
  if(NOT EXISTS /dev/full)
    message(STATUS "SKIPPED: no /dev/full")
    return()
  endif()
  foreach(c "--help|the help" "--version|the version")
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 option)
    list(GET parts 1 what)
    run_to(/dev/full RC 4 ARGS ${option})
    expect("${err}" "qmevo-features: cannot write ${what} to standard output: No space left on device" "${option}")
  endforeach()

else()
  message(FATAL_ERROR "no case ${CASE}")
endif()
message(STATUS "${CASE}: as documented")
