# The featurelets written out, the same values as the report's, with the
# chain arrays in .npz; any other name is refused.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
foreach(ext npy npz csv)
  run(RC 0 ARGS --json --scale 2 --rotation 30 --featurelets ${WORK}/f.${ext} ${DIR}/zero_chain.csv)
endforeach()
file(WRITE ${WORK}/f.json "${out}")
file(READ ${WORK}/f.npy magic LIMIT 6 HEX)
expect("${magic}" "^934e554d5059$" ".npy magic")
run(RC 2 ARGS --featurelets ${WORK}/f.txt ${DIR}/good.csv)
expect("${err}" "expected a name ending in .npy, .npz or .csv" "--featurelets f.txt")
if(NOT PYTHON3)
  message(STATUS "skipped reading the featurelet files back: no /usr/bin/python3")
  return()
endif()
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
assert len(rows) == 6, rows[6:]  # one table: the chains have --featurelet-chains
]=] ${WORK} RESULT_VARIABLE checked ERROR_VARIABLE why)
if(NOT checked EQUAL 0)
  fail("the featurelet files do not hold the featurelets: ${why}")
endif()
