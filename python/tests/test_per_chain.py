"""Per-chain queries in one call: each row is what one set of that chain's features alone answers, bit for bit."""
import math

import numpy as np
import pytest

import qmevo


def status_of(cls, make):
    with pytest.raises(cls) as info:
        make()
    return info.value.status


NO_FEATURES = status_of(qmevo.NoFeaturesError, lambda: qmevo.FeatureSet().principal_rect())
OUT_OF_RANGE = status_of(qmevo.OutOfRangeError, lambda: qmevo.FeatureSet(-1))


def bits(values):
    return np.asarray(values, np.float64).tobytes()


def one_set(s, c):
    """The chain's features as a set of their own: what the per-chain rows must equal."""
    part = s.features[c["start"] : c["start"] + c["length"]].copy()
    return qmevo.FeatureSet.from_records(part, allow_nonfinite=True)


def fixture():
    rng = np.random.default_rng(7)
    n = 41
    x = rng.normal(50.0, 20.0, n)
    y = 0.3 * x + rng.normal(0.0, 3.0, n)
    w = rng.choice(np.array([1.0, 0.0, -0.0, -1.0, np.nan], np.float32), n)
    w[30:33] = 0.0  # a chain whose weighted query has nothing taking part
    x[37] = np.nan  # a position that is not finite: the principal rectangles of its chains fail
    chains = [
        (0, n - 1, 1),  # all but the last, the NaN among them
        (1, 7, 0),  # odd start: the view begins off the block's alignment
        (3, 1, 0),  # one feature
        (9, 0, 1),  # empty
        (5, 20, 0),  # overlaps the others
        (30, 3, 1),  # weights all zero
        (35, 4, 0),  # holds the NaN
        (n, 0, 0),  # empty, at the end of the block
    ]
    return qmevo.FeatureSet.from_arrays(x, y, weight=w, chains=chains, allow_nonfinite=True)


@pytest.mark.parametrize("weighted", [False, True])
def test_every_row_is_the_query_on_a_set_of_the_chain_alone(weighted):
    s = fixture()
    boxes, exact, rects = s.boxes(weighted), s.boxes_exact(weighted), s.principal_rects(weighted)
    assert boxes.dtype == qmevo.CHAIN_BOX_DTYPE and exact.dtype == qmevo.CHAIN_BOX_EXACT_DTYPE
    assert rects.dtype == qmevo.CHAIN_RECT_DTYPE
    assert len(boxes) == len(exact) == len(rects) == len(s.chains)
    taking_part = 0
    for j, c in enumerate(s.chains):
        part = one_set(s, c)
        any_part = part.features.size and (not weighted or not (part.features["weight"] <= 0).all())
        b, e, r = boxes[j], exact[j], rects[j]
        if not any_part:
            for row in (b, e, r):
                assert not row["taken"] and row["status"] == NO_FEATURES
            assert tuple(b)[2:] == (0, 0, 0, 0) and bits(tuple(e)[2:]) == bits([0] * 4)
            with pytest.raises(qmevo.NoFeaturesError):
                part.principal_rect(weighted)
            continue
        taking_part += 1
        assert b["taken"] and e["taken"]
        assert tuple(b)[2:] == tuple(part.bounding_box(weighted))
        assert bits(tuple(e)[2:]) == bits(tuple(part.bounding_box_exact(weighted)))
        try:
            want = part.principal_rect(weighted)
        except qmevo.Error as err:
            assert not r["taken"] and r["status"] == err.status
            assert bits(r["corners"]) == bits(np.zeros((4, 2)))
            continue
        assert r["taken"] and r["status"] >= 0
        got = (*r["center"], r["x_length"], r["y_length"], r["angle"])
        assert bits(got) == bits((*want.center, want.x_length, want.y_length, want.angle))
        assert bits(r["corners"]) == bits(want.corners)
    assert taking_part >= 4


def test_a_chain_outside_the_features_is_reported_not_read():
    # The chains view is writable, so a chain may point past the features after the set was built.
    s = qmevo.FeatureSet.from_arrays([0.0, 1.0, 2.0], [0.0, 1.0, 4.0], chains=[[0, 3, 1], [0, 1, 0], [0, 1, 0]])
    chains = s.chains
    chains[1] = (2, 5, 0)
    chains[2] = (-1, 1, 0)
    del chains
    for rows in (s.boxes(), s.boxes_exact(), s.principal_rects()):
        assert rows["taken"].tolist() == [True, False, False]
        assert rows["status"].tolist()[1:] == [OUT_OF_RANGE, OUT_OF_RANGE]
    assert tuple(s.boxes()[0])[2:] == tuple(s.bounding_box())


def test_no_chains_give_empty_arrays():
    s = qmevo.FeatureSet.from_arrays([0.0, 1.0], [0.0, 1.0])
    for rows, dtype in ((s.boxes(), qmevo.CHAIN_BOX_DTYPE), (s.principal_rects(True), qmevo.CHAIN_RECT_DTYPE)):
        assert rows.shape == (0,) and rows.dtype == dtype


def test_contours_per_chain_match_one_set_per_contour():
    contours = [np.array([[[0, 0]], [[4, 0]], [[4, 3]]], np.int32), np.array([[[7, 9]]], np.int32),
                np.array([[[2, 2]], [[2, 8]]], np.int32)]
    s = qmevo.FeatureSet.from_contours(contours)
    assert s.boxes()[["x", "y", "width", "height"]].tolist() == [(0, 0, 4, 3), (7, 9, 1, 1), (2, 2, 1, 6)]
    angles = s.principal_rects()["angle"]
    assert bits(angles) == bits([qmevo.FeatureSet.from_points(c).principal_rect().angle for c in contours])
    assert angles[2] == math.pi / 2
