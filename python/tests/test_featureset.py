"""The Python package against the C library and against numpy."""
import copy
import copyreg
import io
import os
import gc
import math
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import qmevo



def cloud(n, seed=0, weights=True):
    rng = np.random.default_rng(seed)
    x = rng.normal(100.0, 30.0, n)
    y = 0.4 * x + rng.normal(-20.0, 5.0, n)
    w = rng.choice(np.array([1.0, 0.0, -0.0, -2.0, np.nan], dtype=np.float32), n) if weights else None
    return qmevo.FeatureSet.from_arrays(x, y, weight=w)


def reference_rect(x, y):
    """The principal rectangle from numpy: covariance eigenvectors and the projection extremes."""
    mx, my = x.mean(), y.mean()
    dx, dy = x - mx, y - my
    sxx, sxy, syy = (dx * dx).sum(), (dx * dy).sum(), (dy * dy).sum()
    angle = 0.0 if (sxy == 0 and sxx == syy) else 0.5 * math.atan2(2 * sxy, sxx - syy)
    u = np.array([math.cos(angle), math.sin(angle)])
    v = np.array([-math.sin(angle), math.cos(angle)])
    p, q = x * u[0] + y * u[1], x * v[0] + y * v[1]
    return angle, p.max() - p.min(), q.max() - q.min()


def test_dtypes_match_the_records():
    assert qmevo.FEATURE_DTYPE.itemsize == 32
    assert qmevo.FEATURE_DTYPE.names == ("x", "y", "angle", "weight", "magnitude", "flag")
    assert [qmevo.FEATURE_DTYPE[n] for n in ("x", "angle", "flag")] == [np.float64, np.float32, np.int32]
    assert qmevo.CHAIN_DTYPE.itemsize == 12
    assert qmevo.CHAIN_DTYPE.names == ("start", "length", "closed")


def test_from_arrays_defaults_and_from_records_give_the_same_set():
    s = qmevo.FeatureSet.from_arrays([1.0, 2.0], [3.0, 4.0], chains=[[0, 2, 1]])
    f = s.features
    assert f["angle"].tolist() == [0.0, 0.0]
    assert f["weight"].tolist() == [1.0, 1.0]
    assert f["magnitude"].tolist() == [1.0, 1.0]
    assert f["flag"].tolist() == [0, 0]
    assert s.chains.tolist() == [(0, 2, 1)]
    r = qmevo.FeatureSet.from_records(f.copy(), chains=s.chains.copy())
    assert r.features.tobytes() == f.tobytes()
    assert len(r) == 2 and repr(r).startswith("<qmevo.FeatureSet: 2 features, 1 chains")


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: qmevo.FeatureSet.from_arrays(["a"], ["b"]), TypeError),
        (lambda: qmevo.FeatureSet.from_arrays([1.0, 2.0], [1.0]), ValueError),
        (lambda: qmevo.FeatureSet.from_arrays(np.zeros((2, 2)), np.zeros((2, 2))), ValueError),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], flag=[0.5]), TypeError),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], angle=[1j]), TypeError),
        (lambda: qmevo.FeatureSet.from_records(np.zeros(3)), TypeError),
        (lambda: qmevo.FeatureSet.from_records(np.zeros((2, 2), qmevo.FEATURE_DTYPE)), ValueError),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], chains=[1.0, 2.0]), TypeError),
        (lambda: qmevo.FeatureSet(-1, 0), qmevo.OutOfRangeError),
        (lambda: qmevo.FeatureSet("3"), TypeError),
        (lambda: qmevo.FeatureSet().principal_rect(), qmevo.NoFeaturesError),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], weight=[0.0]).principal_rect(weighted=True),
         qmevo.NoFeaturesError),
        (lambda: setattr(qmevo.FeatureSet(), "transform", "not a transform"), TypeError),
        (lambda: qmevo.Transform(scale=0.0), ValueError),
        (lambda: qmevo.Transform(rotation=math.inf), ValueError),
        (lambda: qmevo.FeatureSet.from_arrays([math.nan, 1.0], [0.0, 1.0], allow_nonfinite=True).principal_rect(),
         qmevo.Error),
    ],
)
def test_bad_input_raises_what_it_says(call, error):
    with pytest.raises(error) as info:
        call()
    if isinstance(info.value, qmevo.Error):
        assert isinstance(info.value.status, int) and info.value.status < 0
        assert str(info.value)


