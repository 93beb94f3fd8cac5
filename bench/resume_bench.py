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
first in both (as feature_files gives it, some 90 MB for 1 M names); the
time is that of the resume alone, the memory the child's peak (getrusage)
and its growth over that list. The old way also stat()ed every input, which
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
files = [f"/data/run/part{k // 10000:03d}/features_{k:07d}.csv" for k in range(n)]
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
base = rss()
t = time.perf_counter()
if way == "new":
    from qmevo import batch
    left = batch._not_written(files, batch._written_sources(out))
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
    left = [f for f in files if f not in sources]
dt = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": dt, "peak": peak, "base": base, "left": len(left)}))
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
        print(f"{'':5} {'seconds':>8} {'peak MB':>8} {'growth MB':>10}")
        for way in ("old", "new"):
            r = best[way]
            print(f"{way:5} {r['seconds']:8.2f} {r['peak'] / 2**20:8.0f} {(r['peak'] - r['base']) / 2**20:10.0f}")
        o, n = best["old"], best["new"]
        print(f"old/new: time x{o['seconds'] / n['seconds']:.1f}, memory growth "
              f"x{(o['peak'] - o['base']) / max(1, n['peak'] - n['base']):.1f}")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
