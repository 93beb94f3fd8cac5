#!/usr/bin/env python3
"""qmevo.batch on many small files against xargs -P over the tool and against one process, side by side.

    PYTHONPATH=build/release/python python3 bench/batch_bench.py [--files N] [--dir D] [--folder F] [--rounds R]

N small CSV files (default 1,000,000, of 100 to 300 features: about 9 KB
each, 9 GB in all) are generated in a temporary folder under D (default
/tmp), which is removed at the end; if the file system has less room than
they need, N is scaled down and the run says so. With --folder F, the files
already in F are used instead (and left there): generated once, measured
again after each change. Then, in one run and each
as a child process:
  - xargs -P16 over qmevo-features --json (2,000 files an invocation, from
    a sorted list of the files made before the clock starts);
  - python3 -m qmevo.batch --scheduler on a running cluster of 8 worker
    processes of 2 threads each (started before the clock, as a real
    cluster is), written to a file;
  - the same on 4 workers of one thread;
  - one process: xargs -P1 over the tool.
Measured: wall seconds, seconds from the start of the command to the
first line in its output, and the client's peak memory (VmHWM, polled).
The outputs are compared (the batch's byte for byte with the tool's lines in
name order; xargs -P16's, which come in any order, as sorted lines). Nothing
is judged: the ratios are printed beside the targets.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "build", "release", "tool", "qmevo-features")
HEADER = "x,y,angle,weight,magnitude,flag\n"
FILE_BYTES = 9_000  # about, with its inode and block


def generate(folder, n):
    rng = np.random.default_rng(0)
    pool_n = 1_000_000
    x, y = rng.normal(500, 120, pool_n), rng.normal(300, 40, pool_n)
    w = rng.choice([1.0, 0.5, 0.0, -1.0], pool_n)
    a = rng.uniform(-3, 3, pool_n).astype(np.float32)
    pool = "".join(f"{x[i]:.6f},{y[i]:.6f},{a[i]:.5f},{w[i]:g},1,{i % 4}\n" for i in range(pool_n))
    ends = [0]
    for line in pool.splitlines(keepends=True):
        ends.append(ends[-1] + len(line))
    counts = rng.integers(100, 301, n)
    starts = rng.integers(0, pool_n - 300, n)
    for i in range(n):
        with open(os.path.join(folder, f"s{i:07d}.csv"), "w") as f:
            f.write(HEADER + pool[ends[starts[i]]:ends[starts[i] + counts[i]]])


CLUSTER = textwrap.dedent("""
    import sys
    from qmevo import batch
    cluster = batch._local_cluster(int(sys.argv[1]), int(sys.argv[2]))
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()
    cluster.close()
