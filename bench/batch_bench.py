#!/usr/bin/env python3
"""qmevo.batch on 4 worker processes against one process, on the same files, side by side.

    PYTHONPATH=build/release/python python3 bench/batch_bench.py [--small N] [--mixed N] [--big K] [--rounds R]

Two sets of files are generated in a temporary folder (removed at the end):
  small: N files (default 100,000) of 100 to 300 features, CSV;
  mixed: N files (default 2,000), CSV and .npy alternately, of 100 to
         100,000 features (log-uniform), and K of them (default 10) of
         1,000,000 features.
For each set, in one run and alternating: one process (qmevo.batch.summarize
in a loop, writing the same lines) and the command on a running cluster of 4
worker processes of one thread each (--scheduler, as on a real cluster),
then the same on a cluster of 4 worker processes of 2 threads each, then the
command starting its own local cluster. Each run is a child
process; its wall time, its time to the first line in the output and its
peak memory (getrusage of the child) are measured, and the outputs are
compared byte for byte. The page cache is warmed first. Nothing is judged:
the ratios are printed beside the targets.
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

HEADER = "x,y,angle,weight,magnitude,flag\n"


def line_pool(n, seed):
    rng = np.random.default_rng(seed)
    x, y = rng.normal(500, 120, n), rng.normal(300, 40, n)
    w = rng.choice([1.0, 0.5, 0.0, -1.0], n)
    a = rng.uniform(-3, 3, n).astype(np.float32)
    return [f"{x[i]:.6f},{y[i]:.6f},{a[i]:.5f},{w[i]:g},1,{i % 4}\n" for i in range(n)]


def records(n, seed):
    import qmevo

    rng = np.random.default_rng(seed)
    r = np.zeros(n, qmevo.FEATURE_DTYPE)
    r["x"], r["y"] = rng.normal(500, 120, n), rng.normal(300, 40, n)
    r["weight"] = rng.choice([1.0, 0.5, 0.0, -1.0], n)
    return r


def make_small(folder, n, pool):
    rng = np.random.default_rng(1)
    counts = rng.integers(100, 301, n)
    starts = rng.integers(0, len(pool) - 300, n)
    for i in range(n):
        with open(os.path.join(folder, f"s{i:06d}.csv"), "w") as f:
            f.write(HEADER + "".join(pool[starts[i]:starts[i] + counts[i]]))


def make_mixed(folder, n, big, pool):
    rng = np.random.default_rng(2)
    counts = np.round(10 ** rng.uniform(2, 5, n)).astype(int)
    counts[rng.choice(n, size=min(big, n), replace=False)] = 1_000_000
    total = 0
    block = None
    for i, c in enumerate(counts):
        if i % 2:
            if block is None:
                block = records(1_000_000, 3)
            np.save(os.path.join(folder, f"m{i:05d}.npy"), block[:c])
        else:
            start = int(rng.integers(0, len(pool) - c + 1))
            with open(os.path.join(folder, f"m{i:05d}.csv"), "w") as f:
                f.write(HEADER + "".join(pool[start:start + c]))
        total += os.path.getsize(os.path.join(folder, f"m{i:05d}." + ("npy" if i % 2 else "csv")))
    return int(counts.sum()), total


ONE_PROCESS = textwrap.dedent("""
    import sys
    from qmevo import batch
    folder, out, weighted = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    with open(out, "w") as f:
        for p in batch.feature_files([folder]):
            f.write(batch.summarize(p, weighted)[0] + "\\n")
            f.flush()
""")

# The same loop in `workers` plain processes on interleaved shares of the
# files, without dask: the machine's own ceiling for the parallel run.
PLAIN = textwrap.dedent("""
    import subprocess, sys
    folder, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    part = (
        "import sys\\nfrom qmevo import batch\\n"
        "fs = batch.feature_files([sys.argv[1]])[int(sys.argv[3])::int(sys.argv[4])]\\n"
        "with open(sys.argv[2], 'w') as f:\\n"
        "    for p in fs:\\n"
        "        f.write(batch.summarize(p)[0] + '\\\\n')\\n"
    )
    procs = [subprocess.Popen([sys.executable, "-c", part, folder, out if k == 0 else f"{out}.{k}", str(k), str(n)])
             for k in range(n)]
    sys.exit(max(p.wait() for p in procs))
""")

# qmevo.batch.write on a client connected before the clock starts, as from a
# program that keeps one: the command without starting Python, importing
# dask and connecting. Prints its seconds and those to the first line.
CONNECTED = textwrap.dedent("""
    import sys, time
    from distributed import Client
    from qmevo import batch
    folder, out, address = sys.argv[1:4]
    with Client(address) as client, open(out, "w") as f:
        t0 = time.monotonic()
        first = []
        class Lines:
            def write(self, text):
                if not first:
                    first.append(time.monotonic() - t0)
                f.write(text)
            def flush(self):
                f.flush()
        batch.write(client, batch.feature_files([folder]), Lines())
        print(time.monotonic() - t0, first[0], flush=True)
""")

CLUSTER = textwrap.dedent("""
    import sys, time
    from qmevo import batch
    cluster = batch._local_cluster(int(sys.argv[1]), int(sys.argv[2]))
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()
    cluster.close()
