#!/usr/bin/python3
"""Writes tests/trig/trig_cases.inc: hard arguments of sin, cos and atan2 with
their correctly rounded results, for tests/trig/test_trig.cpp; and
tests/trig/trig_exact_cases.inc: the exact values of those in the accurate
path's domain as 256-bit fixed point, for tests/trig/test_trig_accurate.cpp.

    /usr/bin/python3 bench/trig_hard_cases.py tests/trig     # about 2 minutes, 4 processes

From every range of trig_accuracy.py (seeded draws), keeps the arguments whose
exact result lies nearest to a midpoint between two doubles: those the fast
path cannot decide and the accurate path must. Adds the binary64 numbers nearest
to a multiple of pi/2 and the atan2 results that fall halfway between two
subnormals. Then searches for arguments far harder than random draws give:

- sin x, cos x and atan x for 2^-27 <= x < 2^-16 are x (or 1) less h(x) ulps,
  with h growing slowly (h' = x^2/2 ulp per step for sin). Where h crosses a
  half-integer the double nearest the crossing lies within h'/2 ulp of a
  midpoint: every crossing is solved with mpmath, and the hardest of each
  binade kept (about 2^-51 to 2^-57 ulp from a midpoint).
- atan2(p, q) with p/q a continued fraction convergent, p and q below 2^53, of
  tan M for a midpoint M between two doubles in every quadrant: atan(p/q) is
  then within about 1/(q q') of M. The hardest of many seeded draws are kept
  (about 2^-59 to 2^-70 ulp from a midpoint).

These are not the published worst cases of sin and cos over all doubles (a
search of every binade); sin's and cos's here are no nearer than about 2^-57.
Results come from mpmath at 200 bits (and more where needed), as bits; the
exact values at 400 bits, truncated to 256 fraction bits, as nine 32-bit limbs.
"""
import math
import multiprocessing
import os
import re
import struct
import sys

import mpmath
import numpy as np
from mpmath import mpf

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import trig_accuracy as acc  # noqa: E402

KEEP = 24  # the hardest of each range
KEEP_SMALL = 8  # the hardest crossings of each binade of small arguments
KEEP_CF = 160  # the hardest atan2 convergents
CF_DRAWS = 40_000


def bits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def hardness(job):
    """(distance of the exact result to the nearest midpoint, in ulps; args; rounded) per argument."""
    fn, arglist = job
    out = []
    for args in arglist:
        expected, exact = acc.reference(fn, args)
        if exact is None or expected is None:
            continue
        acc.mp.prec = acc.PREC
        u = abs(exact) / acc.ulp_of(exact)
        frac = u - mpmath.floor(u)
        out.append((float(abs(frac - mpf(0.5))), args, expected))
    return out


def midpoint_distance(fn, args):
    """(distance of the exact result to the nearest midpoint in ulps, rounded result)."""
    expected, exact = acc.reference(fn, args)
    acc.mp.prec = acc.PREC
    u = abs(exact) / acc.ulp_of(exact)
    frac = u - mpmath.floor(u)
    return float(abs(frac - mpf(0.5))), expected


def small_crossings(job):
    """The doubles x in [2^e, 2^(e+1)) nearest to where h(x), the distance in
    ulps of sin x, cos x or atan x below x (or 1), crosses a half-integer,
    for the crossings j0..j1-1: [(distance, args, rounded)]."""
    fn, e, j0, j1 = job
    mp = acc.mp
    mp.prec = 300
    u = mpf(2) ** (e - 52)
    uf = mpf(2) ** -53 if fn == "cos" else u
    out = []
    for j in range(j0, j1):
        mp.prec = 300
        c = (j + mpf(0.5)) * uf
        if fn == "cos":  # 1 - cos x = c
            x = 2 * mpmath.asin(mpmath.sqrt(c / 2))
        else:  # x - sin x = c or x - atan x = c, by Newton from the first term
            x = mpmath.cbrt((6 if fn == "sin" else 3) * c)
            for _ in range(6):
                if fn == "sin":
                    x -= (x - mpmath.sin(x) - c) / (1 - mpmath.cos(x))
                else:
                    x -= (x - mpmath.atan(x) - c) / (1 - 1 / (1 + x * x))
        m = x / u
        for mm in (mpmath.floor(m), mpmath.ceil(m)):
            xd = float(mm * u)
            if not 2.0 ** e <= xd < 2.0 ** (e + 1):
                continue
            args = (xd, 1.0) if fn == "atan" else (xd,)
            d, r = midpoint_distance("atan2" if fn == "atan" else fn, args)
            out.append((d, args, r))
    return out


