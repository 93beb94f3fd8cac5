#!/usr/bin/env python3
"""The Python package against the C calls, numpy, memcpy and OpenCV loops, side by side in one run.

    PYTHONPATH=build/release/python python3 bench/python_bench.py

Every figure is the best of several repeats; every ratio compares two figures
measured in this run, on the same records.
"""
import math
import subprocess
import sys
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
    """Every contour of the Canny edges of one synthetic image of hundreds of small blobs, as cv2.findContours
    gives them.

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
        cv2.ellipse(img, centre, axes, float(rng.uniform(0, 180)), 0, 360, int(rng.integers(60, 256)), -1)
    # The contours of the edges, as an edge-based pipeline finds them.
    edges = cv2.Canny(cv2.GaussianBlur(img, (3, 3), 0), 50, 150)
    contours, _ = cv2.findContours(edges, cv2.RETR_LIST, cv2.CHAIN_APPROX_NONE)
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


def constructor_rows(rows, big):
    """The constructors that write straight into the set, beside from_records' one block copy of the same set."""
    f = big.features
    records = f.copy()
    points = np.stack([f["x"], f["y"]], axis=1)
    x, y = points[:, 0].copy(), points[:, 1].copy()
    contour = points.round().astype(np.int32)[:, None, :]  # OpenCV's (N, 1, 2) int32
    cases = {
        "from_points, (N, 2) float64": lambda: qmevo.FeatureSet.from_points(points),
        "from_points, OpenCV (N, 1, 2) int32": lambda: qmevo.FeatureSet.from_points(contour),
        "from_arrays, two float64 arrays": lambda: qmevo.FeatureSet.from_arrays(x, y),
        "from_arrays, strided columns of (N, 2)": lambda: qmevo.FeatureSet.from_arrays(points[:, 0], points[:, 1]),
    }
    # Interleaved rounds, the best of each: all pay for the set's fresh pages alike.
    base = math.inf
    times = dict.fromkeys(cases, math.inf)
    for _ in range(9):
        base = min(base, best(lambda: qmevo.FeatureSet.from_records(records), 1, repeat=1))
        for name, fn in cases.items():
            times[name] = min(times[name], best(fn, 1, repeat=1))
    for name, t in times.items():
        rows.append((f"{name}, 1e6 points: time / from_records", t / base, "<= 1.5"))


# Run in a child of its own, so that no memory freed earlier (kept by malloc,
# or by numpy's cache) is reused and hides the peak. Prints input bytes, set
# bytes and the peak rise of the resident size while building, in bytes.
MEMORY_CHILD = r"""
import pickle, sys
import numpy as np
import qmevo

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

case, n = sys.argv[1], 1_000_000
rng = np.random.default_rng(0)
p = rng.normal(500.0, 100.0, (n, 2))
if case == "points_int32":
    p = p.round().astype(np.int32)[:, None, :]
if case in ("pickle_oob", "pickle_inband", "pickle_4"):
    s = qmevo.FeatureSet.from_points(p)
    del p
    reset_peak()
    start = status("VmRSS")
    if case == "pickle_oob":
        buffers = []
        data = pickle.dumps(s, protocol=5, buffer_callback=buffers.append)
        t = pickle.loads(data, buffers=buffers)
    else:
        t = pickle.loads(pickle.dumps(s, protocol=5 if case == "pickle_inband" else 4))
    rise = status("VmHWM") - start
    assert t.features.tobytes() == s.features.tobytes()
    # The set was resident before: the peak counts it once, and what the round trip added.
    print(0, 32 * n, 32 * n + rise)
else:
    inp = p.nbytes
    reset_peak()
    start = status("VmRSS")
    if case == "arrays":
        s = qmevo.FeatureSet.from_arrays(p[:, 0], p[:, 1])
    else:
        s = qmevo.FeatureSet.from_points(p)
    print(inp, 32 * n, status("VmHWM") - start)
"""


def memory_rows(rows):
    for case, label, target in (
        ("points", "from_points, 1e6 (N, 2) float64: peak / (input + set)", "<= 1.05"),
        ("points_int32", "from_points, 1e6 OpenCV (N, 1, 2) int32: peak / (input + set)", "<= 1.05"),
        ("arrays", "from_arrays, 1e6 strided columns: peak / (input + set)", "<= 1.05"),
        ("pickle_oob", "pickle round trip, protocol 5 out of band: peak / set", "<= 2.2"),
        ("pickle_inband", "pickle round trip, protocol 5 in band (pickle bytes held): peak / set", "-"),
        ("pickle_4", "pickle round trip, protocol 4: peak / set", "-"),
    ):
        run = subprocess.run([sys.executable, "-c", MEMORY_CHILD, case], capture_output=True, text=True, timeout=300)
        if run.returncode != 0:
            rows.append((f"{label} (failed: {run.stderr.strip().splitlines()[-1:]})", math.nan, target))
            continue
        inp, size, rise = (int(v) for v in run.stdout.split())
        rows.append((label, (inp + rise) / (inp + size), target))


def convert_rows(rows, big):
    """Python's convert beside the C++ FeatureSet::convert of the same set, both into fresh and reused storage."""
    out = big.convert()
    py_fresh = py_out = cpp_fresh = cpp_reuse = math.inf
    for _ in range(5):
        py_fresh = min(py_fresh, best(big.convert, 1, repeat=1))
        cpp_fresh = min(cpp_fresh, qmevo._qmevo._time_cpp_convert(big, False, 1))
        py_out = min(py_out, best(lambda: big.convert(out=out), 3, repeat=1))
        cpp_reuse = min(cpp_reuse, qmevo._qmevo._time_cpp_convert(big, True, 3))
    rows.append(("convert(out=), 1e6 features: time / C++ convert into a reused chain set", py_out / cpp_reuse,
                 "<= 1.2"))
    rows.append(("convert(), 1e6 features: time / C++ convert into a fresh chain set", py_fresh / cpp_fresh,
                 "<= 1.2"))
    rows.append(("convert(), 1e6 features: time / convert(out=)", py_fresh / py_out, "- (what out= saves)"))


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

    constructor_rows(rows, big)
    memory_rows(rows)
    convert_rows(rows, big)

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
