"""qmevo.batch when the run itself is in trouble: a stuck file among more lines than may be held, a paused
worker, bad folder entries, and the command's own cluster, connection and exit.

A FIFO stands in for a file whose read makes no progress (opening it blocks
until the test opens its other end, reading it until the test writes), and
marks which worker is reading it.
"""
import fcntl
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("dask.distributed", reason="qmevo.batch runs on dask.distributed (python3-distributed)")
from qmevo import batch  # noqa: E402
from batch_support import fifo_readers, files_with_a_fifo, open_writer, release, write_bytes  # noqa: E402

HEADER = "x,y,angle,weight,magnitude,flag\n"


def csv_text(n, seed):
    rng = np.random.default_rng(seed)
    rows = "".join(f"{a!r},{b!r},0.25,1,1,0\n" for a, b in zip(rng.normal(50, 10, n), rng.normal(20, 5, n)))
    return HEADER + rows


# What dask itself logs at INFO level, for example as a new worker purges the
# folder of one that was killed (as other tests kill them): not the command's.
DASK_INFO = re.compile(r"^\d{4}-\d\d-\d\d [\d:,]+ - distributed\.[\w.]+ - INFO - .*\n", re.M)


def own(err):
    """The command's own messages on standard error."""
    return DASK_INFO.sub("", err)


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
    files = files_with_a_fifo(tmp_path, 60, 1, lambda i: csv_text(5, i))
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
    files = files_with_a_fifo(tmp_path, 8, 2, lambda i: csv_text(20, i), name="f{i}.csv")
    content = csv_text(30, 99)
    (tmp_path / "copy").mkdir()
    copy = str(tmp_path / "copy" / "f2.csv")
    with open(copy, "w") as f:
        f.write(content)
    # One file a chunk; the worker that reads the FIFO is paused while it waits in the read.
    # A timeout long enough that the healthy worker, slowed on a loaded machine,
    # is never taken for a silent one.
    thread, out = in_background(lambda: list(batch.results(client, files, timeout=10, chunk_bytes=1)))
    holder = None
    fd = open_writer(files[2])
    try:
        (holder,) = fifo_readers(files[2])
        os.kill(holder, signal.SIGSTOP)

        def stopped():
            with open(f"/proc/{holder}/status") as f:
                return "\nState:\tT" in f.read()

        # The signal is delivered when the kernel next schedules the worker.
        until(stopped, "the worker did not stop", deadline=10.0)
        until(lambda: len(fifo_readers(files[2])) == 2, "the paused worker's chunk did not run elsewhere")
        write_bytes(fd, content.encode())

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


# ---------------------------------------------------------------- the command's own cluster

# Tries to run code on every address given (host:port) as a client without the run's credentials: over
# plain TCP, and over TLS with credentials of its own. Prints what it could run.
PROBE = """
import os, sys, threading
from distributed import Client
from distributed.security import Security
other = Security.temporary()
def attempt(url, security):
    try:
        with Client(url, security=security, timeout=2) as c:
            print("ran", url, c.run(os.getuid), flush=True)
    except Exception:
        pass
tries = [threading.Thread(target=attempt, args=(f"{scheme}://{address}", security))
         for address in sys.argv[1:] for scheme, security in (("tcp", None), ("tls", other))]
for t in tries:
    t.start()
for t in tries:
    t.join()
"""


