"""qmevo.read, and qmevo.batch on a local cluster of processes: lines in order, per-file errors, faults that end
in results (a deleted file, a killed worker, a stuck read, no workers), strict JSON and --resume.

A FIFO stands in for a file whose read makes no progress: opening it blocks
until the test opens its other end, and reading it blocks until the test
writes, so the test decides when a worker's read goes on.
"""
import errno
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import qmevo

distributed = pytest.importorskip("dask.distributed")
from qmevo import batch  # noqa: E402

HEADER = "x,y,angle,weight,magnitude,flag\n"
TOOL = os.path.join(os.path.dirname(qmevo.__file__), "..", "..", "tool", "qmevo-features")


def csv_text(n, seed, chains=True):
    rng = np.random.default_rng(seed)
    x, y = rng.normal(50, 10, n), rng.normal(20, 5, n)
    w = rng.choice([1.0, 0.0, -1.0], n)
    w[:1] = 1.0  # one feature always takes part
    rows = "".join(f"{a!r},{b!r},0.25,{c!r},1,{i % 4}\n" for i, (a, b, c) in enumerate(zip(x, y, w)))
    return HEADER + rows + ("start,length,closed\n0,3,1\n" if chains else "")


def strict(line):
    def refuse(name):
        raise ValueError(f"not JSON: {name}")

    return json.loads(line, parse_constant=refuse)


@pytest.fixture(scope="module")
def cluster():
    # Two workers of one thread each, on loopback, as the command starts its own.
    with batch._local_cluster(2, 1) as c, distributed.Client(c) as client:
        yield c, client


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
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > end:
                raise
            time.sleep(0.02)


def write_all(fd, text):
    data = text.encode()
    while data:
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            time.sleep(0.01)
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


# ---------------------------------------------------------------- qmevo.read


def test_read_gives_the_tools_records_and_chains(tmp_path):
    (tmp_path / "a.csv").write_text("\ufeff# comment\n" + HEADER + "1,2,0.5,1,3,2\n\n4,5,0,0,1,0\r\n"
                                    "start,length,closed\n0,2,1\n", encoding="utf-8")
    s = qmevo.read(tmp_path / "a.csv")
    assert s.features.tolist() == [(1.0, 2.0, 0.5, 1.0, 3.0, 2), (4.0, 5.0, 0.0, 0.0, 1.0, 0)]
    assert s.chains.tolist() == [(0, 2, 1)]
    # float64 (N, 2) and (N, 6) .npy, refused by the old example's reader; chains from their own file.
    np.save(tmp_path / "p.npy", np.array([[1.0, 2.0], [3.0, 4.0]]))
    np.save(tmp_path / "c.npy", np.array([[0, 2, 0]], np.int32))
    s = qmevo.read(str(tmp_path / "p.npy"), chains=tmp_path / "c.npy")
    assert s.features.tolist() == [(1.0, 2.0, 0.0, 1.0, 1.0, 0), (3.0, 4.0, 0.0, 1.0, 1.0, 0)]
    assert s.chains.tolist() == [(0, 2, 0)]
    np.save(tmp_path / "six.npy", np.array([[1.0, 2.0, 0.5, 2.0, 3.0, 7.0]]))
    assert qmevo.read(tmp_path / "six.npy").features.tolist() == [(1.0, 2.0, 0.5, 2.0, 3.0, 7)]
    (tmp_path / "nan.csv").write_text(HEADER + "nan,1,0,1,1,0\n")
    assert np.isnan(qmevo.read(tmp_path / "nan.csv", allow_nonfinite=True).features["x"][0])


@pytest.mark.parametrize(
    "name, content, kind, message",
    [
        ("missing.csv", None, FileNotFoundError, "{p}: cannot open: No such file or directory"),
        ("folder", "dir", IsADirectoryError, "{p}: is a directory"),
        ("cr.csv", HEADER + "1,2,0,1,1,0\r3,4,0,1,1,0\n", ValueError, "{p}:2:"),
        ("nan.csv", HEADER + "1,2,0,1,1,0\nnan,2,0,1,1,0\n", ValueError, "{p}:3:1: expected a finite position"),
        ("chain.csv", HEADER + "1,2,0,1,1,0\nstart,length,closed\n0,2,0\n", ValueError, "{p}:4:"),
        ("empty.csv", "", ValueError, "{p}"),
        ("garbage.csv", b"\xff\xfe\x00junk\n", ValueError, "{p}:1:1:"),
    ],
)
def test_read_raises_the_tools_message(tmp_path, name, content, kind, message):
    p = tmp_path / name
    if content == "dir":
        p.mkdir()
    elif isinstance(content, bytes):
        p.write_bytes(content)
    elif content is not None:
        p.write_text(content)
    with pytest.raises(kind) as e:
        qmevo.read(p)
    assert type(e.value) is kind and str(e.value).startswith(message.format(p=p))
    if issubclass(kind, OSError):
        assert e.value.errno == {FileNotFoundError: errno.ENOENT, IsADirectoryError: errno.EISDIR}[kind]
    if os.path.exists(TOOL):
        tool = subprocess.run([TOOL, str(p)], capture_output=True, text=True)
        assert tool.stderr == f"qmevo-features: {e.value}\n"


