# Progress on a terminal's standard error never runs into the results: the
# batch count is drawn only while the next result is awaited and cleared
# before it is printed, and a single input's status line ("running ...")
# is cleared before its result. Standard error is a pseudo-terminal here and
# standard output a pipe; a FIFO fed after a second makes the tool wait.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
if(NOT PYTHON3 OR TOOL_LAUNCHER)
  message(STATUS "SKIPPED: needs /usr/bin/python3 and a native tool")
  return()
endif()
fresh_work()
file(WRITE ${WORK}/progress.py [=[
import os, pty, subprocess, sys, threading, time
tool, work, mode = sys.argv[1], sys.argv[2], sys.argv[3]
good = os.path.join(work, "good.csv")
with open(good, "w") as f:
    f.write("x,y\n1,2\n3,5\n")
fifo = os.path.join(work, "late.csv")
if os.path.exists(fifo):
    os.unlink(fifo)
os.mkfifo(fifo)
def feed():
    time.sleep(1.0)
    with open(fifo, "w") as f:
        f.write("x,y\n0,0\n4,4\n")
threading.Thread(target=feed, daemon=True).start()
master, slave = pty.openpty()
args = [tool, good, fifo] if mode == "batch" else [tool, fifo]
p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
os.close(slave)
err = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    err += chunk
out = p.stdout.read()
rc = p.wait()
sys.stdout.write("rc=%d results=%d\n" % (rc, out.count(b"image bounding box")))
sys.stdout.write("stderr=%r\n" % err)
]=])
foreach(mode batch single)
  execute_process(COMMAND ${PYTHON3} ${WORK}/progress.py ${TOOL} ${WORK} ${mode} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE said ERROR_VARIABLE why)
  if(NOT rc EQUAL 0)
    fail("${mode}: the driver failed: ${why}")
  endif()
  if(mode STREQUAL "batch")
    expect("${said}" "rc=0 results=2" "${mode}")
    # Drawn once, while the FIFO held the tool up, and cleared.
    expect("${said}" "stderr=b'qmevo-features: 1 of 2 files done\\\\r\\\\x1b\\[K'\n" "${mode}")
  else()
    expect("${said}" "rc=0 results=1" "${mode}")
    expect("${said}" "stderr=b'\\\\r\\\\x1b\\[Kqmevo-features: [^']*late.csv: running the queries and the conversion\\\\r\\\\x1b\\[K'\n"
           "${mode}")
  endif()
endforeach()
message(STATUS "progress on a terminal: cleared before the results")
