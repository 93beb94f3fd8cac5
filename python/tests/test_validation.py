"""The constructors refuse what qmevo.read refuses, in its words; pixel_box crops the object's pixels."""
import math

import numpy as np
import pytest

import qmevo

F = qmevo.FeatureSet


def records(x, y):
    r = np.zeros(len(x), qmevo.FEATURE_DTYPE)
    r["x"], r["y"] = x, y
    return r


# Each constructor, given positions whose feature 2 is not finite.
BUILDERS = {
    "from_arrays": lambda x, y, **k: F.from_arrays(x, y, **k),
    "from_points": lambda x, y, **k: F.from_points(np.stack([x, y], axis=1), **k),
    "from_contours": lambda x, y, **k: F.from_contours([np.stack([x[:2], y[:2]], 1), np.stack([x[2:], y[2:]], 1)], **k),
    "from_records": lambda x, y, **k: F.from_records(records(x, y), **k),
}


# The finite positions around the bad one: whole numbers, and fractions, whose
# bits are never a part of the exponent's alone.
AROUND = {"whole": [0.0, 1.0, 0.0, 3.0], "fractions": [0.75, 1.5, 0.0, 3.25]}


@pytest.mark.parametrize("build", BUILDERS.values(), ids=BUILDERS.keys())
@pytest.mark.parametrize("bad", [(math.nan, 1.0), (1.0, math.nan), (1.0, math.inf), (-math.inf, math.nan)],
                         ids=["nan-x", "nan-y", "inf-y", "both"])
@pytest.mark.parametrize("around", AROUND.values(), ids=AROUND.keys())
def test_a_position_that_is_not_finite_is_refused_naming_the_feature(build, bad, around):
    x = np.array(around)
    y = np.array(around)
    x[2], y[2] = bad
    with pytest.raises(ValueError, match=r"^feature 2: expected a finite position \(allow_nonfinite=True accepts it\)$"):
        build(x, y)
    s = build(x, y, allow_nonfinite=True)
    assert len(s) == 4 and not np.isfinite([s.features["x"][2], s.features["y"][2]]).all()


CHAIN_FAULTS = [
    ([[0, 1, 0], [-1, 1, 0]], "chain 1: expected a chain start of 0 or more, found -1"),
    ([[0, -2, 0]], "chain 0: expected a chain length of 0 or more, found -2"),
    ([[0, 4, 1], [3, 2, 0]], "chain 1: expected a chain within the 4 features, found start 3 + length 2"),
    ([[5, 0, 0]], "chain 0: expected a chain within the 4 features, found start 5 + length 0"),
    ([[2147483647, 2147483647, 0]], "chain 0: expected a chain within the 4 features, found start 2147483647"),
]


@pytest.mark.parametrize("chains, message", CHAIN_FAULTS)
def test_a_chain_outside_the_features_is_refused_in_the_readers_words(chains, message, tmp_path):
    x = np.arange(4.0)
    for make in (lambda: F.from_arrays(x, x, chains=chains), lambda: F.from_points(np.stack([x, x], 1), chains=chains),
                 lambda: F.from_records(records(x, x), chains=np.array(chains))):
        with pytest.raises(ValueError, match="^" + message.replace("+", r"\+")):
            make()
    # qmevo.read says the same after its place in the file.
    text = "x,y,angle,weight,magnitude,flag\n" + "".join(f"{v},{v},0,1,1,0\n" for v in range(4))
    text += "start,length,closed\n" + "".join(f"{a},{b},{c}\n" for a, b, c in chains)
    (tmp_path / "c.csv").write_text(text)
    with pytest.raises(ValueError) as info:
        qmevo.read(tmp_path / "c.csv")
    why = message.split(": ", 1)[1]
    assert str(info.value).startswith(str(tmp_path / "c.csv") + ":") and ": " + why in str(info.value)


def test_chains_at_the_edges_are_taken():
    x = np.arange(4.0)
    s = F.from_arrays(x, x, chains=[[0, 4, 1], [4, 0, 0], [0, 0, 1], [3, 1, 0]])
    assert s.chains.tolist() == [(0, 4, 1), (4, 0, 0), (0, 0, 1), (3, 1, 0)]


@pytest.mark.parametrize("bare", [np.zeros((5, 1, 2), np.int32), np.zeros((5, 2)), np.zeros((1, 1, 2), np.int32)])
def test_from_contours_refuses_one_bare_contour(bare):
    with pytest.raises(TypeError, match="pass a list of contours"):
        F.from_contours(bare)
    assert F.from_contours([bare]).chains.tolist() == [(0, len(bare), 1)]


