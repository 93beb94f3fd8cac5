"""General affine transforms: from_matrix, matrix, inverse, composition, apply, and conversion through them."""
import copy
import math
import pickle

import numpy as np
import pytest

import qmevo

try:
    import cv2
except ImportError:  # the OpenCV rows are skipped without it
    cv2 = None

needs_cv2 = pytest.mark.skipif(cv2 is None, reason="python3-opencv is not installed")

POINTS = np.random.default_rng(7).uniform(-20.0, 140.0, (64, 2))

MIRROR = np.array([[-1.0, 0.0, 128.0], [0.0, 1.0, 0.0]])
SHEAR = np.array([[1.0, 0.35, -4.0], [0.0, 1.0, 2.5]])
ANISOTROPIC = np.array([[2.0, 0.0, 1.0], [0.0, 0.25, -3.0]])


def converted_positions(matrix_or_transform, points=POINTS):
    t = matrix_or_transform
    if not isinstance(t, qmevo.Transform):
        t = qmevo.Transform.from_matrix(t)
    s = qmevo.FeatureSet.from_points(points)
    s.transform = t
    r = s.convert().records
    return np.column_stack([r["x"], r["y"]]).astype(np.float64)


def opencv_reference(matrix, points=POINTS):
    return cv2.transform(points.reshape(-1, 1, 2), np.asarray(matrix, np.float64)).reshape(-1, 2)


def assert_close(got, want):
    scale = max(1.0, float(np.abs(want).max()))
    assert np.abs(got - want).max() <= 1e-9 * scale, np.abs(got - want).max()


def estimated_affine():
    known = np.array([[1.2, -0.4, 7.0], [0.3, 0.9, -11.0]])
    src = np.array([[0, 0], [50, 0], [0, 40], [50, 40], [25, 13], [7, 33]], np.float64)
    dst = src @ known[:, :2].T + known[:, 2]
    m, inliers = cv2.estimateAffine2D(src, dst)
    assert inliers.all()
    assert np.abs(m - known).max() < 1e-5  # exact data: the estimate is the known affine, to the solver's rounding
    return m


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: cv2.getRotationMatrix2D((64, 48), 30, 0.5), marks=needs_cv2, id="getRotationMatrix2D"),
        pytest.param(lambda: cv2.getRotationMatrix2D((10, -5), -123.0, 1.7), marks=needs_cv2, id="rotation-cw"),
        pytest.param(estimated_affine, marks=needs_cv2, id="estimateAffine2D"),
        pytest.param(lambda: MIRROR, marks=needs_cv2, id="mirror"),
        pytest.param(lambda: SHEAR, marks=needs_cv2, id="shear"),
        pytest.param(lambda: ANISOTROPIC, marks=needs_cv2, id="anisotropic"),
        pytest.param(lambda: np.vstack([SHEAR, [0.0, 0.0, 1.0]]), marks=needs_cv2, id="3x3"),
    ],
)
def test_convert_through_a_matrix_lands_where_opencv_maps(make):
    m = np.asarray(make(), np.float64)
    t = qmevo.Transform.from_matrix(m)
    assert t.matrix.dtype == np.float64 and t.matrix.shape == (2, 3)
    assert np.array_equal(t.matrix, m[:2])  # kept bit for bit
    assert_close(converted_positions(t), opencv_reference(m[:2]))
    # apply maps with the library's own arithmetic: the very positions conversion gives.
    assert np.array_equal(t.apply(POINTS), converted_positions(t))


@needs_cv2
def test_the_rotation_constructor_turns_the_other_way_and_converts_as_documented():
    cx, cy, angle, scale = 64.0, 48.0, 30.0, 0.5
    m = cv2.getRotationMatrix2D((cx, cy), angle, scale)
    naive = qmevo.Transform(scale, math.radians(angle), (m[0, 2], m[1, 2]))
    assert np.abs(converted_positions(naive) - opencv_reference(m)).max() > 1.0  # the opposite sense
    documented = qmevo.Transform(scale, -math.radians(angle), (m[0, 2], m[1, 2]))
    assert_close(documented.matrix, m)
    assert_close(converted_positions(documented), opencv_reference(m))