def crossing_range(fn, e):
    """The half-integers that h crosses in the binade [2^e, 2^(e+1))."""
    mp = acc.mp
    mp.prec = 300
    u = mpf(2) ** (e - 52)
    uf = mpf(2) ** -53 if fn == "cos" else u
    g = {"sin": mpmath.sin, "cos": None, "atan": mpmath.atan}[fn]
    h = (lambda x: (1 - mpmath.cos(x)) / uf) if fn == "cos" else (lambda x: (x - g(x)) / uf)
    lo, hi = h(mpf(2) ** e), h(mpf(2) ** (e + 1))
    return int(mpmath.ceil(lo - 0.5)), int(mpmath.floor(hi - 0.5)) + 1


def convergents(t, limit):
    """The continued fraction convergents p/q of t > 0 with p, q < limit."""
    out = []
    p0, q0, p1, q1 = 0, 1, 1, 0
    x = t
    for _ in range(400):
        a = int(mpmath.floor(x))
        p2, q2 = a * p1 + p0, a * q1 + q0
        if p2 >= limit or q2 >= limit:
            break
        out.append((p2, q2))
        p0, q0, p1, q1 = p1, q1, p2, q2
        f = x - a
        if f == 0:
            break
        x = 1 / f
    return out


def cf_atan2(job):
    """For seeded midpoints M in each quadrant: atan2 of the last two
    convergents of |tan M| (signs chosen so that atan2 lies near M or -M,
    both scaled by a random power of two): [(distance, (y, x), rounded)]."""
    seed, count = job
    rng = np.random.default_rng(seed)
    mp = acc.mp
    quarters = [(0.02, 0.78), (0.8, 1.55), (1.6, 2.35), (2.4, 3.12)]
    out = []
    for i in range(count):
        mp.prec = 400
        th = float(rng.uniform(*quarters[i % 4]))
        target = mpf(th) + mpf(math.ulp(th)) / 2
        for p, q in convergents(abs(mpmath.tan(target)), 2 ** 53)[-2:]:
            scale = 2.0 ** int(rng.integers(-200, 200))
            y, x = float(p) * scale, float(q) * scale
            if target > mp.pi / 2:
                x = -x
            if rng.random() < 0.5:
                y = -y
            d, r = midpoint_distance("atan2", (y, x))
            out.append((d, (y, x), r))
    return out


def reduction_carries(seed, count):
    """Huge arguments whose reduction by 2/pi (reduceFine in trig/qmevo_trig.cpp)
    carries into its top limb from the sum of the middle products: one in
    about 2,000, which random draws and the other cases may miss."""
    mp = acc.mp
    mp.prec = 2100
    two_over_pi = int(mpmath.floor(2 / mp.pi * mpf(2) ** 2000))
    mask = 2 ** 64 - 1

    def word(j):  # 64 bits of 2/pi from bit j on, bit 1 the first after the point
        return (two_over_pi >> (2000 - (j + 63))) & mask

    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        x = float(np.ldexp(1.0 + rng.random(), int(rng.integers(17, 1000))))
        mant, ex = math.frexp(x)
        m, e = int(mant * 2 ** 53), ex - 53
        p1 = m * word(e + 127)
        p2 = m * word(e + 63)
        p0 = m * word(e + 191)
        t1 = (p0 >> 64) + (p1 & mask)
        c1 = t1 >> 64
        s2 = (p1 >> 64) + (p2 & mask) + c1
        if s2 >> 64:
            out.append(x if len(out) % 2 == 0 else -x)
    mp.prec = acc.PREC
    return out


def fixed_limbs(fn, args):
    """The exact |result| times 2^256, truncated, as nine 32-bit limbs (least
    significant first), and whether the result is negative; None outside the
    accurate path's domain (sin and cos below 2^-30, atan2 outside the range
    its common path takes)."""
    mp = acc.mp
    if fn == "atan2":
        y, x = args
        if not all(math.isfinite(v) and v != 0 for v in args):
            return None
        ex = math.frexp(abs(x))[1] + 1022
        ey = math.frexp(abs(y))[1] + 1022
        if not (723 <= ex <= 1323 and 723 <= ey <= 1323 and abs(ex - ey) <= 60):
            return None
        mp.prec = 400
        v = mpmath.atan2(mpf(y), mpf(x))
    else:
        (x,) = args
        if not math.isfinite(x) or abs(x) < 2.0 ** -30:
            return None
        mp.prec = 400 + max(0, math.frexp(x)[1])
        v = mpmath.sin(mpf(x)) if fn == "sin" else mpmath.cos(mpf(x))
        mp.prec = 400
    n = int(mpmath.floor(abs(v) * mpf(2) ** 256))
    mp.prec = acc.PREC
    return [(n >> (32 * i)) & 0xffffffff for i in range(9)], v < 0