def test_status_errors_carry_the_status():
    with pytest.raises(qmevo.NoFeaturesError) as info:
        qmevo.FeatureSet().principal_rect()
    assert info.value.status & 0xFFFFFFFF == 0x80000582
    assert str(info.value) == "no features take part"
    with pytest.raises(qmevo.OutOfRangeError) as info:
        qmevo.FeatureSet().resize(-1)
    assert info.value.status & 0xFFFFFFFF == 0x80000461
    assert issubclass(qmevo.NoFeaturesError, qmevo.Error) and issubclass(qmevo.OutOfRangeError, qmevo.Error)


def test_views_are_zero_copy_and_keep_the_set_alive():
    s = qmevo.FeatureSet.from_arrays([0.0, 1.0, 2.0, 3.0], [0.0, 0.0, 0.0, 0.0])
    f = s.features
    f["x"][3] = 5.0
    assert s.bounding_box_exact().width == 5.0
    assert s.features.__array_interface__["data"][0] == f.__array_interface__["data"][0]
    del s
    gc.collect()
    assert f["x"].tolist() == [0.0, 1.0, 2.0, 5.0]  # the view holds the set


def test_resizing_is_refused_while_a_view_exists():
    s = qmevo.FeatureSet(3, 2)
    for view in (s.features, s.chains, s.features["x"]):
        for call in (lambda: s.alloc(5, 5), lambda: s.resize(9), s.clear):
            with pytest.raises(BufferError):
                call()
        del view
    gc.collect()
    s.alloc(5, 1)
    assert len(s) == 5 and len(s.chains) == 1
    s.clear()
    assert len(s) == 0 and s.transform is None


def test_results_equal_numpy_on_the_same_records():
    """Boxes exactly as numpy's min and max; the rectangle as numpy's moments and eigenvectors."""
    s = cloud(1000, seed=3)
    for weighted in (False, True):
        x, y, w = s.features["x"], s.features["y"], s.features["weight"]
        take = np.ones(len(x), bool) if not weighted else ~(w <= 0)
        b = s.bounding_box_exact(weighted)
        assert (b.x, b.y) == (x[take].min(), y[take].min())
        assert (b.width, b.height) == (x[take].max() - x[take].min(), y[take].max() - y[take].min())
        ib = s.bounding_box(weighted)
        assert ib.x == math.floor(np.float32(b.x)) and ib.y == math.floor(np.float32(b.y))
        r = s.principal_rect(weighted)
        angle, xl, yl = reference_rect(x[take], y[take])
        assert r.angle == pytest.approx(angle, abs=1e-9)
        assert r.x_length == pytest.approx(xl, rel=1e-9)
        assert r.y_length == pytest.approx(yl, rel=1e-9)
        assert r.corners.shape == (4, 2) and r.corners.dtype == np.float64
        # numpy's eigenvector of the largest eigenvalue is the first side, up to sign.
        vals, vecs = np.linalg.eigh(np.cov(x[take], y[take]))
        assert abs(abs(np.dot(vecs[:, 1], [math.cos(r.angle), math.sin(r.angle)])) - 1.0) < 1e-9


def test_the_c_tool_agrees_bit_for_bit(tmp_path):
    """The same records through the command-line tool's JSON, built from the same library."""
    import json
    import os
    import subprocess

    tool = os.path.join(os.path.dirname(os.path.dirname(qmevo.__file__)), "..", "tool", "qmevo-features")
    if not os.path.exists(tool):
        pytest.skip("the tool is not built")
    s = cloud(200, seed=5, weights=False)
    path = tmp_path / "f.csv"
    with open(path, "w") as out:
        out.write("x,y,angle,weight,magnitude,flag\n")
        for r in s.features:
            out.write(f"{float(r['x'])!r},{float(r['y'])!r},0,1,1,0\n")
    got = json.loads(subprocess.run([tool, "--json", str(path)], check=True, capture_output=True).stdout)
    b = s.bounding_box_exact()
    assert got["boundingBox"]["exact"] == {"x": b.x, "y": b.y, "width": b.width, "height": b.height}
    ib = s.bounding_box()
    assert got["boundingBox"]["integer"] == ib._asdict()
    r = s.principal_rect()
    assert got["principalRect"]["center"] == list(r.center)
    assert (got["principalRect"]["xLength"], got["principalRect"]["yLength"]) == (r.x_length, r.y_length)
    assert got["principalRect"]["angleRad"] == r.angle
    assert got["principalRect"]["corners"] == r.corners.tolist()


