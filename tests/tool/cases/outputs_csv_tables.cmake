# The featurelet CSV is one table, the featurelets alone, whether the set
# has chains or none; the chains have a file of their own. numpy and
# pandas (when installed) read each whole, with the values of the .npy.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../outputs_common.cmake)
fresh_work()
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