@pytest.mark.parametrize("count", [
    lambda path: len(qmevo.read(path)),
    lambda path: json.loads(batch.summarize(path)[0])["features"],  # a worker's threads read side by side
], ids=["read", "summarize"])
def test_reading_releases_the_gil(tmp_path, count):
    # A writer process feeds the FIFO two features once this thread has made
    # the file "go" while the read is blocked, or one feature after 5 s. With
    # the GIL held by the read, this thread could not run until the read ends.
    fifo = tmp_path / "fifo.csv"
    os.mkfifo(fifo)
    (tmp_path / "two.csv").write_text(HEADER + "1,2,0,1,1,0\n3,4,0,1,1,0\n")
    (tmp_path / "one.csv").write_text(HEADER + "1,2,0,1,1,0\n")
    writer = subprocess.Popen(["sh", "-c", "for i in $(seq 50); do [ -e go ] && break; sleep 0.1; done; "
                               "if [ -e go ]; then cat two.csv > fifo.csv; else cat one.csv > fifo.csv; fi"],
                              cwd=tmp_path)
    got = []
    reader = threading.Thread(target=lambda: got.append(count(str(fifo))))
    reader.start()
    time.sleep(0.3)
    (tmp_path / "go").touch()
    reader.join(20)
    writer.wait(20)
    assert got == [2]


# ---------------------------------------------------------------- qmevo.batch


def test_lines_in_input_order_equal_one_process_and_the_tool(tmp_path, cluster):
    # The first file is the largest, so that its chunk completes last.
    sizes = [60_000, 5, 300, 40, 3, 1, 20, 2_000]
    paths = []
    for i, n in enumerate(sizes):
        if i % 2:
            records = np.zeros(n, qmevo.FEATURE_DTYPE)
            records["x"] = np.linspace(-3, 9, n)
            records["y"] = records["x"] ** 2
            records["weight"] = (np.arange(n) % 3) - 1
            np.save(tmp_path / f"f{i}.npy", records)
            paths.append(str(tmp_path / f"f{i}.npy"))
        else:
            (tmp_path / f"f{i}.csv").write_text(csv_text(n, i, chains=n >= 3))
            paths.append(str(tmp_path / f"f{i}.csv"))
    # A width the tool writes as 625.8179260000001, where Python's shortest repr is 625.817926.
    (tmp_path / "g.csv").write_text(HEADER + "156.624247,174.808071,0,1,1,0\n782.442173,411.370286,0,1,1,0\n")
    paths.append(str(tmp_path / "g.csv"))
    run = command(tmp_path, "--weighted", "--chunk-bytes", 20_000, scheduler=cluster[0].scheduler_address)
    expected = [batch.summarize(p, weighted=True)[0] for p in sorted(paths)]
    assert run.stdout.splitlines() == expected
    got = lines_of(run.stdout)
    assert [g["source"] for g in got] == sorted(paths)
    assert got[0]["features"] == 60_000 and got[0]["chains"] == 1
    # The one-feature .npy has weight -1: none takes part, which the tool's exit code 3 says.
    assert [g["source"] for g in got if g["principalRectStatus"] != "ok"] == [str(tmp_path / "f5.npy")]
    assert run.returncode == 3, run.stderr
    if os.path.exists(TOOL):
        tool = subprocess.run([TOOL, "--json", "--weighted", *sorted(paths)], capture_output=True, text=True)
        assert tool.stdout.splitlines() == run.stdout.splitlines() and tool.returncode == run.returncode


def test_bad_files_give_their_own_error_lines_and_the_rest_completes(tmp_path, cluster):
    good = csv_text(50, 1)
    np.save(tmp_path / "truncated.npy", np.zeros(9488, qmevo.FEATURE_DTYPE))
    with open(tmp_path / "truncated.npy", "r+b") as f:
        f.truncate(1000)
    files = {
        "a.csv": good,
        "b_garbage.csv": b"\x89PNG\r\n\x1a\n\xff\xff",
        "c.csv": good,
        "d_empty.csv": "",
        "e_chain.csv": HEADER + "1,2,0,1,1,0\nstart,length,closed\n0,5,0\n",
        "f.csv": good,
    }
    for name, content in files.items():
        (tmp_path / name).write_bytes(content if isinstance(content, bytes) else content.encode())
    run = command(tmp_path, tmp_path / "nowhere.csv", scheduler=cluster[0].scheduler_address)
    assert run.returncode == 1
    got = {g["source"]: g for g in lines_of(run.stdout)}
    bad = ["b_garbage.csv", "d_empty.csv", "e_chain.csv", "truncated.npy", "nowhere.csv"]
    assert len(got) == 8
    for name in bad:
        p = str(tmp_path / name)
        assert set(got[p]) == {"source", "error", "exitCode"} and got[p]["exitCode"] == 1
        assert got[p]["error"].startswith(p + ":")
        if os.path.exists(TOOL):
            tool = subprocess.run([TOOL, "--json", p], capture_output=True, text=True)
            assert strict(tool.stdout) == got[p]
    for name in ("a.csv", "c.csv", "f.csv"):
        assert got[str(tmp_path / name)]["features"] == 50
    assert "some files failed" in run.stderr


