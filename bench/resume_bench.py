#!/usr/bin/env python3
"""qmevo.batch --resume on a complete output, against the old way, side by side.

    PYTHONPATH=build/release/python python3 bench/resume_bench.py [--lines N] [--rounds R]

An output of N lines (default 1,000,000) is generated in a temporary folder,
each line the tool's line of a small file with its source changed, every
input done; then, in child processes and alternating, what --resume does
before any work is sent: the sources of the output's lines and the inputs
left. "new" is qmevo.batch's (the output streamed, each line's leading
source, 16-byte hashes); "old" read the whole output and parsed every line
with json.loads into a set of names. The list of N input names is built
streamed to both (for "new", a folder's names at a time as the command
lists them, an array of 10,000 names: never a list of a million str); the time is that of the resume alone (and of reading the
output, apart), the memory the child's peak (getrusage) and its growth over
the child as it started. The old way also stat()ed every input, which
is left out here (the names are not files): the figures flatter it.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, resource, sys, time
out, n, way = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def names():
    return (f"/data/run/part{k // 10000:03d}/features_{k:07d}.csv" for k in range(n))
def folders():
    # As the command lists folders: an array of a folder's names, a folder at a time.
    import numpy as np
    from qmevo import batch
    for p in range(0, n, 10000):
        yield batch._Block(f"/data/run/part{p // 10000:03d}/".encode(),
                           np.array([f"features_{k:07d}.csv".encode() for k in range(p, min(n, p + 10000))]))
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
base = rss()
t = time.perf_counter()
if way == "new":
    from qmevo import batch
    written = batch._written_sources(out)
    t1 = time.perf_counter()
    left = [b for b in batch._unwritten(folders(), written)]
    left = sum(len(b.names) for b in left)
else:
    sources = set()
    with open(out, "r+b") as f:
        data = f.read()
        end = data.rfind(b"\n") + 1
    for raw in data[:end].splitlines():
        try:
            sources.add(json.loads(raw)["source"])
        except (ValueError, KeyError, TypeError):
            continue
    t1 = time.perf_counter()
    left = sum(1 for f in names() if f not in sources)
dt = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": dt, "output": t1 - t, "peak": peak, "base": base, "left": left}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    from qmevo import batch

    tmp = tempfile.mkdtemp(prefix="qmevo-resume-bench-")
    try:
        sample = os.path.join(tmp, "sample.csv")
        with open(sample, "w") as f:
            f.write("x,y,angle,weight,magnitude,flag\n1.5,2,0.25,1,1,0\n4,8.25,0.5,1,1,1\n3,5,0.1,1,1,2\n")
        line, _ = batch.summarize(sample)
        tail = line[line.index('","features"'):]
        out = os.path.join(tmp, "out.jsonl")
        with open(out, "w") as f:
            for k in range(args.lines):
                f.write(f'{{"source":"/data/run/part{k // 10000:03d}/features_{k:07d}.csv{tail}\n')
        print(f"{args.lines} lines, {os.path.getsize(out) / 1e6:.0f} MB; targets: new at most 2 s and 100 MB")
        best = {}
        for _ in range(args.rounds):
            for way in ("old", "new"):
                run = subprocess.run([sys.executable, "-c", CHILD, out, str(args.lines), way],
                                     capture_output=True, text=True, check=True)
                r = json.loads(run.stdout)
                assert r["left"] == 0, r
                if way not in best or r["seconds"] < best[way]["seconds"]:
                    best[way] = r
        print(f"{'':5} {'seconds':>8} {'reading':>8} {'peak MB':>8} {'growth MB':>10}")
        for way in ("old", "new"):
            r = best[way]
            print(f"{way:5} {r['seconds']:8.2f} {r['output']:8.2f} {r['peak'] / 2**20:8.0f} "
                  f"{(r['peak'] - r['base']) / 2**20:10.0f}")
        o, n = best["old"], best["new"]
        print(f"old/new: time x{o['seconds'] / n['seconds']:.1f}, memory growth "
              f"x{(o['peak'] - o['base']) / max(1, n['peak'] - n['base']):.1f}")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
