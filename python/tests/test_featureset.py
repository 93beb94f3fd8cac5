"""The Python package against the C library and against numpy."""
import copy
import gc
import math
import pickle
import threading

import numpy as np
import pytest

import qmevo

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402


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
    theta = 0.0 if (sxy == 0 and sxx == syy) else 0.5 * math.atan2(2 * sxy, sxx - syy)
    u = np.array([math.cos(theta), math.sin(theta)])
    v = np.array([-math.sin(theta), math.cos(theta)])
    p, q = x * u[0] + y * u[1], x * v[0] + y * v[1]
    return theta, p.max() - p.min(), q.max() - q.min()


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
        (lambda: qmevo.FeatureSet.from_arrays([math.nan, 1.0], [0.0, 1.0]).principal_rect(), qmevo.Error),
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
    assert s.bounding_box().width == 5.0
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
        b = s.bounding_box(weighted)
        assert (b.x, b.y) == (x[take].min(), y[take].min())
        assert (b.width, b.height) == (x[take].max() - x[take].min(), y[take].max() - y[take].min())
        ib = s.integer_bounding_box(weighted)
        assert ib.x == math.floor(np.float32(b.x)) and ib.y == math.floor(np.float32(b.y))
        r = s.principal_rect(weighted)
        theta, xl, yl = reference_rect(x[take], y[take])
        assert r.angle == pytest.approx(theta, abs=1e-9)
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
    b = s.bounding_box()
    assert got["boundingBox"]["exact"] == {"x": b.x, "y": b.y, "width": b.width, "height": b.height}
    ib = s.integer_bounding_box()
    assert got["boundingBox"]["integer"] == ib._asdict()
    r = s.principal_rect()
    assert got["principalRect"]["center"] == list(r.center)
    assert (got["principalRect"]["xLength"], got["principalRect"]["yLength"]) == (r.x_length, r.y_length)
    assert got["principalRect"]["angleRad"] == r.angle
    assert got["principalRect"]["corners"] == r.corners.tolist()


@settings(max_examples=60, deadline=None)
@given(
    hnp.arrays(np.float64, st.integers(1, 40), elements=st.floats(-1e6, 1e6, allow_nan=False)),
    st.data(),
)
def test_boxes_equal_numpy_min_max(x, data):
    y = data.draw(hnp.arrays(np.float64, len(x), elements=st.floats(-1e6, 1e6, allow_nan=False)))
    s = qmevo.FeatureSet.from_arrays(x, y)
    b = s.bounding_box()
    assert (b.x, b.y, b.width, b.height) == (x.min(), y.min(), x.max() - x.min(), y.max() - y.min())
    r = s.principal_rect()
    tol = 1e-9 * max(1.0, np.abs(x).max(), np.abs(y).max())
    c, sn = math.cos(r.angle), math.sin(r.angle)
    p = (x - r.center[0]) * c + (y - r.center[1]) * sn
    q = -(x - r.center[0]) * sn + (y - r.center[1]) * c
    assert np.all(np.abs(p) <= r.x_length / 2 + tol) and np.all(np.abs(q) <= r.y_length / 2 + tol)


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


def test_queries_on_separate_sets_run_on_threads():
    sets = [cloud(20000, seed=i) for i in range(4)]
    expected = [(s.bounding_box(), s.principal_rect().angle) for s in sets]
    results = [None] * 4

    def work(i):
        for _ in range(20):
            results[i] = (sets[i].bounding_box(), sets[i].principal_rect().angle)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected
