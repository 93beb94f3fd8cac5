#!/usr/bin/python3
"""The errors of qmevo::trig's two paths before they round, against mpmath,
beside the bounds the source states for them.

    /usr/bin/python3 bench/trig_kernel_error.py [--dump build/bench/bench/trig-kernel-dump] [-n 200000] [-j 4]

For the arguments of every range of trig_accuracy.py (seeded), trig-kernel-dump
gives the fast path's double-double (where that path applies) and the accurate
path's 256-bit fixed-point value; this prints, per function and range, the
largest relative error of the first (as a power of two, against the bound of
2^-66 for sin and cos and 2^-67 for atan2) and the largest absolute error of
the second in units of 2^-256 (against its bound of 2^10 units). Exits with 1
if either bound is exceeded.
"""
import argparse
import math
import multiprocessing
import os
import subprocess
import sys

import mpmath
import numpy as np
from mpmath import mp, mpf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trig_accuracy as acc  # noqa: E402

FAST_BOUND = {"sin": -66.0, "cos": -66.0, "atan2": -67.0}
FIXED_BOUND_UNITS = 2 ** 10  # kAccurateBound in trig/qmevo_trig.cpp, in units of 2^-256


def exact(fn, args, prec):
    if fn == "atan2":
        y, x = args
        mp.prec = prec
        return mpmath.atan2(mpf(y), mpf(x))
    (x,) = args
    mp.prec = prec + max(0, math.frexp(x)[1])
    v = mpmath.sin(mpf(x)) if fn == "sin" else mpmath.cos(mpf(x))
    mp.prec = prec
    return +v


def edge_of_step(rng, count):
    """x = k*pi/2 + t with t near +-pi/2048: the reduction's remainder at its
    largest where the table's sine is 0 or 1, and its low part at its largest
    for large k, which is where sin r = rh + rl*cos rh weighs most."""
    k = rng.integers(300, int(2 ** 10 / (math.pi / 2)), count)
    t = rng.uniform(0.9, 1.0, count) * (math.pi / 2048) * rng.choice([-1.0, 1.0], count)
    x = k * (math.pi / 2) + t
    return (x * rng.choice([-1.0, 1.0], count)).tolist()


def check(job):
    """(largest log2 relative error of the double-doubles, largest error of the fixed values in units)."""
    fn, arglist, dds, fixed = job
    worst_dd = -math.inf
    worst_fx = 0
    for args, dd, fx in zip(arglist, dds, fixed):
        if not all(math.isfinite(v) for v in args):
            continue
        if dd[2] != 0.0:
            v = exact(fn, args, 200)
            if v != 0:
                err = abs((mpf(dd[0]) + mpf(dd[1])) - v) / abs(v)
                if err != 0:
                    worst_dd = max(worst_dd, float(mpmath.log(err, 2)))
        if any(int(w) for w in fx[:9]):
            v = exact(fn, args, 400)
            got = sum(int(w) << (32 * i) for i, w in enumerate(fx[:9]))
            sign = -1 if int(fx[9]) else 1
            err = abs(mpf(sign * got) - v * mpf(2) ** 256)
            worst_fx = max(worst_fx, int(mpmath.ceil(err)))
    return worst_dd, worst_fx


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dump", default=os.path.join("build", "bench", "bench", "trig-kernel-dump"))
    ap.add_argument("-n", type=int, default=200_000, help="arguments in each function's first range")
    ap.add_argument("-j", type=int, default=max(1, min(4, os.cpu_count() or 1)), help="processes")
    ap.add_argument("--seed", type=int, default=20270102)
    opts = ap.parse_args()
    rng = np.random.default_rng(opts.seed)
    jobs = []
    for fn in ("sin", "cos", "atan2"):
        ranges = acc.atan2_ranges(rng, opts.n) if fn == "atan2" else acc.sincos_ranges(rng, opts.n) + [
            ("k*pi/2 + t, 0.9 pi/2048 < |t| < pi/2048, 2^9 < |x| < 2^10", edge_of_step(rng, opts.n // 5))]
        for name, arglist in ranges:
            tuples = arglist if fn == "atan2" else [(v,) for v in arglist]
            flat = np.asarray([v for t in tuples for v in t], dtype="<f8").tobytes()
            dd = subprocess.run([opts.dump, fn], input=flat, stdout=subprocess.PIPE, check=True).stdout
            fx = subprocess.run([opts.dump, "fixed_" + fn], input=flat, stdout=subprocess.PIPE, check=True).stdout
            dds = np.frombuffer(dd, dtype="<f8").reshape(-1, 3).tolist()
            fixed = np.frombuffer(fx, dtype="<u4").reshape(-1, 10).tolist()
            jobs.append((fn, name, tuples, dds, fixed))
    tasks = []
    for idx, (fn, _, tuples, dds, fixed) in enumerate(jobs):
        for s in range(0, len(tuples), 2000):
            tasks.append((idx, (fn, tuples[s:s + 2000], dds[s:s + 2000], fixed[s:s + 2000])))
    worst = [[-math.inf, 0] for _ in jobs]
    with multiprocessing.Pool(opts.j) as pool:
        for (idx, _), (d, f) in zip(tasks, pool.imap(check, [t[1] for t in tasks], chunksize=1)):
            worst[idx][0] = max(worst[idx][0], d)
            worst[idx][1] = max(worst[idx][1], f)
    print("| function | range | arguments | fast path: largest error | its bound | accurate path: largest error | its bound |")
    print("|---|---|---:|---:|---:|---:|---:|")
    bad = False
    for (fn, name, tuples, _, _), (d, f) in zip(jobs, worst):
        fast = "2^%.2f" % d if d > -math.inf else "-"
        acc_err = "2^-256 x %d" % f
        print("| %s | %s | %d | %s | 2^%d | %s | 2^-246 |" % (fn, name, len(tuples), fast, FAST_BOUND[fn], acc_err))
        bad = bad or d > FAST_BOUND[fn] or f > FIXED_BOUND_UNITS
    if bad:
        print("a bound is exceeded")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
