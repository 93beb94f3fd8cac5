"""Properties over generated clouds; the only tests that need hypothesis."""
import math

import numpy as np
import pytest

import qmevo

pytest.importorskip("hypothesis")
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402


@settings(max_examples=60, deadline=None)
@given(
    hnp.arrays(np.float64, st.integers(1, 40), elements=st.floats(-1e6, 1e6, allow_nan=False)),
    st.data(),
)
def test_boxes_equal_numpy_min_max(x, data):
    y = data.draw(hnp.arrays(np.float64, len(x), elements=st.floats(-1e6, 1e6, allow_nan=False)))
    s = qmevo.FeatureSet.from_arrays(x, y)
    b = s.bounding_box_exact()
    assert (b.x, b.y, b.width, b.height) == (x.min(), y.min(), x.max() - x.min(), y.max() - y.min())
    ib = s.bounding_box()
    lo = (math.floor(np.float32(x.min())), math.floor(np.float32(y.min())))
    hi = (math.ceil(np.float32(x.max())), math.ceil(np.float32(y.max())))
    assert (ib.x, ib.y) == lo
    assert (ib.width, ib.height) == (max(hi[0] - lo[0], 1), max(hi[1] - lo[1], 1))
    r = s.principal_rect()
    tol = 1e-9 * max(1.0, np.abs(x).max(), np.abs(y).max())
    c, sn = math.cos(r.angle), math.sin(r.angle)
    p = (x - r.center[0]) * c + (y - r.center[1]) * sn
    q = -(x - r.center[0]) * sn + (y - r.center[1]) * c
    assert np.all(np.abs(p) <= r.x_length / 2 + tol) and np.all(np.abs(q) <= r.y_length / 2 + tol)
