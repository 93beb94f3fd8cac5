#!/usr/bin/env python3
"""The Python package against the C calls, numpy and memcpy, side by side in one run.

    PYTHONPATH=build/release/python python3 bench/python_bench.py

Every figure is the best of several repeats; every ratio compares two figures
measured in this run, on the same records.
"""
import math
import threading
import time

import numpy as np

import qmevo


def best(fn, reps, repeat=7):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        times.append((time.perf_counter() - t0) / reps)
    return min(times)


def cloud(n, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(500.0, 100.0, n)
    return qmevo.FeatureSet.from_arrays(x, 0.3 * x + rng.normal(0.0, 20.0, n))


def numpy_box(f):
    x, y = f["x"], f["y"]
    return x.min(), y.min(), x.max(), y.max()


def numpy_rect(f):
    x, y = f["x"], f["y"]
    mx, my = x.mean(), y.mean()
    vals, vecs = np.linalg.eigh(np.cov(x - mx, y - my))
    u, v = vecs[:, 1], vecs[:, 0]
    p, q = x * u[0] + y * u[1], x * v[0] + y * v[1]
    return p.min(), p.max(), q.min(), q.max()


def main():
    rows = []
    small = cloud(16)
    c_small = min(qmevo._qmevo._time_c_calls(small, "bounding_box", 200000) for _ in range(5))
    py_small = best(small.bounding_box, 200000)
    rows.append(("bounding_box, 16 features: Python - C, us", (py_small - c_small) * 1e6, "<= 1.5"))

    big = cloud(1_000_000)
    f = big.features
    for name, method, numpy_fn, target in (
        ("bounding_box", big.bounding_box, numpy_box, 2.0),
        ("principal_rect", big.principal_rect, numpy_rect, 5.0),
    ):
        # Interleaved rounds, so both see the same machine state; the best of each.
        c, py = math.inf, math.inf
        for _ in range(9):
            c = min(c, qmevo._qmevo._time_c_calls(big, name, 20))
            py = min(py, best(method, 20, repeat=1))
        npy = best(lambda: numpy_fn(f), 5, repeat=5)
        rows.append((f"{name}, 1e6 features: Python / C", py / c, "<= 1.05"))
        rows.append((f"{name}, 1e6 features: numpy / Python", npy / py, f">= {target}"))
    del f

    # from_records on records whose dtype is the record layout: one block copy
    # into the library's storage, beside numpy copying the same bytes into a
    # fresh array. Both pay for fresh pages; interleaved, the best of each.
    records = big.features.copy()
    raw = records.view(np.uint8)
    build, copy = math.inf, math.inf
    for _ in range(15):
        build = min(build, best(lambda: qmevo.FeatureSet.from_records(records), 1, repeat=1))
        copy = min(copy, best(raw.copy, 1, repeat=1))
    rows.append(("from_records, 1e6 records: time / numpy byte copy (memcpy)", build / copy, "<= 1.5"))
    del records, raw

    # Out of cache the passes share the memory bus; in cache they share nothing.
    for n, work in ((1_000_000, 10), (100_000, 100)):
        sets = [cloud(n, seed=i) for i in range(4)]

        def run(s, work=work):
            for _ in range(work):
                s.principal_rect()

        t0 = time.perf_counter()
        for s in sets:
            run(s)
        serial = time.perf_counter() - t0
        threads = [threading.Thread(target=run, args=(s,)) for s in sets]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        parallel = time.perf_counter() - t0
        rows.append((f"4 threads on 4 sets of {n:.0e}: throughput / 1 thread", serial / parallel, ">= 3 (4 cores)"))

    width = max(len(r[0]) for r in rows)
    print(f"{'measure':<{width}}  {'value':>8}  target")
    for name, value, target in rows:
        print(f"{name:<{width}}  {value:8.3f}  {target}")


if __name__ == "__main__":
    main()