def test_convert_maps_through_the_transform_and_copies_the_chains():
    s = qmevo.FeatureSet.from_arrays(
        [1.0, 2.0], [3.0, 4.0], angle=[0.5, 0.0], magnitude=[2.0, 0.0], flag=[0, 7], chains=[[0, 2, 5]]
    )
    s.transform = qmevo.Transform(scale=2.0, rotation=0.0, translation=(10.0, -5.0))
    out = s.convert()
    assert len(out) == 2
    assert out.records["x"].tolist() == [12.0, 14.0]
    assert out.records["y"].tolist() == [1.0, 3.0]
    assert out.records["flags"].tolist() == [2, 1]
    assert out.records["angle"][0] == pytest.approx(0.5)
    assert (out.chain_start.tolist(), out.chain_length.tolist(), out.chain_closed.tolist()) == ([0], [2], [5])
    with pytest.raises(ValueError):
        out.records["x"][0] = 1.0  # read-only
    del s
    gc.collect()
    assert out.records["x"][1] == 14.0  # the result outlives the set


def test_copies_and_pickles_carry_features_chains_and_transform():
    s = qmevo.FeatureSet.from_arrays([1.0, 2.0, 3.0], [0.0, 1.0, 0.0], chains=[[0, 3, 1]])
    s.transform = qmevo.Transform(0.5, 1.0, (2.0, 3.0))
    s.rect = (1, 2, 3, 4)
    for other in (copy.copy(s), copy.deepcopy(s), pickle.loads(pickle.dumps(s))):
        assert other.features.tobytes() == s.features.tobytes()
        assert other.chains.tobytes() == s.chains.tobytes()
        assert other.transform == s.transform and other.rect == (1, 2, 3, 4)
        assert other.convert().records.tobytes() == s.convert().records.tobytes()
        other.features["x"][0] = -1.0
        assert s.features["x"][0] == 1.0  # deep


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol_round_trips(protocol):
    s = qmevo.FeatureSet.from_arrays([1.0, 2.0], [3.0, 4.0], chains=[[0, 2, 0]])
    s.transform = qmevo.Transform(2.0)
    other = pickle.loads(pickle.dumps(s, protocol))
    assert type(other) is qmevo.FeatureSet
    assert other.features.tobytes() == s.features.tobytes() and other.chains.tobytes() == s.chains.tobytes()
    assert other.transform == s.transform


def test_a_set_only_allocated_by_new_is_refused_not_read():
    # Freed sets first, so that fresh memory would hold old records.
    keep = [qmevo.FeatureSet.from_arrays(np.arange(50.0) * 1e6, np.arange(50.0)) for _ in range(100)]
    del keep
    s = qmevo.FeatureSet.__new__(qmevo.FeatureSet)
    for use in (repr, len, qmevo.FeatureSet.bounding_box, lambda s: s.features, copy.copy, pickle.dumps):
        with pytest.raises(TypeError, match="__init__"):
            use(s)


def test_read_refuses_a_null_byte_and_an_empty_path_as_open_does():
    with pytest.raises(ValueError, match="null byte"):
        qmevo.read("a\0b")
    with pytest.raises(FileNotFoundError):
        qmevo.read("")


def test_queries_on_separate_sets_run_on_threads():
    sets = [cloud(20000, seed=i) for i in range(4)]
    expected = [(s.bounding_box_exact(), s.principal_rect().angle) for s in sets]
    results = [None] * 4

    def work(i):
        for _ in range(20):
            results[i] = (sets[i].bounding_box_exact(), sets[i].principal_rect().angle)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