# Pixel (i, j) is the square [i, i+1) x [j, j+1): the box runs from floor(min) to floor(max), both included.
PIXEL_BOXES = [
    ([(3, 4)], (3, 4, 1, 1)),
    ([(0, 0), (4, 0), (4, 3)], (0, 0, 5, 4)),
    ([(2, 5), (6, 5)], (2, 5, 5, 1)),  # the library's box says width 4
    ([(2, 1), (2, 9)], (2, 1, 1, 9)),  # one column: width 1, as the library's widened 0 also says
    ([(2, 1), (3, 1)], (2, 1, 2, 1)),  # two columns: width 2, where the library's box also says 1
    ([(1.25, 2.5), (3.75, 2.5)], (1, 2, 3, 1)),
    ([(-(2.0**31), -(2.0**31)), (-1.5, -1.5)], (-(2**31), -(2**31), 2**31 - 1, 2**31 - 1)),  # 32 bits, just
    ([(2.0**31 - 0.5, 2.0**31 - 1), (2.0**31 - 9, 2.0**31 - 1)], (2**31 - 9, 2**31 - 1, 9, 1)),
    ([(-1.5, -0.5), (-0.5, -1.5)], (-2, -2, 2, 2)),
    ([(0.999999999, 0.0)], (0, 0, 1, 1)),  # the library's box, on the narrowed value, says x 1
]


@pytest.mark.parametrize("points, box", PIXEL_BOXES)
def test_pixel_box(points, box):
    s = F.from_points(np.array(points, np.float64))
    assert s.pixel_box() == box and type(s.pixel_box()) is qmevo.PixelBox


def test_pixel_box_weighted_empty_and_refusals():
    s = F.from_arrays([100.0, 5.0, 7.5], [100.0, 6.0, 1.0], weight=[0.0, 1.0, np.nan])
    assert s.pixel_box(weighted=True) == (5, 1, 3, 6)
    assert F.from_arrays([1.0], [1.0], weight=0.0).pixel_box(weighted=True) == (0, 0, 0, 0)
    assert F().pixel_box() == (0, 0, 0, 0)
    with pytest.raises(ValueError, match="feature 1: expected a finite position"):
        F.from_arrays([0.0, math.nan], [0.0, 0.0], allow_nonfinite=True).pixel_box()
    with pytest.raises(OverflowError):
        F.from_arrays([0.0, 3e9], [0.0, 0.0]).pixel_box()


# Each edge of the box, and each extent, one pixel beyond 32 bits.
BEYOND_32_BITS = {
    "x below": [(-(2.0**31) - 1, 0.0)],
    "y below": [(0.0, -(2.0**31) - 0.5)],
    "x above": [(2.0**31, 0.0)],
    "y above": [(0.0, 2.0**31)],
    "width": [(-(2.0**30), 0.0), (2.0**31 - 2.0**30, 0.0)],
    "height": [(0.0, -1.0), (0.0, 2.0**31 - 1)],
}


@pytest.mark.parametrize("points", BEYOND_32_BITS.values(), ids=BEYOND_32_BITS.keys())
def test_a_pixel_box_beyond_32_bits_is_refused_unless_its_features_do_not_take_part(points):
    with pytest.raises(OverflowError, match="^pixel_box: the pixels of the positions do not fit signed 32-bit"):
        F.from_points(points).pixel_box()
    s = F.from_points([*points, (5.0, 6.0)], weight=[0.0] * len(points) + [1.0])
    assert s.pixel_box(weighted=True) == (5, 6, 1, 1)


def test_the_pixel_box_crop_holds_every_pixel_of_a_contour():
    # A filled polygon's outline, as cv2.findContours gives it: integer pixel positions.
    img = np.zeros((20, 30), np.uint8)
    contour = np.array([[[4, 3]], [[12, 3]], [[17, 9]], [[12, 15]], [[4, 15]]], np.int32)
    xs, ys = contour[:, 0, 0], contour[:, 0, 1]
    img[ys, xs] = 1
    b = F.from_contours([contour]).pixel_box()
    assert img[b.y : b.y + b.height, b.x : b.x + b.width].sum() == len(contour)
    lb = F.from_contours([contour]).bounding_box()
    assert img[lb.y : lb.y + lb.height, lb.x : lb.x + lb.width].sum() < len(contour)  # why the library's box is no crop


def test_pixel_box_is_cv2_bounding_rect():
    cv2 = pytest.importorskip("cv2")
    rng = np.random.default_rng(3)
    for _ in range(200):
        n = int(rng.integers(1, 12))
        pts = rng.integers(-50, 50, (n, 1, 2)).astype(np.int32)
        assert F.from_points(pts).pixel_box() == cv2.boundingRect(pts)
        f = (rng.normal(0, 30, (n, 1, 2))).astype(np.float32)
        assert F.from_points(f.astype(np.float64)).pixel_box() == cv2.boundingRect(f)
    img = np.zeros((60, 80), np.uint8)
    cv2.circle(img, (30, 25), 12, 255, -1)
    cv2.rectangle(img, (50, 40), (70, 41), 255, -1)
    contours, _ = cv2.findContours(img, cv2.RETR_LIST, cv2.CHAIN_APPROX_SIMPLE)
    for c in contours:
        assert F.from_points(c).pixel_box() == cv2.boundingRect(c)