def hard_searches(pool):
    """The rows of the structured searches, hardest first within each."""
    rows = {"sin": [], "cos": [], "atan2": []}
    for fn, first in (("sin", -26), ("cos", -27), ("atan", -26)):
        for e in range(first, -16):
            j0, j1 = crossing_range(fn, e)
            step = max(1, (j1 - j0) // 64 + 1)
            jobs = [(fn, e, a, min(a + step, j1)) for a in range(j0, j1, step)]
            found = sorted(r for part in pool.imap(small_crossings, jobs) for r in part)
            for k, (dist, args, expected) in enumerate(found[:KEEP_SMALL]):
                if k % 2 == 1:  # odd functions: the negated argument too
                    args = (-args[0],) + args[1:]
                    expected = expected if fn == "cos" else -expected
                what = "x in [2^%d, 2^%d) where %s crosses a half-integer ulp, 2^%.1f ulp from a midpoint" % (
                    e, e + 1, "1 - cos x" if fn == "cos" else "x - %s x" % fn, math.log2(dist))
                rows["atan2" if fn == "atan" else fn].append((args, expected, what))
    jobs = [(1000 + k, CF_DRAWS // 64) for k in range(64)]
    found = sorted(r for part in pool.imap(cf_atan2, jobs) for r in part)
    seen = set()
    for dist, args, expected in found:
        if args in seen:
            continue
        seen.add(args)
        what = "p/q a convergent of tan of a midpoint, 2^%.1f ulp from a midpoint" % math.log2(dist)
        rows["atan2"].append((args, expected, what))
        if len(seen) == KEEP_CF:
            break
    return rows


def main():
    rng = np.random.default_rng(7)
    n = 200_000
    groups = []
    for fn in ("sin", "cos"):
        for name, arglist in acc.sincos_ranges(rng, n):
            groups.append((fn, name, [(v,) for v in arglist]))
    for name, arglist in acc.atan2_ranges(rng, n):
        groups.append(("atan2", name, arglist))
    tasks = []
    for gi, (fn, _, arglist) in enumerate(groups):
        for s in range(0, len(arglist), 4000):
            tasks.append((gi, (fn, arglist[s:s + 4000])))
    found = [[] for _ in groups]
    with multiprocessing.Pool(4) as pool:
        for (gi, _), res in zip(tasks, pool.imap(hardness, [t[1] for t in tasks])):
            found[gi].extend(res)
            found[gi].sort(key=lambda r: r[0])
            del found[gi][KEEP:]
        searched = hard_searches(pool)

    rows = {"sin": [], "cos": [], "atan2": []}
    for (fn, name, _), res in zip(groups, found):
        for dist, args, expected in res:
            rows[fn].append((args, expected, "%s, %.1e ulp from a midpoint" % (name, dist)))
    # The binary64 numbers nearest to a multiple of pi/2, and a few reductions of huge arguments.
    for x in (6381956970095103.0 * 2.0 ** 797, -6381956970095103.0 * 2.0 ** 797, 1e300, 1e22, 2.0 ** 1023):
        for fn in ("sin", "cos"):
            expected, _ = acc.reference(fn, (x,))
            rows[fn].append(((x,), expected, "huge argument"))
    # The doubles nearest to small multiples of pi/4 and their neighbours:
    # the reductions by pi/1024 leave them tiny remainders.
    acc.mp.prec = 200
    for k in range(1, 17):
        centre = float(k * acc.mp.pi / 4)
        for x in (math.nextafter(centre, -math.inf), centre, math.nextafter(centre, math.inf)):
            for fn in ("sin", "cos"):
                expected, _ = acc.reference(fn, (x,))
                rows[fn].append(((x,), expected, "nearest %d*pi/4 or next to it" % k))
    for x in reduction_carries(11, 16):
        for fn in ("sin", "cos"):
            expected, _ = acc.reference(fn, (x,))
            rows[fn].append(((x,), expected, "huge, its reduction carries into the top limb"))
    tiny = 5e-324
    for y, x in ((3 * tiny, 2.0), (-3 * tiny, 2.0), (7 * tiny, 4.0), (5 * tiny, 2.0), (3 * tiny, 2.0 + 2.0 ** -51)):
        expected, _ = acc.reference("atan2", (y, x))
        rows["atan2"].append(((y, x), expected, "at or next to halfway between two subnormals"))

    # Rows of the file being replaced that these draws no longer give (those
    # of draws made with numpy's exp2 on another machine) stay: a hard case
    # once committed is not dropped.
    outdir = sys.argv[1] if len(sys.argv) > 1 else "tests/trig"
    for fn, kept in previous_rows(os.path.join(outdir, "trig_cases.inc")).items():
        have = {tuple(bits(v) for v in args) for args, _, _ in rows[fn] + searched[fn]}
        for key, result, what in kept:
            if key not in have:
                args = tuple(struct.unpack("<d", struct.pack("<Q", k))[0] for k in key)
                rows[fn].append((args, struct.unpack("<d", struct.pack("<Q", result))[0],
                                 what if what.endswith(KEPT) else what + KEPT))
    for fn in rows:
        rows[fn].extend(searched[fn])

    accurate = []
    for fn in ("sin", "cos", "atan2"):
        for args, _, _ in rows[fn]:
            fx = fixed_limbs(fn, args)
            if fx is not None:
                accurate.append((fn, args, fx))

    with open(os.path.join(outdir, "trig_cases.inc"), "w") as out:
        write_cases(out, rows)
    with open(os.path.join(outdir, "trig_exact_cases.inc"), "w") as out:
        write_exact(out, accurate)


KEPT = " (an earlier draw, kept)"


def previous_rows(path):
    """{fn: [(argument bits, result bits, comment)]} of an existing trig_cases.inc."""
    found = {"sin": [], "cos": [], "atan2": []}
    if not os.path.exists(path):
        return found
    fn = None
    names = {"kSinCases": "sin", "kCosCases": "cos", "kAtan2Cases": "atan2"}
    for line in open(path):
        m = re.match(r"const Trig\w+ (\w+)\[\] = \{", line)
        if m:
            fn = names.get(m.group(1))
            continue
        m = re.match(r"\s*\{((?:0x[0-9a-f]{16}u, )+)0x([0-9a-f]{16})u\},  // (.*)$", line)
        if m and fn:
            key = tuple(int(h, 16) for h in re.findall(r"0x([0-9a-f]{16})u", m.group(1)))
            found[fn].append((key, int(m.group(2), 16), m.group(3)))
    return found


def write_cases(out, rows):
    p = lambda *a: print(*a, file=out)
    p("// Generated by bench/trig_hard_cases.py with mpmath; do not edit.")
    p("// Arguments and correctly rounded results as IEEE-754 binary64 bits.")
    p("// clang-format off")
    for fn in ("sin", "cos"):
        p("const TrigCase1 k%sCases[] = {" % fn.capitalize())
        for (x,), r, what in rows[fn]:
            p("    {0x%016xu, 0x%016xu},  // %s" % (bits(x), bits(r), what))
        p("};")
    p("const TrigCase2 kAtan2Cases[] = {")
    for (y, x), r, what in rows["atan2"]:
        p("    {0x%016xu, 0x%016xu, 0x%016xu},  // %s" % (bits(y), bits(x), bits(r), what))
    p("};")
    p("// clang-format on")


def write_exact(out, accurate):
    p = lambda *a: print(*a, file=out)
    p("// Generated by bench/trig_hard_cases.py with mpmath; do not edit.")
    p("// Every case of trig_cases.inc in the accurate path's domain: the function")
    p("// ('s', 'c', 'a'), the arguments' bits (x, or y and x), and the exact |result|")
    p("// times 2^256, truncated, in 32-bit limbs, least significant first.")
    p("// clang-format off")
    p("const TrigExactCase kExactCases[] = {")
    for fn, args, (limbs, negative) in accurate:
        a = args[0]
        b = args[1] if fn == "atan2" else 0.0
        p("    {'%s', 0x%016xu, 0x%016xu, {%s}, %s}," % (
            fn[0], bits(a), bits(b), ", ".join("0x%08xu" % w for w in limbs), "true" if negative else "false"))
    p("};")
    p("// clang-format on")


if __name__ == "__main__":
    main()