@pytest.mark.parametrize(
    "grow, kept, box",
    [
        (lambda s: s.resize(2000), 10, (0, 0, 10, 10)),
        (lambda s: s.alloc(2000, 40), 10, (0, 0, 10, 10)),
        (lambda s: (s.alloc(2, 1), s.alloc(2000, 40)), 2, (0, 0, 2, 2)),  # shrunk, then grown past what it held
    ],
    ids=["resize", "alloc", "shrink then alloc"],
)
def test_growth_adds_zero_records(grow, kept, box):
    # Fill the heap with non-zero bytes first, so that a block that is not zeroed shows them.
    junk = [qmevo.FeatureSet.from_arrays(np.full(4000, 7.5), np.full(4000, -3.25)) for _ in range(8)]
    del junk
    s = qmevo.FeatureSet.from_arrays(np.arange(10.0) + 1, np.arange(10.0) + 1, chains=[[1, 2, 1]])
    head = s.features[:kept].copy()
    grow(s)
    f, c = s.features, s.chains
    assert len(f) == 2000 and f[:kept].tobytes() == head.tobytes()
    assert not f[kept:].tobytes().strip(b"\0")
    assert c[0].tolist() == (1, 2, 1) and not c[1:].tobytes().strip(b"\0")
    del f, c
    assert s.bounding_box() == box  # the zeros take part, nothing else


def test_fresh_sets_start_as_zeros_with_the_null_rectangle():
    for _ in range(20):
        # Small blocks full of 0x55 bytes, freed just before: the likeliest memory for the next records.
        junk = [qmevo.FeatureSet(n, m) for n in range(1, 4) for m in range(3, 7)]
        for s in junk:
            f, c = s.features, s.chains
            f.view(np.uint8)[...] = 0x55
            c.view(np.uint8)[...] = 0x55
            del f, c
        del junk, s
        for s in (qmevo.FeatureSet(5, 3), qmevo.FeatureSet.from_records(np.zeros(2, qmevo.FEATURE_DTYPE))):
            assert s.rect == (0, 0, 0, 0)
            assert not s.features.tobytes().strip(b"\0") and not s.chains.tobytes().strip(b"\0")


def test_points_and_contours_as_vision_code_gives_them():
    contour = np.array([[[0, 0]], [[4, 0]], [[4, 3]]], np.int32)  # cv2.findContours: (N, 1, 2) int32
    second = np.array([[10.5, 10.0], [12.0, 12.5]])
    for s in (qmevo.FeatureSet.from_points(contour), qmevo.FeatureSet.from_points(contour.reshape(-1, 2))):
        assert s.features[["x", "y"]].tolist() == [(0.0, 0.0), (4.0, 0.0), (4.0, 3.0)]
        assert len(s.chains) == 0
    s = qmevo.FeatureSet.from_contours((contour, second), weight=0.5, flag=3, closed=[True, False])
    assert s.chains.tolist() == [(0, 3, 1), (3, 2, 0)]
    f = s.features
    assert f["x"].tolist() == [0.0, 4.0, 4.0, 10.5, 12.0]
    assert f["weight"].tolist() == [0.5] * 5 and f["flag"].tolist() == [3] * 5
    assert f["angle"].tolist() == [0.0] * 5 and f["magnitude"].tolist() == [1.0] * 5
    assert s.bounding_box() == qmevo.IntBox(0, 0, 12, 13)
    empty = qmevo.FeatureSet.from_contours([])
    assert (len(empty), len(empty.chains)) == (0, 0)
    a = qmevo.FeatureSet.from_arrays([1.0, 2.0], [3.0, 4.0], angle=0.25, magnitude=np.float32(2), chains=[])
    assert a.features["angle"].tolist() == [0.25, 0.25] and a.features["magnitude"].tolist() == [2.0, 2.0]
    assert len(a.chains) == 0


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], flag=np.array([2**32])), OverflowError, "flag"),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], flag=-(2**31) - 1), OverflowError, "flag"),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], chains=np.array([[3_000_000_000, 1, 1]], np.uint32)),
         OverflowError, "chains start"),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], chains=[[0, 1, 1], [2**32, 2, 1]]), OverflowError,
         "chains start: 4294967296 (chain 1)"),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], chains=[[0, 2**40, 1]]), OverflowError, "chains length"),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], chains=[[0, 1, 2**70]]), OverflowError, "chains"),
        (lambda: qmevo.FeatureSet.from_arrays([1.0], [1.0], weight=[1e300]), OverflowError, "weight"),
        (lambda: qmevo.FeatureSet.from_arrays([1.0, 2.0], [1.0, 2.0], angle=[0.0, 0.0, 0.0]), ValueError, "angle"),
        (lambda: qmevo.FeatureSet.from_contours([np.zeros((2, 2))], closed=2**33), OverflowError, "closed"),
        (lambda: qmevo.FeatureSet.from_points(np.zeros((3, 3))), ValueError, "points"),
        (lambda: qmevo.FeatureSet(2**31), OverflowError, "32-bit count limit"),
        (lambda: qmevo.FeatureSet(0, 2**40), OverflowError, "n_chains"),
        (lambda: qmevo.FeatureSet().resize(2**31), OverflowError, "32-bit count limit"),
        (lambda: setattr(qmevo.FeatureSet(), "rect", (0, 0, 2**31, 0)), OverflowError,
         "rect.width: 2147483648 does not fit a signed 32-bit integer"),
    ],
)
def test_values_that_do_not_fit_are_refused_by_name(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)