def listening(pid):
    """The (address, port) every TCP socket of the process and its descendants listens on."""
    pids, inodes = {pid}, set()
    while True:  # the descendants: processes whose parent is among them
        more = set()
        for p in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if ppid in pids and int(p) not in pids:
                more.add(int(p))
        if not more:
            break
        pids |= more
    for p in pids:
        try:
            for n in os.listdir(f"/proc/{p}/fd"):
                link = os.readlink(f"/proc/{p}/fd/{n}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            continue
    found = set()
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                    ip, port = cols[1].split(":")
                    found.add((ip if width == 32 else ".".join(str(int(ip[i:i + 2], 16)) for i in (6, 4, 2, 0)),
                               int(port, 16)))
    return found


def test_only_the_run_reaches_its_own_cluster(tmp_path):
    (tmp_path / "a.csv").write_text(csv_text(10, 1))
    fifo = str(tmp_path / "b_gate.csv")
    os.mkfifo(fifo)
    # The gate holds the run while other clients try the cluster's every port.
    proc = subprocess.Popen([sys.executable, "-m", "qmevo.batch", tmp_path, "--workers", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        fd = open_writer(fifo, deadline=60)
        ports = listening(proc.pid)
        # The scheduler, the nanny, the worker and their HTTP servers, on loopback only.
        assert len(ports) >= 3 and {ip for ip, _ in ports} == {"127.0.0.1"}, ports
        addresses = [f"127.0.0.1:{port}" for _, port in sorted(ports)]
        probes = [[sys.executable, "-c", PROBE, *addresses]]
        if os.geteuid() == 0 and shutil.which("runuser"):
            probes.append(["runuser", "-u", "nobody", "--", sys.executable, "-c", PROBE, *addresses])
        running = [subprocess.Popen(p, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for p in probes]
        for probe, tried in zip(probes, running):
            stdout, stderr = tried.communicate(timeout=120)
            assert tried.returncode == 0 and "ran" not in stdout, (probe[0], stdout, stderr[-2000:])
        data = csv_text(7, 2).encode()
        while data:
            try:
                data = data[os.write(fd, data):]
            except BlockingIOError:
                time.sleep(0.01)
        os.close(fd)
        out, err = proc.communicate(timeout=60)
    finally:
        release(fifo)
        proc.kill()
    assert proc.returncode == 0, err
    assert [json.loads(line)["features"] for line in out.splitlines()] == [10, 7]


# ---------------------------------------------------------------- bad folder entries


def test_bad_folder_entries_give_error_lines_and_the_rest_runs():
    # A folder that may not be entered or listed stops only root, so as root
    # the command runs as nobody, in a folder nobody can reach.
    as_nobody = os.geteuid() == 0
    if as_nobody and not shutil.which("runuser"):
        pytest.skip("needs runuser to run as nobody")
    base = tempfile.mkdtemp(prefix="qmevo-entries-")
    try:
        os.chmod(base, 0o755)
        data, locked, shut = (os.path.join(base, n) for n in ("data", "locked", "shut"))
        for folder in (data, locked, shut):
            os.mkdir(folder, 0o755)
        for name in ("a.csv", "d.csv"):
            with open(os.path.join(data, name), "w") as f:
                f.write(csv_text(10, len(name)))
        with open(os.path.join(locked, "x.csv"), "w") as f:
            f.write(csv_text(10, 3))
        os.symlink("b_loop.csv", os.path.join(data, "b_loop.csv"))
        os.symlink(os.path.join(locked, "x.csv"), os.path.join(data, "c_locked.csv"))
        os.chmod(locked, 0)
        os.chmod(shut, 0)
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(batch.__file__)))
        argv = [sys.executable, "-m", "qmevo.batch", data, shut, "--workers", "1", "--timeout", 20]
        if as_nobody:
            argv = ["runuser", "-u", "nobody", "--", "env", f"PYTHONPATH={package_root}", *argv]
        run = subprocess.run(list(map(str, argv)), capture_output=True, text=True, timeout=120, cwd=base)
    finally:
        for folder in ("locked", "shut"):
            if os.path.isdir(os.path.join(base, folder)):
                os.chmod(os.path.join(base, folder), 0o755)
        shutil.rmtree(base)
    assert run.returncode == 1, run.stderr
    got = [json.loads(line) for line in run.stdout.splitlines()]
    names = ["a.csv", "b_loop.csv", "c_locked.csv", "d.csv"]
    assert [g["source"] for g in got] == [os.path.join(data, n) for n in names] + [shut]
    assert got[0]["features"] == 10 and got[3]["features"] == 10
    for g, why in zip(got[1:3] + got[4:], ["Too many levels of symbolic links", "Permission denied",
                                           "Permission denied"]):
        assert g == {"source": g["source"], "error": f"{g['source']}: cannot open: {why}", "exitCode": 1}


# ---------------------------------------------------------------- how the command ends


def command(*args, **popen):
    return subprocess.Popen([sys.executable, "-m", "qmevo.batch", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)


def test_a_wrong_scheduler_address_fails_within_the_connect_timeout(tmp_path):
    (tmp_path / "a.csv").write_text(csv_text(5, 1))
    t0 = time.monotonic()
    proc = command(tmp_path, "--scheduler", "tcp://127.0.0.1:1", "--connect-timeout", 1, "--timeout", 60)
    out, err = proc.communicate(timeout=60)
    assert time.monotonic() - t0 < 30  # not the 60 s of the file timeout
    assert proc.returncode == 5 and out == ""
    assert err.startswith("qmevo.batch: cannot reach the scheduler tcp://127.0.0.1:1: ") and err.count("\n") == 1, err


def test_a_reader_that_goes_away_ends_the_run_quietly_by_sigpipe(tmp_path):
    # A task a file: the lines keep coming, and writing them after the reader left (as `| head -1`) fails.
    for i in range(400):
        (tmp_path / f"f{i:03d}.csv").write_text(csv_text(1, i))
    proc = command(tmp_path, "--workers", 1, "--chunk-bytes", 1)
    first = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read()
    proc.wait(60)
    assert json.loads(first)["source"] == str(tmp_path / "f000.csv")
    assert proc.returncode == -signal.SIGPIPE and own(err) == "", err  # as the tool: ended by the signal, silent


SCHEDULER = """
import sys, time
from distributed import LocalCluster
if __name__ == "__main__":
    cluster = LocalCluster(n_workers=1, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0")
    print(cluster.scheduler_address, flush=True)
    time.sleep(300)
"""


@pytest.mark.parametrize("how", ["ctrl-c", "scheduler lost"])
def test_an_ended_run_says_so_in_one_line(tmp_path, how):
    (tmp_path / "a.csv").write_text(csv_text(5, 1))
    fifo = str(tmp_path / "b_gate.csv")
    os.mkfifo(fifo)
    scheduler = None
    try:
        if how == "ctrl-c":  # to the whole process group, as a terminal sends it
            proc = command(tmp_path, "--workers", 2, start_new_session=True)  # one of them idle
            stop, code, message = lambda: os.killpg(proc.pid, signal.SIGINT), 130, "interrupted"
        else:
            scheduler = subprocess.Popen([sys.executable, "-c", SCHEDULER], stdout=subprocess.PIPE, text=True)
            proc = command(tmp_path, "--scheduler", scheduler.stdout.readline().strip())
            stop, code, message = scheduler.kill, 5, "lost the scheduler; 0 of 2 files done"
        fd = open_writer(fifo, deadline=60)  # the run is under way
        stop()
        time.sleep(0.2)
        os.close(fd)  # the worker's read ends, and so does the worker, without waiting to be killed
        out, err = proc.communicate(timeout=60)
    finally:
        release(fifo)
        proc.kill()
        if scheduler is not None:
            scheduler.kill()
            scheduler.wait()
    assert (proc.returncode, out, own(err)) == (code, "", f"qmevo.batch: {message}\n")


def test_a_worker_stopped_for_less_than_the_silence_floor_stays_and_blames_no_file(tmp_path):
    # Under a 1 s timeout, a worker paused for 3 s in the middle of a file (as
    # a loaded machine can delay a healthy one) is neither taken out nor
    # blamed on that file: its time on it counts from when it woke.
    fifo = str(tmp_path / "a_gate.csv")
    os.mkfifo(fifo)
    files = [fifo]
    for i in range(3):
        p = str(tmp_path / f"f{i}.csv")
        with open(p, "w") as f:
            f.write(csv_text(3, i))
        files.append(p)
    content = csv_text(30, 99)
    (tmp_path / "copy").mkdir()
    copy = str(tmp_path / "copy" / "a_gate.csv")
    with open(copy, "w") as f:
        f.write(content)
    with batch._local_cluster(1, 1) as one, distributed.Client(one) as client:
        (pid,) = client.run(os.getpid).values()
        thread, out = in_background(lambda: list(batch.results(client, files, timeout=1, chunk_bytes=1)))
        fd = open_writer(fifo)
        try:
            os.kill(pid, signal.SIGSTOP)
            try:
                time.sleep(3)
            finally:
                os.kill(pid, signal.SIGCONT)
            time.sleep(0.5)  # awake, and reporting, on the same file
            write_bytes(fd, content.encode())
        finally:
            os.close(fd)
            release(fifo)
        thread.join(60)
        assert not thread.is_alive(), "the run did not end"
        assert list(client.run(os.getpid).values()) == [pid]  # the same worker: not taken out
    (got,) = out
    expected = [(p,) + batch.summarize(copy if p == fifo else p) for p in files]
    expected[0] = (fifo, expected[0][1].replace(copy, fifo), 0)
    assert got == expected
