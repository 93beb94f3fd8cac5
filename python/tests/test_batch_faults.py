"""qmevo.batch when progress stops: a killed worker, a stuck read, a cluster without workers, each
ending in results within its timeout. These wait on timeouts: a file of their own runs beside the rest.
"""
import errno
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from batch_support import (DASK_MISSING, command, csv_text, fifo_readers, lines_of, open_writer, release, strict,
                           wait_dead, write_all)

distributed = pytest.importorskip("dask.distributed", reason=DASK_MISSING)
from qmevo import batch  # noqa: E402


def test_a_killed_workers_files_are_computed_again(tmp_path, cluster):
    local, client = cluster
    for name in ("a.csv", "c.csv"):
        (tmp_path / name).write_text(csv_text(20, len(name)))
    fifo = str(tmp_path / "b_gate.csv")
    os.mkfifo(fifo)
    (tmp_path / "copy").mkdir()
    (tmp_path / "copy" / "b.csv").write_text(csv_text(30, 9))
    proc = command(tmp_path, scheduler=local.scheduler_address, popen=True)
    try:
        fd = open_writer(fifo)
        (holder,) = fifo_readers(fifo)
        assert holder in client.run(os.getpid).values()
        os.kill(holder, signal.SIGKILL)
        wait_dead(holder)
        # Its chunk runs again elsewhere: our write end stays open, so that
        # the new read begins at once, and then waits for the content.
        end = time.monotonic() + 30
        while not fifo_readers(fifo):
            assert time.monotonic() < end, "the killed worker's chunk did not run again"
            time.sleep(0.02)
        write_all(fd, csv_text(30, 9))
        out, err = proc.communicate(timeout=60)
    finally:
        release(fifo)
        proc.kill()
        # The tests after this one share the cluster: they start with its
        # restarted worker back.
        client.wait_for_workers(2, timeout=120)
    assert proc.returncode == 0, err
    got = out.splitlines()
    assert got[0] == batch.summarize(str(tmp_path / "a.csv"))[0]
    assert got[1] == batch.summarize(str(tmp_path / "copy" / "b.csv"))[0].replace(
        str(tmp_path / "copy" / "b.csv"), fifo)
    assert got[2] == batch.summarize(str(tmp_path / "c.csv"))[0]
    client.wait_for_workers(2, timeout=30)  # the nanny's new worker, for the next tests


def test_a_stuck_read_ends_as_an_error_line_after_the_timeout(tmp_path, cluster):
    names = ["a.csv", "b_stuck.csv", "c.csv", "d.csv"]
    for name in names:
        if name != "b_stuck.csv":
            (tmp_path / name).write_text(csv_text(20, len(name)))
    fifo = str(tmp_path / "b_stuck.csv")
    os.mkfifo(fifo)
    t0 = time.monotonic()
    try:
        run = command(tmp_path, "--timeout", 3, scheduler=cluster[0].scheduler_address)
    finally:
        release(fifo)
    assert time.monotonic() - t0 < 30
    assert run.returncode == 5, run.stderr
    got = lines_of(run.stdout)
    assert [g["source"] for g in got] == [str(tmp_path / n) for n in names]
    assert got[1] == {"source": fifo, "error": f"{fifo}: no progress within 3 s", "exitCode": 5}
    # The stuck file's chunk went again without it, and its thread was left alone.
    assert all(got[k]["features"] == 20 for k in (0, 2, 3))


def test_the_lines_before_a_stuck_file_are_written_at_once(tmp_path, cluster):
    # A first chunk's lines, complete while the next chunk's file is stuck,
    # are in the output for its reader then, not once the timeout ends it.
    folder = tmp_path / "in"
    folder.mkdir()
    n = batch.FIRST_CHUNK_FILES
    for i in range(n):
        (folder / f"a{i:02d}.csv").write_text(csv_text(10, i))
    fifo = str(folder / "b_stuck.csv")
    os.mkfifo(fifo)
    out = tmp_path / "out.jsonl"
    proc = command(folder, "--output", out, "--timeout", 120, scheduler=cluster[0].scheduler_address, popen=True)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not out.exists() or out.read_bytes().count(b"\n") < n):
            time.sleep(0.05)
        written = out.read_text().splitlines() if out.exists() else []
        assert len(written) == n and proc.poll() is None
        assert [strict(line)["source"] for line in written] == [str(folder / f"a{i:02d}.csv") for i in range(n)]
    finally:
        os.close(open_writer(fifo, deadline=60))  # an empty file: its error line ends the run
        proc.communicate(timeout=120)
    assert proc.returncode == 1


def test_a_cluster_without_workers_fails_after_the_timeout(tmp_path):
    (tmp_path / "a.csv").write_text(csv_text(5, 1))
    with distributed.LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address="127.0.0.1:0") as empty:
        t0 = time.monotonic()
        run = command(tmp_path, "--timeout", 1, scheduler=empty.scheduler_address)
    assert run.returncode == 5 and run.stdout == ""
    assert "no workers joined the cluster within 1 s; 0 of 1 files done" in run.stderr
    assert time.monotonic() - t0 < 30