""")


def status_mb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def run_child(argv, out, shell=False):
    """Wall seconds, seconds to the first line of `out`, peak RSS (MB) of the child."""
    if os.path.exists(out):
        os.remove(out)
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    first, peak = None, 0.0
    while True:
        peak = max(peak, status_mb(proc.pid, "VmHWM:"))
        pid, status, _ = os.wait4(proc.pid, os.WNOHANG)
        now = time.monotonic()
        if first is None and os.path.exists(out) and os.path.getsize(out) > 0:
            first = now - t0
        if pid:
            break
        time.sleep(0.002)
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1, 3):
        raise RuntimeError(f"{argv}: exit {code}: {proc.stderr.read().decode(errors='replace')[-2000:]}")
    return now - t0, first if first is not None else now - t0, peak


def digest(path, sort=False):
    h = hashlib.sha256()
    if sort:
        with open(path, "rb") as f:
            for line in sorted(f):
                h.update(line)
    else:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
    return h.hexdigest()[:16]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--folder", help="measure the files in this folder (left there) instead of generating them")
    args = ap.parse_args()
    py = sys.executable
    tool = os.path.abspath(TOOL)
    free = shutil.disk_usage(args.dir).free
    n = args.files
    if not args.folder and n * FILE_BYTES > free - (2 << 30):
        n = max(1000, int((free - (2 << 30)) // FILE_BYTES))
        print(f"only {free / 1e9:.1f} GB free in {args.dir}: {n} files instead of {args.files}")
    work = tempfile.mkdtemp(prefix="qmevo-batch-bench-", dir=args.dir)
    clusters = []
    try:
        t0 = time.monotonic()
        if args.folder:
            data = os.path.abspath(args.folder)
            n = sum(1 for _ in os.scandir(data))
        else:
            data = os.path.join(work, "small")
            os.mkdir(data)
            generate(data, n)
        size = sum(e.stat().st_size for e in os.scandir(data))
        made = "given" if args.folder else f"generated in {time.monotonic() - t0:.0f} s"
        print(f"{n} files, {size / 1e9:.2f} GB, {made}")
        for e in os.scandir(data):  # the page cache warm for every run
            with open(e.path, "rb") as f:
                f.read()
        shapes = [(8, 2), (4, 1)]
        clusters = [subprocess.Popen([py, "-c", CLUSTER, str(w), str(t)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for w, t in shapes]
        addresses = [c.stdout.readline().strip() for c in clusters]
        time.sleep(2.0)
        out = {k: os.path.join(work, f"{k}.jsonl") for k in ("xargs16", "batch8x2", "batch4", "one")}
        # The tool is given its list made before the clock starts (qmevo.batch lists the folder itself).
        listing = os.path.join(work, "files.list")
        with open(listing, "wb") as f:
            f.write(b"".join(os.fsencode(p) + b"\0" for p in sorted(e.path for e in os.scandir(data))))
        xargs = "xargs -0 -a {l} -P{p} -n 2000 {t} --json > {o}"
        runs = {
            "xargs16": (xargs.format(l=listing, p=16, t=tool, o=out["xargs16"]), True),
            "batch8x2": ([py, "-m", "qmevo.batch", data, "--scheduler", addresses[0], "--output", out["batch8x2"]],
                         False),
            "batch4": ([py, "-m", "qmevo.batch", data, "--scheduler", addresses[1], "--output", out["batch4"]], False),
            "one": (xargs.format(l=listing, p=1, t=tool, o=out["one"]), True),
        }
        best = {}
        for _ in range(args.rounds):
            for k, (argv, shell) in runs.items():
                r = run_child(argv, out[k], shell=shell)
                if k not in best or r[0] < best[k][0]:
                    best[k] = r
        names = {"xargs16": "xargs -P16 over the tool", "batch8x2": "qmevo.batch, 8 workers x 2 threads",
                 "batch4": "qmevo.batch, 4 workers", "one": "one process (xargs -P1 over the tool)"}
        print(f"\n{'run':<42}{'wall s':>8}{'first line s':>14}{'peak MB':>9}{'output':>18}")
        for k in runs:
            wall, first, peak = best[k]
            memory = f"{peak:9.0f}" if k.startswith("batch") else f"{'-':>9}"
            print(f"{names[k]:<42}{wall:8.2f}{first:14.2f}{memory}{digest(out[k], sort=k == 'xargs16'):>18}")
        same = digest(out["batch8x2"]) == digest(out["batch4"]) == digest(out["one"])
        sorted_same = digest(out["xargs16"], sort=True) == digest(out["batch8x2"], sort=True)
        print(f"batch outputs equal to one process byte for byte: {same}; xargs -P16's lines the same: {sorted_same}")
        x, b8, b4, one = (best[k] for k in ("xargs16", "batch8x2", "batch4", "one"))
        print(f"\n8x2: {x[0] / b8[0]:.2f}x the speed of xargs -P16 (target >= 0.9); first line {b8[1]:.2f} s "
              f"(target <= 0.5; xargs -P16 {x[1]:.2f} s); client peak {b8[2]:.0f} MB (target <= 150)")
        print(f"4 workers: parallel efficiency {one[0] / (4 * b4[0]):.2f} against one process (target >= 0.9); "
              f"client peak {b4[2]:.0f} MB")
    finally:
        for c in clusters:
            try:
                c.stdin.close()
                c.wait(60)
            except Exception:
                c.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
