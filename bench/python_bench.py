#!/usr/bin/env python3
"""The Python package against the C calls, numpy, memcpy and OpenCV loops, side by side in one run.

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


def image_contours(seed=0):
    """Every contour of one synthetic image: hundreds of small blobs, as cv2.findContours gives them.

    Without cv2, small closed polygons of the same sizes, in the same (N, 1, 2) int32 form.
    """
    rng = np.random.default_rng(seed)
    try:
        import cv2
    except ImportError:
        out = []
        for _ in range(600):
            k = int(rng.integers(8, 60))
            t = np.sort(rng.uniform(0, 2 * np.pi, k))
            r = rng.uniform(3, 12) * rng.uniform(0.6, 1.0, k)
            cx, cy = rng.uniform(20, 1980, 2)
            out.append(np.stack([cx + r * np.cos(t), cy + r * np.sin(t)], 1).round().astype(np.int32)[:, None, :])
        return out, None
    img = np.zeros((2000, 2000), np.uint8)
    for _ in range(700):
        centre = tuple(int(v) for v in rng.integers(15, 1985, 2))
        axes = tuple(int(v) for v in rng.integers(2, 12, 2))
        cv2.ellipse(img, centre, axes, float(rng.uniform(0, 180)), 0, 360, 255, -1)
    contours, _ = cv2.findContours(img, cv2.RETR_LIST, cv2.CHAIN_APPROX_NONE)
    return list(contours), cv2


def contour_rows(rows):
    contours, cv2 = image_contours()
    n = len(contours)
    points = sum(len(c) for c in contours)
    label = f"{n} contours of one image ({points} points)"

    def ours_boxes():
        return qmevo.FeatureSet.from_contours(contours).boxes()

    def ours_rects():
        return qmevo.FeatureSet.from_contours(contours).principal_rects()

    def one_set_each():
        return [qmevo.FeatureSet.from_points(c).bounding_box() for c in contours]

    ours_b = best(ours_boxes, 5)
    ours_r = best(ours_rects, 5)
    rows.append((f"{label}: loop of one set per contour / from_contours + boxes()", best(one_set_each, 2) / ours_b,
                 "> 1"))
    if cv2 is None:
        rows.append((f"{label}: cv2 not installed, no cv2 loops", math.nan, "-"))
        return
    loop_b = best(lambda: [cv2.boundingRect(c) for c in contours], 5)
    loop_r = best(lambda: [cv2.minAreaRect(c) for c in contours], 5)
    rows.append((f"{label}: cv2.boundingRect loop / from_contours + boxes()", loop_b / ours_b, "ratio, > 1 is ours faster"))
    rows.append((f"{label}: cv2.minAreaRect loop / from_contours + principal_rects()", loop_r / ours_r,
                 "ratio, > 1 is ours faster"))
    s = qmevo.FeatureSet.from_contours(contours)
    rows.append((f"{label}: cv2.boundingRect loop / boxes() on a built set", loop_b / best(s.boxes, 20), "ratio"))
    rows.append((f"{label}: cv2.minAreaRect loop / principal_rects() on a built set",
                 loop_r / best(s.principal_rects, 20), "ratio"))
    rows.append((f"{label}: from_contours + boxes(), ms", ours_b * 1e3, "-"))
    rows.append((f"{label}: cv2.boundingRect loop, ms", loop_b * 1e3, "-"))
    rows.append((f"{label}: from_contours + principal_rects(), ms", ours_r * 1e3, "-"))
    rows.append((f"{label}: cv2.minAreaRect loop, ms", loop_r * 1e3, "-"))


def main():
    rows = []
    contour_rows(rows)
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