def test_a_matrix_converts_bit_for_bit_as_the_same_coefficients_of_the_rotation_constructor():
    srt = qmevo.Transform(0.75, 0.4, (3.0, -2.0))
    general = qmevo.Transform.from_matrix(srt.matrix)
    assert general.scale is None and general.rotation is None and general.translation == (3.0, -2.0)
    assert converted_positions(general).tobytes() == converted_positions(srt).tobytes()
    assert np.array_equal(srt.apply(POINTS), converted_positions(srt))
    s = qmevo.FeatureSet.from_points(POINTS, angle=0.3)
    s.transform = srt
    a = s.convert().records.tobytes()
    s.transform = general
    assert s.convert().records.tobytes() == a


@pytest.mark.parametrize("m", [MIRROR, SHEAR, ANISOTROPIC, qmevo.Transform(2.0, 1.1, (5.0, 6.0)).matrix])
def test_inverse_undoes_and_composition_applies_the_right_operand_first(m):
    t = qmevo.Transform.from_matrix(m)
    for ident in (t.inverse() @ t, t @ t.inverse()):
        assert np.abs(ident.matrix - np.eye(2, 3)).max() < 1e-12
    assert np.abs(t.inverse().apply(t.apply(POINTS)) - POINTS).max() < 1e-9 * 140
    first = qmevo.Transform(1.0, 0.7, (1.0, 2.0))
    ab = t @ first
    assert np.abs(ab.apply(POINTS) - t.apply(first.apply(POINTS))).max() < 1e-9 * 1000
    # Not the other order: none of these commutes with the rotation.
    assert np.abs(ab.matrix - (first @ t).matrix).max() > 1e-3


def test_apply_keeps_the_shape_and_gives_float64():
    t = qmevo.Transform.from_matrix(SHEAR)
    contour = np.array([[[0, 0]], [[4, 0]], [[4, 3]]], np.int32)
    out = t.apply(contour)
    assert out.shape == (3, 1, 2) and out.dtype == np.float64
    assert np.array_equal(out[:, 0], t.apply(contour[:, 0].astype(np.float32)))
    assert t.apply(np.zeros((0, 2))).shape == (0, 2)
    assert np.array_equal(qmevo.Transform().apply(POINTS), POINTS)


def test_matrix_transforms_copy_pickle_compare_and_share():
    t = qmevo.Transform.from_matrix(SHEAR)
    for other in (pickle.loads(pickle.dumps(t)), copy.deepcopy(t)):
        assert other == t and hash(other) == hash(t) and np.array_equal(other.matrix, SHEAR)
    assert t != qmevo.Transform.from_matrix(MIRROR)
    assert eval(repr(t), {"Transform": qmevo.Transform}) == t
    s = qmevo.FeatureSet.from_points(POINTS)
    s.transform = t
    assert s.transform is t
    for other in (copy.copy(s), pickle.loads(pickle.dumps(s))):
        assert other.transform == t
        assert other.convert().records.tobytes() == s.convert().records.tobytes()
    m = t.matrix
    m[0, 0] = 99.0  # a copy: the transform does not change
    assert t.matrix[0, 0] == 1.0


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: qmevo.Transform.from_matrix(np.eye(2)), ValueError, "2x3 or 3x3 matrix, got shape (2, 2)"),
        (lambda: qmevo.Transform.from_matrix([1.0, 0, 0, 0, 1, 0]), ValueError, "got shape (6,)"),
        (lambda: qmevo.Transform.from_matrix(np.eye(3)[[0, 1, 1]]), ValueError, "last row 0 0 1"),
        (lambda: qmevo.Transform.from_matrix([[1, 0, math.nan], [0, 1, 0]]), ValueError, "finite"),
        (lambda: qmevo.Transform.from_matrix([[1, 0, 0], [0, math.inf, 0]]), ValueError, "finite"),
        (lambda: qmevo.Transform.from_matrix([[1, 2, 0], [2, 4, 0]]), ValueError, "singular"),
        (lambda: qmevo.Transform.from_matrix([[1e300, 0, 0], [0, 1e300, 0]]), ValueError, "singular"),
        (lambda: qmevo.Transform.from_matrix([["a", 0, 0], [0, 1, 0]]), TypeError, "matrix of numbers"),
        (lambda: qmevo.Transform().apply(np.zeros((3, 3))), ValueError, "(N, 2) or (N, 1, 2)"),
        (lambda: qmevo.Transform().apply(np.zeros((3, 2, 1))), ValueError, "got shape (3, 2, 1)"),
        (lambda: qmevo.Transform().apply(np.array([["a", "b"]])), TypeError, "array of numbers"),
    ],
)
def test_bad_matrices_and_points_are_refused_in_words(call, error, words):
    with pytest.raises(error) as e:
        call()
    assert words in str(e.value)