""")


def run_child(argv, out):
    """Wall seconds, seconds to the first line of `out`, peak RSS in MB of the child (VmHWM, polled: the
    rusage of a child counts what it shared with this process before exec)."""
    if os.path.exists(out):
        os.remove(out)
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    first = None
    peak = 0.0
    while True:
        peak = max(peak, status_mb(proc.pid, "VmHWM:"))
        pid, status, _ = os.wait4(proc.pid, os.WNOHANG)
        now = time.monotonic()
        if first is None and os.path.exists(out):
            with open(out, "rb") as f:
                if b"\n" in f.read(1 << 16):
                    first = now - t0
        if pid:
            break
        time.sleep(0.005)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    if proc.returncode not in (0, 1, 3):
        raise RuntimeError(f"{argv[:3]}... exited {proc.returncode}: {err[-2000:]}")
    return now - t0, first, peak


def status_mb(pid, field="VmRSS:"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def bench(name, folder, workers, rounds, work):
    py = sys.executable
    print(f"\n{name}: {len(os.listdir(folder))} files, {sum(e.stat().st_size for e in os.scandir(folder)) / 1e6:.0f} MB")
    for e in os.scandir(folder):  # warm the page cache
        with open(e.path, "rb") as f:
            while f.read(1 << 24):
                pass
    clusters = [subprocess.Popen([py, "-c", CLUSTER, str(workers), str(t)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for t in (1, 2)]
    addresses = [c.stdout.readline().strip() for c in clusters]
    time.sleep(1.0)
    scheduler_before = status_mb(clusters[0].pid)
    one, *on_dask = ["one process", f"{workers} workers (--scheduler)", f"{workers} workers x 2 threads (--scheduler)",
                     f"{workers} workers (own local cluster)"]
    plain = f"{workers} plain processes, no dask"
    rows = {k: [] for k in (one, *on_dask, plain)}
    outs = {k: os.path.join(work, f"{name}-{i}.jsonl") for i, k in enumerate(rows)}
    commands = {
        one: [py, "-c", ONE_PROCESS, folder, outs[one], "0"],
        on_dask[0]: [py, "-m", "qmevo.batch", folder, "--scheduler", addresses[0], "--output", outs[on_dask[0]]],
        on_dask[1]: [py, "-m", "qmevo.batch", folder, "--scheduler", addresses[1], "--output", outs[on_dask[1]]],
        on_dask[2]: [py, "-m", "qmevo.batch", folder, "--workers", str(workers), "--output", outs[on_dask[2]]],
        plain: [py, "-c", PLAIN, folder, outs[plain], str(workers)],
    }
    connected = f"{workers} workers x 2 threads, connected client"
    rows[connected] = []
    outs[connected] = os.path.join(work, f"{name}-connected.jsonl")
    try:
        for _ in range(rounds):
            for k, argv in commands.items():
                rows[k].append(run_child(argv, outs[k]))
            timed = subprocess.run([py, "-c", CONNECTED, folder, outs[connected], addresses[1]], capture_output=True,
                                   text=True, check=True)
            wall, first = map(float, timed.stdout.split())
            rows[connected].append((wall, first, float("nan")))
        scheduler_after = status_mb(clusters[0].pid)
    finally:
        for c in clusters:
            c.stdin.close()
            c.wait(60)
    same = len({digest(outs[k]) for k in (one, *on_dask, connected)}) == 1
    base, base_first, _ = min(rows["one process"], key=lambda r: r[0])
    print(f"{'run':<44}{'wall s':>9}{'first line s':>14}{'client MB':>11}{'speed-up':>10}{'after 1st line':>16}")
    for k, results in rows.items():
        wall, first, mem = min(results, key=lambda r: r[0])
        after = f"{(base - base_first) / (wall - first):>15.2f}x" if wall - first > 0.05 else f"{'-':>16}"
        memory = f"{mem:>11.0f}" if mem == mem else f"{'-':>11}"
        print(f"{k:<44}{wall:>9.2f}{first:>14.2f}{memory}{base / wall:>9.2f}x{after}")
    print("(plain processes: the memory is the launcher's; the first line is the first share's;\n"
          " connected client: timed inside, after starting Python, importing dask and connecting;\n"
          " after 1st line: the time from the first line to the end, one process's over the run's)")
    print(f"outputs of one process and on dask byte-identical: {'yes' if same else 'NO'}; cluster process (scheduler) memory "
          f"{scheduler_before:.0f} MB before, {scheduler_after:.0f} MB after")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", type=int, default=100_000)
    parser.add_argument("--mixed", type=int, default=2_000)
    parser.add_argument("--big", type=int, default=10, help="mixed files of 1,000,000 features")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--dir", help="where to generate (default: a temporary folder)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qmevo-batch-bench-", dir=args.dir)
    try:
        t0 = time.monotonic()
        pool = line_pool(1_000_000, 0)
        small, mixed = os.path.join(work, "small"), os.path.join(work, "mixed")
        os.mkdir(small)
        os.mkdir(mixed)
        if args.small:
            make_small(small, args.small, pool)
        features, size = make_mixed(mixed, args.mixed, args.big, pool) if args.mixed else (0, 0)
        del pool
        print(f"generated in {time.monotonic() - t0:.0f} s; mixed: {features} features, {size / 1e9:.2f} GB")
        targets = []
        if args.small:
            rows = bench("small", small, args.workers, args.rounds, work)
            one = min(r[0] for r in rows["one process"])
            for shape in ("", " x 2 threads"):
                wall, first, mem = min(rows[f"{args.workers} workers{shape} (--scheduler)"], key=lambda r: r[0])
                targets.append(f"small, {args.workers} workers{shape}: {one / wall:.2f}x (target >= 3), client "
                               f"{mem:.0f} MB (target <= 200), first line {first:.2f} s (target <= 5)")
        if args.mixed:
            rows = bench("mixed", mixed, args.workers, args.rounds, work)
            one = min(r[0] for r in rows["one process"])
            for shape in ("", " x 2 threads"):
                wall, _, _ = min(rows[f"{args.workers} workers{shape} (--scheduler)"], key=lambda r: r[0])
                targets.append(f"mixed, {args.workers} workers{shape}: {one / wall:.2f}x (target >= 3)")
        print("\n" + "\n".join(targets))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