def test_a_non_finite_position_is_named_and_keeps_the_status():
    s = qmevo.FeatureSet.from_arrays(
        [0.0, 1.0, 2.0, math.inf], [0.0, 1.0, np.nan, 0.0], weight=[1, 1, 0, 1], allow_nonfinite=True
    )
    with pytest.raises(qmevo.Error) as info:
        s.principal_rect(weighted=True)
    assert info.value.status & 0xFFFFFFFF == 0x80000102  # qsys_errBadArgument, as the library gave it
    assert str(info.value).startswith("bad argument: a selected position is not finite (feature 3 at x=inf")
    with pytest.raises(qmevo.Error, match="feature 2 at x=2.0, y=nan"):
        s.principal_rect()


@pytest.mark.parametrize(
    "state, error, words",
    [
        ("junk", TypeError, "expected a tuple"),
        ((b"", b""), ValueError, "got 2 items"),
        ((b"\0" * 33, b"", (0, 0, 0, 0), None), ValueError, "features holds 33 bytes"),
        ((b"", "x", (0, 0, 0, 0), None), TypeError, "chains must be bytes"),
        ((b"", b"", (0, 0, 0), None), ValueError, "rect: expected 4 values"),
        ((b"", b"", (0, 0, 0, 2**32), None), OverflowError, "rect.height"),
        ((b"", b"", (0, 0, 0, 0), "scale 2"), TypeError, "transform must be a qmevo.Transform"),
    ],
)
def test_a_tampered_pickle_says_which_field_is_wrong(state, error, words):
    class Tampering(pickle.Pickler):
        def reducer_override(self, obj):
            if isinstance(obj, qmevo.FeatureSet):
                return (copyreg.__newobj__, (qmevo.FeatureSet,), state)
            return NotImplemented

    out = io.BytesIO()
    Tampering(out, protocol=2).dump(qmevo.FeatureSet(1))
    with pytest.raises(error) as info:
        pickle.loads(out.getvalue())
    assert words in str(info.value)


