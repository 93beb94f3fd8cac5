#!/usr/bin/python3
"""Accuracy of qmevo::trig's sin, cos and atan2 against mpmath, beside the C library's.

    /usr/bin/python3 bench/trig_accuracy.py [--dump build/bench/bench/trig-dump] [-n 1000000] [-j 6]

Draws the arguments of each range (seeded), runs trig-dump on them for our
functions and for the C library's, and compares every result with mpmath's
value at 200 bits (plus the argument's binary exponent for sin and cos, so that
the reduction of a huge argument keeps 200 bits). Prints one table row per
function and range: the largest error in ulps (of the exact value), and how many
results are not the exact value rounded to nearest. sincos must give sin's and
cos's bits exactly. Needs Debian's python3-mpmath and python3-numpy.
"""
import argparse
import math
import multiprocessing
import os
import struct
import subprocess
import sys

import mpmath
import numpy as np
from mpmath import mp, mpf

PREC = 200
INF = math.inf
NAN = math.nan
TINY = 5e-324


def correctly_rounded(v):
    """The double nearest to the mpf v (ties to even), subnormals included."""
    if v == 0:
        return 0.0
    if abs(v) < mpf(2) ** -1022:
        n = mpmath.nint(v * mpf(2) ** 1074)  # to nearest, ties to even
        return float(int(n)) * TINY if n != 0 else (0.0 if v > 0 else -0.0)
    return float(v)


def ulp_of(v):
    _, e = mpmath.frexp(v)  # v = m * 2^e, 0.5 <= |m| < 1
    return mpf(2) ** (max(int(e) - 1, -1022) - 52)


def annex_f(y, x):
    """atan2's result where C99 Annex F fixes it (zeros, infinities, NaN); else None."""
    if math.isnan(x) or math.isnan(y):
        return NAN
    pi = math.pi
    sy = -1.0 if math.copysign(1.0, y) < 0 else 1.0
    if y == 0:
        if math.copysign(1.0, x) < 0:
            return sy * pi
        return y
    if x == 0:
        return sy * pi / 2
    if math.isinf(y) and math.isinf(x):
        return sy * (3 * pi / 4 if x < 0 else pi / 4)
    if math.isinf(y):
        return sy * pi / 2
    if math.isinf(x):
        return sy * pi if x < 0 else sy * 0.0
    return None


def reference(fn, args):
    """(expected double or None for NaN, exact mpf or None) for one argument tuple."""
    if fn == "atan2":
        y, x = args
        special = annex_f(y, x)
        if special is not None:
            return (None if math.isnan(special) else special), None
        mp.prec = PREC
        v = mpmath.atan2(mpf(y), mpf(x))
        if v != 0 and abs(v) < mpf(2) ** -900:
            # atan t = t - t^3/3 ...: enough bits to see t^3 beside t, which
            # decides the rounding where t is halfway between two subnormals
            mp.prec = PREC - 3 * int(mpmath.frexp(v)[1])
            v = mpmath.atan2(mpf(y), mpf(x))
            rounded = correctly_rounded(v)
            mp.prec = PREC
            return rounded, v
        return correctly_rounded(v), v
    (x,) = args
    if math.isnan(x) or math.isinf(x):
        return None, None
    if x == 0:
        return (x if fn == "sin" else 1.0), None
    mp.prec = PREC + max(0, math.frexp(x)[1])
    v = mpmath.sin(mpf(x)) if fn == "sin" else mpmath.cos(mpf(x))
    mp.prec = PREC
    return correctly_rounded(v), +v


