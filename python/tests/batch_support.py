"""What the qmevo.read and qmevo.batch tests share: feature files to write, the command to run, strict
JSON, and the FIFO that stands in for a file whose read makes no progress.

A FIFO blocks a worker's read: opening it blocks until the test opens its
other end, and reading it blocks until the test writes, so the test decides
when a worker's read goes on.
"""
import errno
import json
import os
import subprocess
import sys
import time

import numpy as np

import qmevo

HEADER = "x,y,angle,weight,magnitude,flag\n"
DASK = "dask.distributed (python3-distributed)"
DASK_MISSING = "qmevo.batch runs on " + DASK
TOOL = os.path.join(os.path.dirname(qmevo.__file__), "..", "..", "tool", "qmevo-features")


def csv_text(n, seed, chains=True):
    rng = np.random.default_rng(seed)
    x, y = rng.normal(50, 10, n), rng.normal(20, 5, n)
    w = rng.choice([1.0, 0.0, -1.0], n)
    w[:1] = 1.0  # one feature always takes part
    rows = "".join(f"{a!r},{b!r},0.25,{c!r},1,{i % 4}\n" for i, (a, b, c) in enumerate(zip(x, y, w)))
    return HEADER + rows + ("start,length,closed\n0,3,1\n" if chains else "")


def files_with_a_fifo(folder, n, fifo_at, text, name="f{i:02d}.csv"):
    """n files in `folder`, the i-th holding text(i), the one at `fifo_at` a FIFO instead."""
    files = []
    for i in range(n):
        p = str(folder / name.format(i=i))
        if i == fifo_at:
            os.mkfifo(p)
        else:
            with open(p, "w") as f:
                f.write(text(i))
        files.append(p)
    return files


def strict(line):
    def refuse(name):
        raise ValueError(f"not JSON: {name}")

    return json.loads(line, parse_constant=refuse)


def command(*args, scheduler=None, popen=False):
    argv = [sys.executable, "-m", "qmevo.batch", *map(str, args)]
    if scheduler is not None:
        argv += ["--scheduler", scheduler]
    if popen:
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return subprocess.run(argv, capture_output=True, text=True, timeout=120)


def lines_of(text):
    return [strict(line) for line in text.splitlines()]


def open_writer(fifo, deadline=30.0):
    """The FIFO's write end, once a worker has it open for reading."""
    end = time.monotonic() + deadline
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > end:
                raise
            time.sleep(0.02)
    # The write end opens as soon as a reader waits in its open(); its file
    # descriptor shows (fifo_readers) once that open() returns, which on a
    # loaded machine can take a while.
    while not fifo_readers(fifo):
        assert time.monotonic() < end, f"{fifo}: opened for reading, but no reader has it open"
        time.sleep(0.005)
    return fd


def write_bytes(fd, data):
    """All of `data` into a non-blocking FIFO, waiting while it is full."""
    while data:
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            time.sleep(0.01)


def write_all(fd, text):
    write_bytes(fd, text.encode())
    os.close(fd)


def fifo_readers(fifo):
    """The other processes that have the FIFO open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{n}") == fifo for n in os.listdir(f"/proc/{pid}/fd")):
                found.append(int(pid))
        except OSError:
            continue
    return found


def wait_dead(pid):
    while True:
        try:
            with open(f"/proc/{pid}/status") as f:
                if any(line.startswith("State:") and "Z" in line for line in f):
                    return
        except (FileNotFoundError, ProcessLookupError):  # reaped, between open and read too
            return
        time.sleep(0.01)


def release(fifo):
    """Ends any read still blocked on the FIFO (with an empty file), so no worker thread stays held."""
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass
