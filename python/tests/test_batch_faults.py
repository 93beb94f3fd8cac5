"""qmevo.batch when the run itself is in trouble: a stuck file among more lines than may be held, a paused
worker, bad folder entries, and the command's own cluster, connection and exit.

A FIFO stands in for a file whose read makes no progress (opening it blocks
until the test opens its other end, reading it until the test writes), and
marks which worker is reading it.
"""
import errno
import fcntl
import os
import signal
import struct
import termios
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("dask.distributed")
from qmevo import batch  # noqa: E402

HEADER = "x,y,angle,weight,magnitude,flag\n"


def csv_text(n, seed):
    rng = np.random.default_rng(seed)
    rows = "".join(f"{a!r},{b!r},0.25,1,1,0\n" for a, b in zip(rng.normal(50, 10, n), rng.normal(20, 5, n)))
    return HEADER + rows


@pytest.fixture(scope="module")
def cluster():
    with batch._local_cluster(2, 1) as c, distributed.Client(c) as client:
        yield c, client


def open_writer(fifo, deadline=30.0):
    """The FIFO's write end, once a worker has it open for reading."""
    end = time.monotonic() + deadline
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > end:
                raise
            time.sleep(0.02)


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


def release(fifo):
    """Ends any read still blocked on the FIFO (with an empty file), so no worker thread stays held."""
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


def until(condition, what, deadline=30.0):
    end = time.monotonic() + deadline
    while not condition():
        assert time.monotonic() < end, what
        time.sleep(0.02)


def in_background(run):
    """Runs `run` in a thread: a run that hangs fails the test instead of hanging it."""
    out = []
    thread = threading.Thread(target=lambda: out.append(run()), daemon=True)
    thread.start()
    return thread, out


# ---------------------------------------------------------------- the run goes on


def test_a_stuck_file_among_more_files_than_may_be_held(tmp_path, cluster):
    # 4 files a chunk; the stuck one is in the first chunk, so that the other
    # worker fills the held lines with later ones that only the rest of the
    # first chunk, going again, can release.
    _, client = cluster
    files = []
    for i in range(60):
        p = str(tmp_path / f"f{i:02d}.csv")
        if i == 1:
            os.mkfifo(p)
        else:
            with open(p, "w") as f:
                f.write(csv_text(5, i))
        files.append(p)
    size = os.path.getsize(files[0]) + batch.FILE_COST_BYTES
    thread, out = in_background(lambda: list(batch.results(client, files, timeout=2, chunk_bytes=4 * size,
                                                           held_lines=20)))
    try:
        thread.join(40)
        assert not thread.is_alive(), "the run stopped behind the stuck file"
    finally:
        release(files[1])
    (got,) = out
    assert [s for s, _, _ in got] == files
    assert got[1][1:] == (batch.error_line(files[1], f"{files[1]}: no progress within 2 s", 5), 5)
    assert all(got[i][1:] == batch.summarize(files[i]) for i in range(60) if i != 1)


def test_a_paused_workers_files_run_elsewhere_and_none_is_blamed(tmp_path, cluster):
    _, client = cluster
    files = []
    for i in range(8):
        p = str(tmp_path / f"f{i}.csv")
        if i == 2:
            os.mkfifo(p)
        else:
            with open(p, "w") as f:
                f.write(csv_text(20, i))
        files.append(p)
    content = csv_text(30, 99)
    (tmp_path / "copy").mkdir()
    copy = str(tmp_path / "copy" / "f2.csv")
    with open(copy, "w") as f:
        f.write(content)
    # One file a chunk; the worker that reads the FIFO is paused while it waits in the read.
    thread, out = in_background(lambda: list(batch.results(client, files, timeout=3, chunk_bytes=1)))
    holder = None
    fd = open_writer(files[2])
    try:
        (holder,) = fifo_readers(files[2])
        os.kill(holder, signal.SIGSTOP)
        with open(f"/proc/{holder}/status") as f:
            assert "\nState:\tT" in f.read()
        until(lambda: len(fifo_readers(files[2])) == 2, "the paused worker's chunk did not run elsewhere")
        data = content.encode()
        while data:
            try:
                data = data[os.write(fd, data):]
            except BlockingIOError:
                time.sleep(0.01)

        def unread():
            n = bytearray(4)
            fcntl.ioctl(fd, termios.FIONREAD, n)
            return struct.unpack("i", n)[0]

        until(lambda: unread() == 0, "the other worker did not read the FIFO")
        # Awake again while the run goes on: what it still reports is stale.
        os.kill(holder, signal.SIGCONT)
        time.sleep(1.5)
        os.close(fd)
        fd = None
        thread.join(40)
        assert not thread.is_alive(), "the run did not end"
    finally:
        if fd is not None:
            os.close(fd)
        if holder is not None:
            os.kill(holder, signal.SIGCONT)
        release(files[2])
        # The paused worker restarts under its nanny: the next tests have both.
        client.wait_for_workers(2, timeout=60)
    (got,) = out
    expected = [batch.summarize(copy if p == files[2] else p) for p in files]
    expected[2] = (expected[2][0].replace(copy, files[2]), 0)
    assert [(line, code) for _, line, code in got] == expected