def test_pickling_without_memory_raises_memory_error():
    # A child with an address-space limit just above what it holds. Only the
    # soft limit is lowered: a process may not raise a hard limit that its
    # shell or container set, so the hard one stays as it was.
    script = """
import pickle, resource, numpy as np, qmevo
s = qmevo.FeatureSet(4_000_000)
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = size + 64 * 2**20
if hard != resource.RLIM_INFINITY:
    limit = min(limit, hard)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
try:
    pickle.dumps(s)
except MemoryError:
    print("MemoryError")
except Exception as e:
    print(type(e).__name__, e)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.stdout.strip() == "MemoryError", run.stdout + run.stderr


def test_the_integer_box_is_of_ints_and_slices_an_image():
    s = qmevo.FeatureSet.from_points([[1.5, 2.25], [4.0, 6.5]])
    b = s.bounding_box()
    assert type(b) is qmevo.IntBox and all(type(v) is int for v in b)
    assert b == (1, 2, 3, 5)
    img = np.arange(100).reshape(10, 10)
    assert img[b.y:b.y + b.height, b.x:b.x + b.width].shape == (5, 3)
    e = s.bounding_box_exact()
    assert type(e) is qmevo.Box and e == (1.5, 2.25, 2.5, 4.25)


def test_help_shows_the_real_signatures_and_docstrings():
    import inspect
    import pydoc

    F = qmevo.FeatureSet
    expected = [
        (F.from_arrays, "(x, y, angle=0.0, weight=1.0, magnitude=1.0, flag=0, chains=None, *, allow_nonfinite=False)"),
        (F.from_points, "(points, angle=0.0, weight=1.0, magnitude=1.0, flag=0, chains=None, *, allow_nonfinite=False)"),
        (F.from_contours, "(contours, closed=True, angle=0.0, weight=1.0, magnitude=1.0, flag=0, *, allow_nonfinite=False)"),
        (F.from_records, "(records, chains=None, *, allow_nonfinite=False)"),
        (F.bounding_box, "(self, /, weighted=False)"),
        (F.bounding_box_exact, "(self, /, weighted=False)"),
        (F.principal_rect, "(self, /, weighted=False)"),
        (F.pixel_box, "(self, /, weighted=False)"),
        (F.alloc, "(self, /, n_features, n_chains)"),
        (F.resize, "(self, /, n_features)"),
        (F.convert, "(self, /, out=None)"),
    ]
    for method, signature in expected:
        assert str(inspect.signature(method)) == signature, method
        assert len(inspect.getdoc(method)) > 40
    # Each query states the weighted selection as the library makes it: a weight of 0 does not take part.
    for method in (F.bounding_box, F.bounding_box_exact, F.pixel_box):
        assert "only features whose weight is not <= 0 take part" in " ".join(inspect.getdoc(method).split())
    text = pydoc.render_doc(qmevo.FeatureSet, renderer=pydoc.plaintext)
    assert "_from_arrays" not in text and "-> object" not in text and "self: qmevo" not in text


def test_the_version_is_the_projects():
    import re

    source = os.environ.get("QMEVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        version = re.search(r"project\(\s*qmevo_synth\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    assert qmevo.__version__ == version


def test_from_records_takes_strided_records_and_copies_them():
    r = np.zeros(7, qmevo.FEATURE_DTYPE)
    r["x"], r["y"], r["flag"] = np.arange(7.0), -np.arange(7.0), np.arange(7)
    c = np.array([(0, 3, 1), (3, 1, 0)], qmevo.CHAIN_DTYPE)
    for records in (r, r[::2], r[::-1]):
        s = qmevo.FeatureSet.from_records(records, chains=c)
        assert s.features.tobytes() == np.ascontiguousarray(records).tobytes()
        assert s.chains.tobytes() == c.tobytes()
    s = qmevo.FeatureSet.from_records(r)
    r["x"][0] = 99.0
    assert s.features["x"][0] == 0.0  # a copy


def test_the_package_docstring_example_runs():
    import doctest

    assert doctest.testmod(qmevo).attempted > 0 and doctest.testmod(qmevo).failed == 0


def test_the_benchmarks_timing_helpers_make_every_call_they_time():
    # A failing call raises, so a single repetition is one call made; no repetition divides by one.
    m, empty = qmevo._qmevo, qmevo.FeatureSet()
    with pytest.raises(qmevo.NoFeaturesError):
        m._time_c_calls(empty, "principal_rect", 1)
    for seconds in (m._time_c_calls(empty, "bounding_box", 0), m._time_cpp_convert(empty, False, 0),
                    m._time_cpp_convert(qmevo.FeatureSet(3), True, 0)):
        assert math.isfinite(seconds) and seconds >= 0


@pytest.mark.parametrize(
    "value, error, result",
    [
        ((1, -2, 3, 4), None, (1, -2, 3, 4)),
        ([np.int64(-(2**31)), np.uint8(7), 2**31 - 1, True], None, (-(2**31), 7, 2**31 - 1, 1)),
        ("1234", TypeError, "rect: expected a tuple (x, y, width, height), not str"),
        ((1, 2, 3), ValueError, "rect: expected 4 values (x, y, width, height), got 3"),
        ((1, 2.0, 3, 4), TypeError, "rect.y: expected an integer, not float"),
        ((0, 0, 0, -(2**31) - 1), OverflowError, "rect.height: -2147483649 does not fit a signed 32-bit integer"),
    ],
)
def test_the_rect_takes_four_32_bit_integers_and_names_the_one_that_does_not_fit(value, error, result):
    s = qmevo.FeatureSet(1)
    s.rect = (9, 8, 7, 6)
    if error is not None:
        with pytest.raises(error) as info:
            s.rect = value
        assert str(info.value) == result and s.rect == (9, 8, 7, 6)
        return
    s.rect = value
    assert s.rect == result and all(type(v) is int for v in s.rect)
    for protocol in (2, 5):  # the set's state, and its blocks as buffers
        assert pickle.loads(pickle.dumps(s, protocol)).rect == result
    assert copy.copy(s).rect == result
