"""qmevo.batch on a local cluster of processes: lines in order equal to one process and the tool,
per-file errors, a file deleted mid-run, strict JSON, --resume and an output that is an input.
The faults that stop progress (a killed worker, a stuck read, no workers) are in test_batch_faults.py.
Without dask.distributed the tests on a cluster skip (see the cluster fixture); refusing an output runs.
"""
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import qmevo
from batch_support import HEADER, TOOL, command, csv_text, lines_of, open_writer, release, strict, write_all

from qmevo import batch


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
    # Nothing left to do: dask is not even imported (its 50 MB would double
    # the memory of resuming a large output).
    env, marker = with_a_module_that_tells(tmp_path, "distributed")
    run = subprocess.run([sys.executable, "-m", "qmevo.batch", *map(str, files), "--output", str(out), "--resume"],
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0 and "6 files already in" in run.stderr, run.stderr
    assert not marker.exists()
    assert out.read_text() == complete


def with_a_module_that_tells(tmp_path, name):
    """An environment whose Python finds, first, a module `name` that leaves a file (returned) once imported."""
    poison = tmp_path / f"poison-{name}"
    (poison / name).mkdir(parents=True)
    marker = tmp_path / f"{name}-imported"
    (poison / name / "__init__.py").write_text(f"open({str(marker)!r}, 'w').close()\nraise ImportError\n")
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(poison), *sys.path])), marker