def test_a_file_deleted_mid_run_gives_an_error_line(tmp_path, cluster):
    (tmp_path / "a.csv").write_text(csv_text(10, 1))
    (tmp_path / "c_victim.csv").write_text(csv_text(10, 2))
    (tmp_path / "d.csv").write_text(csv_text(10, 3))
    fifo = str(tmp_path / "b_gate.csv")
    os.mkfifo(fifo)
    # One chunk: the gate is read before the victim, which goes once the read has begun.
    proc = command(tmp_path, scheduler=cluster[0].scheduler_address, popen=True)
    try:
        fd = open_writer(fifo)
        os.remove(tmp_path / "c_victim.csv")
        write_all(fd, csv_text(5, 4))
        out, err = proc.communicate(timeout=60)
    finally:
        release(fifo)
        proc.kill()
    assert proc.returncode == 1, err
    got = lines_of(out)
    assert [g["source"] for g in got] == [str(tmp_path / n) for n in ("a.csv", "b_gate.csv", "c_victim.csv", "d.csv")]
    assert got[1]["features"] == 5 and got[3]["features"] == 10
    victim = str(tmp_path / "c_victim.csv")
    assert got[2] == {"source": victim, "error": f"{victim}: cannot open: No such file or directory", "exitCode": 1}


def test_the_local_clusters_workers_keep_their_large_blocks(cluster):
    # Dask's own MALLOC_TRIM_THRESHOLD_ makes every file's blocks mapped and faulted in afresh.
    _, client = cluster
    want = {k: os.environ.get(k, v) for k, v in batch.WORKER_MALLOC_ENVIRON.items()}
    seen = client.run(lambda: {k: os.environ.get(k) for k in want})
    assert seen and all(env == want for env in seen.values()), seen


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


def test_a_cluster_without_workers_fails_after_the_timeout(tmp_path):
    (tmp_path / "a.csv").write_text(csv_text(5, 1))
    with distributed.LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address="127.0.0.1:0") as empty:
        t0 = time.monotonic()
        run = command(tmp_path, "--timeout", 1, scheduler=empty.scheduler_address)
    assert run.returncode == 5 and run.stdout == ""
    assert "no workers joined the cluster within 1 s; 0 of 1 files done" in run.stderr
    assert time.monotonic() - t0 < 30


def test_nonfinite_values_are_null_in_strict_json(tmp_path, cluster):
    (tmp_path / "a.csv").write_text(HEADER + "nan,1,0,1,1,0\n2,inf,0,1,1,0\n-inf,3,nan,nan,inf,0\n")
    (tmp_path / "b.csv").write_text(HEADER + "1e308,-1e308,0,1,1,0\n-1e308,1e308,0,1,1,0\n")
    run = command(tmp_path, "--allow-nonfinite", scheduler=cluster[0].scheduler_address)
    assert not re.search(r"[:,\[](NaN|-?Infinity)[,\]}]", run.stdout)
    a, b = lines_of(run.stdout)  # strict: NaN and Infinity would raise
    assert "error" not in a and "error" not in b
    assert a["featurelets"]["first"]["x"] is None and a["featurelets"]["first"]["angle"] == 0.0
    assert b["boundingBox"]["exact"]["width"] is None  # 2e308 overflows
    if os.path.exists(TOOL):
        tool = subprocess.run([TOOL, "--json", "--allow-nonfinite", a["source"], b["source"]],
                              capture_output=True, text=True)
        assert lines_of(tool.stdout) == [a, b]
    with pytest.raises(ValueError):
        batch.dumps({"x": float("nan")})


def test_resume_skips_the_files_already_written(tmp_path, cluster):
    folder = tmp_path / "in"
    folder.mkdir()
    for i in range(6):
        (folder / f"f{i}.csv").write_text(csv_text(10 + i, i))
    out = tmp_path / "out.jsonl"
    address = cluster[0].scheduler_address
    files = sorted(folder.iterdir())
    full = command(*files, "--output", out, scheduler=address)
    assert full.returncode == 0, full.stderr
    complete = out.read_text()
    # As a run cut short leaves it: two lines and half of the third.
    first = complete.splitlines(keepends=True)
    out.write_text(first[0] + first[1] + first[2][:40])
    os.remove(folder / "f0.csv")  # read again, it would be an error line
    run = command(*files, "--output", out, "--resume", scheduler=address)
    assert run.returncode == 0, run.stderr
    assert out.read_text() == complete
    assert "2 files already in" in run.stderr


def test_an_output_that_is_an_input_is_refused_and_the_input_kept(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    (folder / "a.csv").write_text(csv_text(10, 1))
    os.link(folder / "a.csv", tmp_path / "link.jsonl")
    before = (folder / "a.csv").read_text()
    for output in (folder / "a.csv", tmp_path / "link.jsonl"):
        run = command(folder, "--output", output)
        assert run.returncode == 2 and "is the input" in run.stderr, run.stderr
    assert (folder / "a.csv").read_text() == before
