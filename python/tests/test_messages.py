"""Messages that say what went wrong in Python's own terms."""
import numpy as np
import pytest

import qmevo

F = qmevo.FeatureSet


@pytest.mark.parametrize(
    "points, overflows",
    [
        ([[1e200, 0.0], [0.0, 1e200], [1e200, 1e200]], True),
        ((np.random.default_rng(1).normal(0.0, 1.0, (1000, 2)) * 1e154).tolist(), True),  # the sum of 1000 does
        ([[1e150, 0.0], [0.0, 1e150], [3.0, 4.0]], None),  # large, but the library's sums hold it
    ],
)
def test_huge_finite_positions_say_that_the_moment_sums_overflow(points, overflows):
    s = F.from_points(points)
    if overflows is None:
        assert np.isfinite(s.principal_rect().x_length)
        return
    with pytest.raises(qmevo.Error) as info:
        s.principal_rect()
    assert info.value.status & 0xFFFFFFFF == 0x80000102  # the library's bad argument, kept
    largest = max(abs(v) for p in points for v in p)
    assert str(info.value) == (
        "bad argument: the moment sums of the selected positions overflow float64 (the largest coordinate is "
        f"{largest!r}); shift the positions nearer 0 or scale them down, and map the result back"
    )
    # Per chain, the same failure is the chain's status.
    c = F.from_points(points, chains=[[0, len(points), 1]]).principal_rects()
    assert not c["taken"][0] and c["status"][0] == info.value.status


def test_read_names_pythons_option_for_a_position_that_is_not_finite(tmp_path):
    (tmp_path / "nan.csv").write_text("x,y\n1,2\nnan,2\n")
    np.save(tmp_path / "inf.npy", np.array([[0.0, 1.0], [2.0, np.inf]]))
    for name in ("nan.csv", "inf.npy"):
        with pytest.raises(ValueError) as info:
            qmevo.read(tmp_path / name)
        assert "(allow_nonfinite=True accepts it)" in str(info.value) and "--allow" not in str(info.value)
        assert len(qmevo.read(tmp_path / name, allow_nonfinite=True)) == 2
    # An empty field, pandas' NaN, says it in the same words.
    (tmp_path / "empty.csv").write_text("x,y\n1,2\n,2\n")
    with pytest.raises(ValueError, match=r"allow_nonfinite=True accepts it\)$"):
        qmevo.read(tmp_path / "empty.csv")


@pytest.mark.parametrize("resize", [lambda s: s.resize(9), lambda s: s.alloc(1, 1), lambda s: s.clear()])
def test_the_view_message_says_that_a_repls_underscore_may_hold_one(resize):
    s = F(3)
    view = s.features
    with pytest.raises(BufferError) as info:
        resize(s)
    assert "delete them first" in str(info.value) and "`_` holds the last result shown" in str(info.value)
    del view
    resize(s)


@pytest.mark.parametrize("x, y", [(np.nan, 0.0), (0.0, np.nan), (np.inf, 1.0), (1.0, -np.inf)])
def test_the_pixel_box_names_a_position_that_is_not_finite_in_either_coordinate(x, y):
    s = F.from_arrays([0.0, x, 2.0], [0.0, y, 2.0], allow_nonfinite=True)
    with pytest.raises(ValueError, match="^feature 1: expected a finite position"):
        s.pixel_box()
