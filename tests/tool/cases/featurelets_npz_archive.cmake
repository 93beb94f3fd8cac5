# The .npz is one plain zip that any reader takes as numpy.savez's: a
# single-disk archive of stored members, none encrypted, their checksums
# right, the featurelets first and then the three chain arrays.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
if(NOT PYTHON3)
  message("SKIPPED: reading the archive needs /usr/bin/python3")
  return()
endif()
run(RC 0 WD ${DIR} ARGS -q --featurelets ${WORK}/f.npz golden.csv)
execute_process(COMMAND ${PYTHON3} -c [=[
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad is not None:
    sys.exit("a bad checksum in " + bad)
names = [i.filename for i in z.infolist()]
if names != ["featurelets.npy", "chainStart.npy", "chainLength.npy", "chainClosed.npy"]:
    sys.exit("members %r" % names)
for i in z.infolist():
    if i.volume != 0 or i.compress_type != zipfile.ZIP_STORED or i.flag_bits & 1:
        sys.exit("%s: disk %d, method %d, flags %#x" % (i.filename, i.volume, i.compress_type, i.flag_bits))
]=] ${WORK}/f.npz RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT rc EQUAL 0)
  fail("f.npz: ${said}")
endif()
