#!/usr/bin/env python3
"""What reading takes, end to end through qmevo-features, beside numpy, in one run.

- a .npy of FEATURE_DTYPE records (GIB of them): the tool's box and principal
  rectangle (no --featurelets) against np.load plus numpy computing the same
  box and rectangle (the mean, the covariance's eigenvectors, the extents
  along them), and qmevo.read with the same two queries: time and peak
  memory, best of ROUNDS, each run a child of its own whose peak the system
  measures;
- a CSV of about GIB: the tool's peak against the records it holds;
- a gzip bomb (3 GB of "1,2" lines in about 15 MB): refused under
  --max-memory 1G, and under the default limit in an address space of 4 GiB.

Every figure is printed with its ratio and the target beside it. The files
are written to DIR (default: a temporary folder) and deleted at the end.

    /usr/bin/python3 bench/memory_bench.py TOOL [--gib 1] [--rounds 2] [--dir DIR] [--package DIR]

TOOL is build/<preset>/tool/qmevo-features; the qmevo package is taken from
beside it (build/<preset>/python) unless --package names its folder (the
bench preset builds no Python module: build/release/python).
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np

FEATURE_DTYPE = np.dtype(
    [("x", "<f8"), ("y", "<f8"), ("angle", "<f4"), ("weight", "<f4"), ("magnitude", "<f4"), ("flag", "<i4")]
)

NUMPY_RUN = r"""
import sys, time
import numpy as np
t = time.perf_counter()
a = np.load(sys.argv[1])
x, y = a["x"], a["y"]
box = (x.min(), y.min(), x.max(), y.max())
mx, my = x.mean(), y.mean()
dx, dy = x - mx, y - my
c = np.array([[np.dot(dx, dx), np.dot(dx, dy)], [np.dot(dx, dy), np.dot(dy, dy)]]) / len(x)
u = np.linalg.eigh(c)[1][:, 1]
p = dx * u[0] + dy * u[1]
q = dy * u[0] - dx * u[1]
rect = (p.min(), p.max(), q.min(), q.max())
print(time.perf_counter() - t, box, rect)
"""

QMEVO_READ_RUN = r"""
import sys, time
sys.path.insert(0, sys.argv[2])
import qmevo
t = time.perf_counter()
s = qmevo.read(sys.argv[1])
box, rect = s.bounding_box_exact(), s.principal_rect()
print(time.perf_counter() - t, len(s))
"""


def measured(args, limit_address_space=None):
    """(seconds, peak bytes, exit code, stdout, stderr) of `args`, run by a fresh interpreter that runs it alone."""
    runner = (
        "import resource, subprocess, sys, time\n"
        "lim = int(sys.argv[1])\n"
        "pre = (lambda: resource.setrlimit(resource.RLIMIT_AS, (lim, lim))) if lim else None\n"
        "t = time.perf_counter()\n"
        "p = subprocess.run(sys.argv[2:], capture_output=True, preexec_fn=pre)\n"
        "dt = time.perf_counter() - t\n"
        "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024\n"
        "sys.stderr.buffer.write(p.stderr)\n"
        "sys.stdout.write(repr((dt, peak, p.returncode, p.stdout.decode())))\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", runner, str(limit_address_space or 0), *args], capture_output=True, text=True
    )
    seconds, peak, code, out = eval(proc.stdout)  # our own repr, just written
    return seconds, peak, code, out, proc.stderr


def write_npy(path, records):
    m = np.lib.format.open_memmap(path, mode="w+", dtype=FEATURE_DTYPE, shape=(records,))
    rng = np.random.default_rng(27)
    step = 1 << 22
    for i in range(0, records, step):
        k = min(step, records - i)
        r = np.empty(k, FEATURE_DTYPE)
        r["x"] = rng.random(k) * 4096
        r["y"] = rng.random(k) * 3072
        r["angle"] = rng.random(k) * 6.2831853 - 3.1415926
        r["weight"] = rng.random(k)
        r["magnitude"] = rng.random(k) * 200
        r["flag"] = rng.integers(0, 2, k)
        m[i : i + k] = r
    m.flush()
    del m


def write_csv(path, size):
    rng = np.random.default_rng(27)
    n = 1 << 17
    lines = "".join(
        f"{x:.4f},{y:.4f},{a:.5f},{w:.3f},{m:.2f},{f}\n"
        for x, y, a, w, m, f in zip(
            rng.random(n) * 4096,
            rng.random(n) * 3072,
            rng.random(n) * 6.2831853 - 3.1415926,
            rng.random(n),
            rng.random(n) * 200,
            rng.integers(0, 2, n),
        )
    ).encode()
    with open(path, "wb") as f:
        f.write(b"x,y,angle,weight,magnitude,flag\n")
        written = 0
        while written < size:
            f.write(lines)
            written += len(lines)


def write_bomb(path):
    """About 3 GB of "1,2" lines in gzip members of 64 MB each."""
    block = b"1,2\n" * (1 << 24)
    member = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    first = member.compress(b"x,y\n" + block) + member.flush()
    member = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    rest = member.compress(block) + member.flush()
    with open(path, "wb") as f:
        f.write(first)
        for _ in range(44):
            f.write(rest)
    return (45 << 26) + 4


def gb(n):
    return f"{n / 1e9:.2f} GB"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("tool")
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--dir")
    ap.add_argument("--package", help="the folder of the built qmevo package (default: beside TOOL's build)")
    a = ap.parse_args()
    tool = str(Path(a.tool).resolve())
    package = str(Path(a.package or Path(tool).parent.parent / "python").resolve())
    folder = Path(a.dir or tempfile.mkdtemp(prefix="qmevo-memory-bench-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        # ------------------------------------------------ .npy beside numpy
        records = int(a.gib * (1 << 30)) // FEATURE_DTYPE.itemsize
        npy = folder / "features.npy"
        write_npy(npy, records)
        record_bytes = records * 32  # the set's records, 32 bytes each
        best = {}
        for _ in range(a.rounds):
            for name, args in (
                ("tool", [tool, "--json", str(npy)]),
                ("numpy", [sys.executable, "-c", NUMPY_RUN, str(npy)]),
                ("qmevo.read", [sys.executable, "-c", QMEVO_READ_RUN, str(npy), package]),
            ):
                seconds, peak, code, out, err = measured(args)
                if code != 0:
                    sys.exit(f"{name} failed ({code}): {err}")
                if name != "tool":
                    inner = float(out.split()[0])
                    best[name + " inner"] = min(best.get(name + " inner", inner), inner)
                else:
                    got = json.loads(out)
                    assert got["features"] == records, got
                old = best.get(name)
                best[name] = (min(old[0], seconds) if old else seconds, max(old[1], peak) if old else peak)
        npy.unlink()
        t_tool, p_tool = best["tool"]
        t_np, p_np = best["numpy"]
        print(f".npy: {records} records, {gb(record_bytes)} of records, best of {a.rounds}")
        print(f"{'run':44} {'seconds':>8} {'peak':>10} {'peak / records':>15}")
        print(f"{'qmevo-features --json (box, principal rect)':44} {t_tool:8.2f} {gb(p_tool):>10} {p_tool / record_bytes:15.3f}")
        print(f"{'np.load + numpy box and PCA (child)':44} {t_np:8.2f} {gb(p_np):>10} {p_np / record_bytes:15.3f}")
        print(f"{'  of which np.load + numpy, timed inside':44} {best['numpy inner']:8.2f}")
        t_read, p_read = best["qmevo.read"]
        print(f"{'qmevo.read + the two queries (child)':44} {t_read:8.2f} {gb(p_read):>10} {p_read / record_bytes:15.3f}")
        print(f"{'  of which qmevo.read + queries, timed inside':44} {best['qmevo.read inner']:8.2f}")
        print(
            f"tool / numpy time: {t_tool / t_np:.2f} (target <= 1; {t_tool / best['numpy inner']:.2f} against the"
            f" inner time); tool peak / records: {p_tool / record_bytes:.3f} (target <= 1.15)"
        )

        # ------------------------------------------------ CSV
        csv = folder / "features.csv"
        write_csv(csv, int(a.gib * (1 << 30)))
        size = csv.stat().st_size
        seconds, peak, code, out, err = measured([tool, "--json", str(csv)])
        if code != 0:
            sys.exit(f"CSV failed ({code}): {err}")
        n = json.loads(out)["features"]
        csv.unlink()
        print(
            f"\nCSV: {gb(size)}, {n} records ({gb(n * 32)}): tool {seconds:.2f} s ({size / seconds / 1e6:.0f} MB/s"
            f" end to end), peak {gb(peak)}, peak / records {peak / (n * 32):.3f} (target <= 1.25)"
        )

        # ------------------------------------------------ gzip bomb
        bomb = folder / "bomb.csv.gz"
        inflated = write_bomb(bomb)
        print(f"\ngzip bomb: {bomb.stat().st_size / 1e6:.1f} MB of gzip, {gb(inflated)} inflated")
        for what, args, space in (
            ("--max-memory 1G", [tool, "-q", "--max-memory", "1G", str(bomb)], None),
            ("default limit, ulimit -v 4 GiB", [tool, "-q", str(bomb)], 4 << 30),
        ):
            seconds, peak, code, out, err = measured(args, space)
            limit = (1 << 30) if space is None else space // 2
            print(
                f"  {what:32} exit {code}, {seconds:.2f} s (target <= 5), peak {gb(peak)}"
                f" ({peak / limit:.2f} x the limit of {gb(limit)}; target: within it"
                f"{', and <= 1.1 GB' if space is None else ''}): {err.strip()[:100]}"
            )
        bomb.unlink()
    finally:
        if not a.dir:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