def bits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def same(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return bits(a) == bits(b)


def check_chunk(job):
    """For one chunk: [max ulp, misrounded] for ours and for the C library's."""
    fn, arglist, ours, theirs = job
    out = [0.0, 0, 0.0, 0]
    for args, o, t in zip(arglist, ours, theirs):
        expected, exact = reference(fn, args)
        for k, got in ((0, o), (2, t)):
            if expected is None:
                if not math.isnan(got):
                    out[k + 1] += 1
                    out[k] = INF
                continue
            if not same(got, expected):
                out[k + 1] += 1
            if exact is not None and not math.isnan(got) and not math.isinf(got):
                mp.prec = PREC
                err = float(abs(mpf(got) - exact) / ulp_of(exact))
                out[k] = max(out[k], err)
            elif not same(got, expected):
                out[k] = INF
    return out


def run_dump(dump, name, flat):
    data = np.asarray(flat, dtype="<f8").tobytes()
    res = subprocess.run([dump, name], input=data, stdout=subprocess.PIPE, check=True)
    return np.frombuffer(res.stdout, dtype="<f8").tolist()


def near_multiples(rng, count, step, kmax, odd_only=False):
    """Doubles nearest to k*step and up to 4 ulps on either side."""
    out = []
    mp.prec = 400
    while len(out) < count:
        k = int(rng.integers(1, kmax))
        if odd_only:
            k |= 1
        centre = float(k * step)
        v = centre
        for _ in range(4):
            v = math.nextafter(v, -INF)
        for _ in range(9):
            out.append(v if rng.random() < 0.5 else -v)
            v = math.nextafter(v, INF)
    return out[:count]


def exp2(v):
    """2^v for each element of the array v, rounded from 113 bits by mpmath:
    numpy's exp2 differs between machines (its SIMD variants pick different
    roundings), which changed the draws of the log-uniform ranges, and so the
    hard cases that trig_hard_cases.py finds, from one machine to another."""
    mp.prec = 113
    out = np.array([float(mpf(2) ** mpf(t)) for t in np.asarray(v).tolist()])
    mp.prec = PREC
    return out


def sincos_ranges(rng, n):
    small = n // 5
    pi = math.pi
    special = [0.0, -0.0, INF, -INF, NAN, 1.7976931348623157e308, -1.7976931348623157e308,
               2.2250738585072014e-308, TINY, -TINY,
               # the binary64 numbers nearest a multiple of pi/2 and pi
               6381956970095103.0 * 2.0 ** 797, -6381956970095103.0 * 2.0 ** 797,
               5319372648326104.0 * 2.0 ** -22, 1.5707963267948966, 3.141592653589793,
               4.71238898038469, 6.283185307179586] + [
                   float.fromhex(h) for h in ("0x1.921fb54442d18p+16", "0x1.921fb54442d18p+17", "0x1p+17",
                                              "0x1p-27", "0x1p-26", "-0x1p-27", "0x1.921fb54442d18p-1",
                                              "0x1.921fb54442d19p-1")]
    log_u = exp2(rng.uniform(-30, 1023, small)) * rng.choice([-1.0, 1.0], small)
    huge = exp2(rng.uniform(math.log2(1e22), math.log2(1e300), small)) * rng.choice([-1.0, 1.0], small)
    subn = np.concatenate([rng.integers(1, 2 ** 52, small // 2).astype(np.float64) * TINY,
                           exp2(rng.uniform(-1022, -27, small - small // 2))])
    subn *= rng.choice([-1.0, 1.0], subn.size)
    return [
        ("uniform [-pi, pi]", rng.uniform(-pi, pi, n).tolist()),
        ("uniform [-2^17, 2^17]", rng.uniform(-2.0 ** 17, 2.0 ** 17, small).tolist()),
        ("log-uniform 2^-30..2^1023", log_u.tolist()),
        ("huge 1e22..1e300", huge.tolist()),
        ("near k*pi/2, k < 2^20", near_multiples(rng, small, mp.pi / 2, 2 ** 20)),
        ("near k*pi/4, odd k < 2^20", near_multiples(rng, small, mp.pi / 4, 2 ** 20, True)),
        ("subnormal and below 2^-27", subn.tolist()),
        ("special values", special),
    ]


def atan2_ranges(rng, n):
    small = n // 5
    signs = lambda k: rng.choice([-1.0, 1.0], k)
    log_y = exp2(rng.uniform(-1000, 1000, small)) * signs(small)
    log_x = exp2(rng.uniform(-1000, 1000, small)) * signs(small)
    dx = exp2(rng.uniform(-40, 40, small))
    dy = dx * (1.0 + rng.uniform(-2.0 ** -20, 2.0 ** -20, small))
    dy[: small // 10] = dx[: small // 10]  # exactly on a diagonal
    ax = exp2(rng.uniform(-20, 20, small))
    ay = ax * exp2(rng.uniform(-80, -20, small))
    flip = rng.random(small) < 0.5
    ax, ay = np.where(flip, ay, ax), np.where(flip, ax, ay)
    sub_y = rng.integers(1, 2 ** 52, small // 2).astype(np.float64) * TINY
    sub_x = np.concatenate([rng.integers(1, 2 ** 52, small // 4).astype(np.float64) * TINY,
                            exp2(rng.uniform(-60, 60, small // 2 - small // 4))])
    values = [0.0, -0.0, 1.0, -1.0, 2.5, -2.5, 1e300, -1e300, TINY, -TINY, INF, -INF, NAN]
    special = [(y, x) for y in values for x in values]
    # exact midpoints between subnormals: atan is just below and must round down
    special += [(3 * TINY, 2.0), (-3 * TINY, 2.0), (5 * TINY, 2.0), (7 * TINY, 4.0), (3 * TINY, 2.0 + 2.0 ** -51)]

    def pairs(y, x):
        return list(zip(np.asarray(y).tolist(), np.asarray(x).tolist()))

    return [
        ("uniform [-1, 1]^2, all quadrants", pairs(rng.uniform(-1, 1, n), rng.uniform(-1, 1, n))),
        ("log-uniform 2^-1000..2^1000, all signs", pairs(log_y, log_x)),
        ("near the diagonals", pairs(dy * signs(small), dx * signs(small))),
        ("near the axes, ratio 2^-80..2^-20", pairs(ay * signs(small), ax * signs(small))),
        ("subnormal arguments", pairs(sub_y * signs(sub_y.size), sub_x * signs(sub_x.size))),
        ("Annex F cases and subnormal midpoints", special),
    ]


def fmt_ulp(v):
    return "inf" if v == INF else "%.3f" % v


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dump", default=os.path.join("build", "bench", "bench", "trig-dump"))
    ap.add_argument("-n", type=int, default=1_000_000, help="arguments in each function's first range")
    ap.add_argument("-j", type=int, default=max(1, min(6, os.cpu_count() or 1)), help="processes")
    ap.add_argument("--seed", type=int, default=20261225)
    opts = ap.parse_args()
    rng = np.random.default_rng(opts.seed)

    rows = []
    failures = 0
    jobs = []
    for fn, ranges in (("sin", sincos_ranges(rng, opts.n)), ("cos", None), ("atan2", atan2_ranges(rng, opts.n))):
        if fn == "cos":
            ranges = sincos_ranges(np.random.default_rng(opts.seed + 1), opts.n)
        for name, arglist in ranges:
            if fn == "atan2":
                flat = [v for pair in arglist for v in pair]
                arg_tuples = arglist
            else:
                flat = arglist
                arg_tuples = [(v,) for v in arglist]
            ours = run_dump(opts.dump, fn, flat)
            theirs = run_dump(opts.dump, "std_" + fn, flat)
            if fn != "atan2":
                both = run_dump(opts.dump, "sincos_" + fn, flat)
                differ = sum(1 for a, b in zip(ours, both) if not same(a, b))
                if differ:
                    print("sincos differs from %s on %d arguments of %s" % (fn, differ, name))
                    failures += differ
            jobs.append((fn, name, arg_tuples, ours, theirs))

    chunk = 2000
    tasks = []
    for idx, (fn, name, arg_tuples, ours, theirs) in enumerate(jobs):
        for s in range(0, len(arg_tuples), chunk):
            tasks.append((idx, (fn, arg_tuples[s:s + chunk], ours[s:s + chunk], theirs[s:s + chunk])))
    totals = [[0.0, 0, 0.0, 0] for _ in jobs]
    with multiprocessing.Pool(opts.j) as pool:
        results = pool.imap(check_chunk, [t[1] for t in tasks], chunksize=1)
        for (idx, _), r in zip(tasks, results):
            t = totals[idx]
            t[0] = max(t[0], r[0])
            t[1] += r[1]
            t[2] = max(t[2], r[2])
            t[3] += r[3]

    print("| function | range | arguments | max ulp (ours) | misrounded (ours) | max ulp (C library) | misrounded (C library) |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for (fn, name, arg_tuples, _, _), t in zip(jobs, totals):
        print("| %s | %s | %d | %s | %d | %s | %d |" % (fn, name, len(arg_tuples), fmt_ulp(t[0]), t[1], fmt_ulp(t[2]), t[3]))
        failures += t[1]
    print("ours: %d misrounded in all" % failures if failures else "ours: every result correctly rounded")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