def test_the_client_does_not_import_pandas_for_the_handshake(tmp_path, cluster):
    # dask reports pandas' version to the scheduler by importing it: 24 MB of
    # a client that never uses it. Its metadata says the same, and the
    # scheduler finds no mismatch.
    folder = tmp_path / "in"
    folder.mkdir()
    (folder / "a.csv").write_text(csv_text(10, 1))
    env, marker = with_a_module_that_tells(tmp_path, "pandas")
    run = subprocess.run([sys.executable, "-m", "qmevo.batch", str(folder), "--scheduler", cluster[0].scheduler_address],
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    assert not marker.exists()
    assert "Mismatched versions" not in run.stderr, run.stderr
    assert lines_of(run.stdout)[0]["features"] == 10


def test_an_output_that_is_an_input_is_refused_and_the_input_kept(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    (folder / "a.csv").write_text(csv_text(10, 1))
    os.link(folder / "a.csv", tmp_path / "link.jsonl")
    # A folder's link to a file elsewhere, which is then given as the output.
    (tmp_path / "elsewhere.jsonl").write_text(csv_text(10, 2))
    os.symlink(tmp_path / "elsewhere.jsonl", folder / "b.csv")
    before = (folder / "a.csv").read_text()
    for output in (folder / "a.csv", tmp_path / "link.jsonl", tmp_path / "elsewhere.jsonl"):
        run = command(folder, "--output", output)
        assert run.returncode == 2 and "is the input" in run.stderr, (output, run.stderr)
    run = command(folder / "a.csv", "--output", tmp_path / "link.jsonl")  # a file given as a path
    assert run.returncode == 2 and "is the input" in run.stderr, run.stderr
    assert (folder / "a.csv").read_text() == before


def test_a_folder_is_listed_in_the_order_of_its_names(tmp_path):
    # Names alike in their first 8 bytes, one a prefix of another, and
    # shorter than 8 bytes, created out of order; ASCII, so that the listing's
    # own order stands.
    rng = np.random.default_rng(7)
    cases = {
        "short": ["abcdefgh1.csv", "abcdefgh.csv", "abcdefgh0.csv", "abcdefgi.csv", "abcdefg.csv", "ab.csv", "Z.csv",
                  "abcdefgh.csv.gz", "b.npy", "abcdefgh0.csv.gz"],
        # A prefix that every name shares, one name that is no more than it.
        "prefixed": ["frame_0000.csv", "frame_0000.csv.gz", "frame_00001.csv", "frame_000010.csv", "frame_0000a.npy",
                     "frame_00000000000000001.csv", "frame_00000000000000000.csv"],
        # More names than a block of the listing holds, of a few letters.
        "many": sorted({"run_" + "".join(rng.choice(list("ab0._"), rng.integers(0, 14))) + ".csv"
                        for _ in range(80_000)}),
    }
    for case, names in cases.items():
        folder = tmp_path / case
        folder.mkdir()
        for name in rng.permutation(names):
            (folder / name).write_bytes(b"")
        assert batch.feature_files([folder]) == [str(folder / n) for n in sorted(names)], case


def test_a_folders_feature_files_only_and_the_commands_own_cluster(tmp_path):
    # Without --scheduler: the command starts its cluster, and the lines are the tool's.
    for name in ("b.csv", "a.npy", "c.csv"):
        if name.endswith(".npy"):
            np.save(tmp_path / name, np.zeros(4, qmevo.FEATURE_DTYPE))
        else:
            (tmp_path / name).write_text(csv_text(12, len(name)))
    (tmp_path / "notes.txt").write_text("not features\n")
    (tmp_path / "csv").write_text("no suffix\n")
    (tmp_path / "sub.csv").mkdir()  # a folder with a feature file's name
    os.symlink(tmp_path / "sub.csv", tmp_path / "link.csv")  # and a link to it
    expected = [str(tmp_path / n) for n in ("a.npy", "b.csv", "c.csv")]
    assert batch.feature_files([tmp_path]) == expected
    run = command(tmp_path, "--workers", 2, "--threads", 2)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [batch.summarize(p)[0] for p in expected]


def test_a_task_that_fails_gives_its_files_lines_and_the_rest_completes(tmp_path, cluster):
    # Something on the worker raises for one file (a broken install, say):
    # the chunk goes again file by file, and only that file fails.
    _, client = cluster
    files = []
    for i in range(5):
        (tmp_path / f"f{i}.csv").write_text(csv_text(10, i))
        files.append(str(tmp_path / f"f{i}.csv"))

    def break_one():
        from qmevo import batch as on_worker

        real = on_worker._summarize_files

        def summarize_files(prefix, names, *args):
            if any(name.endswith(b"f2.csv") for name in names.split(b"\0")):
                raise RuntimeError("boom")
            return real(prefix, names, *args)

        on_worker._real_summarize_files, on_worker._summarize_files = real, summarize_files

    def mend():
        from qmevo import batch as on_worker

        on_worker._summarize_files = on_worker.__dict__.pop("_real_summarize_files", on_worker._summarize_files)

    client.run(break_one)
    got = []
    run = threading.Thread(target=lambda: got.extend(batch.results(client, files, timeout=30)), daemon=True)
    try:
        run.start()
        run.join(60)
    finally:
        client.run(mend)
    assert not run.is_alive(), "the run did not end"
    expected = [(p,) + batch.summarize(p) for p in files]
    expected[2] = (files[2], batch.error_line(files[2], f"{files[2]}: the task failed: RuntimeError: boom", 5), 5)
    assert got == expected


def test_max_memory_reaches_the_readers(tmp_path, cluster):
    (tmp_path / "a.csv").write_text(csv_text(2000, 1))
    address = cluster[0].scheduler_address
    run = command(tmp_path, "--max-memory", "1K", scheduler=address)
    (line,) = lines_of(run.stdout)
    assert run.returncode == 5 and line["exitCode"] == 5 and "--max-memory" in line["error"], run.stdout
    if os.path.exists(TOOL):
        tool = subprocess.run([TOOL, "--json", "--max-memory", "1K", str(tmp_path / "a.csv")], capture_output=True,
                              text=True)
        assert tool.stdout == run.stdout and tool.returncode == 5
    assert command(tmp_path, "--max-memory", "2G", scheduler=address).returncode == 0
    bad = command(tmp_path, "--max-memory", "lots", scheduler=address)
    assert bad.returncode == 2 and "--max-memory: expected a size such as 512M or 2G" in bad.stderr