def test_a_run_whose_only_thread_is_held_by_a_stuck_file_ends(tmp_path):
    # One thread: once the FIFO's read is given up on, it still holds it, and nothing else can run.
    fifo = str(tmp_path / "a_stuck.csv")
    os.mkfifo(fifo)
    (tmp_path / "b.csv").write_text(csv_text(5, 1))
    files = [fifo, str(tmp_path / "b.csv")]
    with batch._local_cluster(1, 1) as one, distributed.Client(one) as client:
        got = []
        t0 = time.monotonic()
        try:
            with pytest.raises(batch.BatchError) as ended:
                for item in batch.results(client, files, timeout=1, chunk_bytes=1):
                    got.append(item)
        finally:
            release(fifo)
    assert time.monotonic() - t0 < 30
    assert str(ended.value) == "all 1 worker threads held by files that are stuck for 1 s; 1 of 2 files done"
    assert ended.value.done == 1
    assert got == [(fifo, batch.error_line(fifo, f"{fifo}: no progress within 1 s", 5), 5)]


WORKER = """
import sys
from distributed.cli.dask_worker import main
sys.argv = ["dask-worker", sys.argv[1], "--no-nanny", "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"]
main()
"""


def test_a_run_whose_workers_are_all_lost_ends(tmp_path):
    # A worker without a nanny, killed: nothing takes its place.
    fifo = str(tmp_path / "a_gate.csv")
    os.mkfifo(fifo)
    (tmp_path / "b.csv").write_text(csv_text(5, 1))
    with distributed.LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address="127.0.0.1:0") as empty, \
            distributed.Client(empty) as client:
        worker = subprocess.Popen([sys.executable, "-c", WORKER, empty.scheduler_address],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            client.wait_for_workers(1, timeout=60)
            proc = command(tmp_path, "--timeout", 1, scheduler=empty.scheduler_address, popen=True)
            fd = open_writer(fifo, deadline=60)
            assert fifo_readers(fifo) == [worker.pid]
            worker.kill()
            worker.wait()
            os.close(fd)
            out, err = proc.communicate(timeout=60)
        finally:
            worker.kill()
            release(fifo)
    assert (proc.returncode, out) == (5, ""), err
    assert err.endswith("qmevo.batch: no workers for 1 s; 0 of 2 files done\n"), err


def test_workers_that_join_late_get_work(tmp_path):
    # One thread at the start, nine soon after: the chunks in flight follow,
    # so that nine files are read at once (a limit fixed at the start, eight
    # chunks, would leave a thread idle). A FIFO a file holds each read open.
    fifos = []
    for i in range(12):
        fifos.append(str(tmp_path / f"f{i:02d}.csv"))
        os.mkfifo(fifos[-1])
    writers = {}
    written = set()

    def reading():
        """The FIFOs a worker waits on, each given a write end once it does."""
        for f in fifos:
            if f not in writers and f not in written:
                try:
                    writers[f] = os.open(f, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as e:
                    assert e.errno == errno.ENXIO  # no reader yet
        return len(writers)

    with batch._local_cluster(1, 1) as growing, distributed.Client(growing) as client:
        got = []
        run = threading.Thread(target=lambda: got.extend(batch.results(client, fifos, timeout=120, chunk_bytes=1)),
                               daemon=True)
        run.start()
        try:
            # Generous waits: on a loaded machine a TLS cluster's first task
            # and nine new workers each take seconds.
            writers[fifos[0]] = open_writer(fifos[0], deadline=120)
            growing.scale(9)
            client.wait_for_workers(9, timeout=120)
            end = time.monotonic() + 60
            while reading() < 9:
                assert time.monotonic() < end, f"{len(writers)} files read at once on 9 threads"
                time.sleep(0.05)
            # Each FIFO is written once a worker reads it, in whatever order
            # the threads reach them: a fixed order could wait on a file that
            # no thread takes while every thread holds one not yet written.
            pending = dict(enumerate(fifos))
            end = time.monotonic() + 120
            while pending:
                assert time.monotonic() < end, f"{len(pending)} files never read"
                reading()
                for k, f in list(pending.items()):
                    if f in writers:
                        write_all(writers.pop(f), csv_text(5 + k, k))
                        written.add(f)
                        del pending[k]
                time.sleep(0.02)
            run.join(120)
        finally:
            for fd in writers.values():
                os.close(fd)
            for f in fifos:
                release(f)
        assert not run.is_alive()
    assert [(s, code) for s, _, code in got] == [(f, 0) for f in fifos]
    assert [strict(line)["features"] for _, line, _ in got] == [5 + k for k in range(12)]
