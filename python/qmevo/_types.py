"""Result and parameter types of the qmevo package (pure Python)."""
import math
from typing import NamedTuple, Tuple

import numpy as np
import numpy.typing as npt


class IntBox(NamedTuple):
    """The library's box in whole pixels: x and y the floor of the minimum, width and height to the ceiling of
    the maximum, computed on the values narrowed to 32-bit floats.

    Not an inclusive pixel count (x from 2.0 to 6.0 gives width 4, and a zero extent becomes 1), so not a
    crop of the object's pixels: FeatureSet.pixel_box() gives that.
    """

    x: int
    y: int
    width: int
    height: int


class PixelBox(NamedTuple):
    """The pixels that hold the positions, as cv2.boundingRect gives them: pixel (i, j) is the unit square
    [i, i+1) x [j, j+1), so x = floor(min x) and width = floor(max x) - floor(min x) + 1.

    ``img[b.y:b.y + b.height, b.x:b.x + b.width]`` holds every pixel of the object.
    """

    x: int
    y: int
    width: int
    height: int


# Per-chain results (FeatureSet.boxes(), boxes_exact(), principal_rects()): one
# row per chain. ``taken`` is False when no feature of the chain takes part
# (status NoFeaturesError's) or the chain lies outside the features (status
# OutOfRangeError's); the row's values are then zeros, never an answer.
CHAIN_BOX_DTYPE = np.dtype(
    [("taken", "?"), ("status", "<i4"), ("x", "<i4"), ("y", "<i4"), ("width", "<i4"), ("height", "<i4")]
)
CHAIN_BOX_EXACT_DTYPE = np.dtype(
    [("taken", "?"), ("status", "<i4"), ("x", "<f8"), ("y", "<f8"), ("width", "<f8"), ("height", "<f8")]
)
CHAIN_RECT_DTYPE = np.dtype(
    [
        ("taken", "?"),
        ("status", "<i4"),
        ("center", "<f8", (2,)),
        ("x_length", "<f8"),
        ("y_length", "<f8"),
        ("angle", "<f8"),
        ("corners", "<f8", (4, 2)),
    ]
)


class Box(NamedTuple):
    """The exact axis-aligned box: the corner with the smallest coordinates, then the extents."""

    x: float
    y: float
    width: float
    height: float


class PrincipalRect(NamedTuple):
    """The enclosing rectangle on the principal axes of the positions.

    ``angle`` is that of the first side, in radians from the x axis towards the
    y axis, in [-pi/2, pi/2]; ``x_length`` runs along it and ``y_length``
    across it. ``corners`` is a (4, 2) float64 array: centre - ex/2 - ey/2,
    + ex/2 - ey/2, + ex/2 + ey/2, - ex/2 + ey/2, with ex the first side and
    ey the second.
    """

    center: Tuple[float, float]
    x_length: float
    y_length: float
    angle: float
    corners: npt.NDArray[np.float64]


def _matrix_arg(m):
    """The six coefficients (a, b, tx, c, d, ty) of a 2x3, or 3x3 affine, matrix."""
    try:
        a = np.asarray(m, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise TypeError(f"Transform.from_matrix: expected a 2x3 or 3x3 matrix of numbers ({e})") from None
    if a.shape not in ((2, 3), (3, 3)):
        raise ValueError(f"Transform.from_matrix: expected a 2x3 or 3x3 matrix, got shape {a.shape}")
    if not np.isfinite(a).all():
        raise ValueError("Transform.from_matrix: expected finite coefficients")
    if a.shape == (3, 3) and not (a[2, 0] == 0.0 and a[2, 1] == 0.0 and a[2, 2] == 1.0):
        raise ValueError(
            f"Transform.from_matrix: a 3x3 matrix must be affine, with last row 0 0 1, got {a[2].tolist()}"
        )
    values = tuple(float(v) for v in (a[0, 0], a[0, 1], a[0, 2], a[1, 0], a[1, 1], a[1, 2]))
    # The library's own test, on the same bits: a linear part that it would refuse to map through.
    det = values[0] * values[4] - values[1] * values[3]
    if not (det != 0.0 and math.isfinite(det)):
        raise ValueError(
            "Transform.from_matrix: the linear part (the left 2x2) is singular, or its determinant is not finite"
        )
    return values


class Transform:
    """The client-from-image transform: x' = a*x + b*y + tx, y' = c*x + d*y + ty.

    ``Transform(scale, rotation, translation)`` scales, then rotates by ``rotation`` radians from the x axis
    towards the y axis, then translates. With y down on screen that is clockwise, the opposite sense to
    ``cv2.getRotationMatrix2D``, and about the origin rather than a centre:
    ``cv2.getRotationMatrix2D(center, angle, scale)`` is ``Transform(scale, -math.radians(angle), (M[0, 2],
    M[1, 2]))`` with M that matrix, or simply ``Transform.from_matrix(M)``.

    ``Transform.from_matrix(M)`` takes any 2x3 (or 3x3 with last row 0 0 1) affine matrix as OpenCV gives
    it; ``scale`` and ``rotation`` are then None. ``matrix`` is the 2x3 float64 matrix that conversion
    maps through, for either kind. ``apply`` maps points with the library's own arithmetic (the positions
    ``FeatureSet.convert`` gives); ``inverse()`` and ``a @ b`` are numpy arithmetic and give
    matrix Transforms.
    """

    __slots__ = ("_scale", "_rotation", "_translation", "_coefficients")

    def __init__(self, scale=1.0, rotation=0.0, translation=(0.0, 0.0)):
        tx, ty = translation
        values = (float(scale), float(rotation), float(tx), float(ty))
        if not all(math.isfinite(v) for v in values):
            raise ValueError("a Transform needs finite values")
        if values[0] == 0.0:
            raise ValueError("a Transform needs a non-zero scale")
        self._scale, self._rotation = values[0], values[1]
        self._translation = (values[2], values[3])
        self._coefficients = None

    @classmethod
    def from_matrix(cls, matrix):
        """The transform of a 2x3 (or 3x3 affine) matrix M: x' = M[0,0]x + M[0,1]y + M[0,2], y' = M[1,0]x +
        M[1,1]y + M[1,2], as cv2.transform and cv2.warpAffine read it. The coefficients are kept bit for bit."""
        return cls._from_coefficients(*_matrix_arg(matrix))

    @classmethod
    def _from_coefficients(cls, a, b, tx, c, d, ty):
        t = cls.__new__(cls)
        t._scale = t._rotation = None
        t._translation = (tx, ty)
        t._coefficients = (a, b, tx, c, d, ty)
        return t

    scale = property(lambda self: self._scale)
    rotation = property(lambda self: self._rotation)
    translation = property(lambda self: self._translation)

    def _coeffs(self):
        if self._coefficients is not None:
            return self._coefficients
        from ._qmevo import _srt_coefficients

        return _srt_coefficients(self._scale, self._rotation, *self._translation)

    @property
    def matrix(self):
        """The 2x3 float64 matrix [[a, b, tx], [c, d, ty]] conversion maps through (a new array each time)."""
        a, b, tx, c, d, ty = self._coeffs()
        return np.array([[a, b, tx], [c, d, ty]], dtype=np.float64)

    def apply(self, points):
        """The points (an (N, 2) or (N, 1, 2) array) mapped to client coordinates, as float64 of the same
        shape, with the library's arithmetic: the positions FeatureSet.convert gives for them."""
        from ._qmevo import _map_points

        p = np.asarray(points)
        if p.dtype.kind not in "iuf":
            raise TypeError(f"Transform.apply: expected an array of numbers, not dtype {p.dtype}")
        if not (p.ndim == 2 and p.shape[1] == 2) and not (p.ndim == 3 and p.shape[1:] == (1, 2)):
            raise ValueError(f"Transform.apply: expected an (N, 2) or (N, 1, 2) array of points, got shape {p.shape}")
        flat = np.ascontiguousarray(p.reshape(-1, 2), dtype=np.float64)
        return _map_points(self._coeffs(), flat).reshape(p.shape)

    def inverse(self):
        """The inverse transform, as a matrix Transform (numpy arithmetic)."""
        m = np.vstack([self.matrix, [0.0, 0.0, 1.0]])
        inv = np.linalg.inv(m)
        return Transform.from_matrix(inv[:2])

    def __matmul__(self, other):
        """``a @ b``: b first, then a, as the matrices compose (numpy arithmetic)."""
        if not isinstance(other, Transform):
            return NotImplemented
        m = np.vstack([self.matrix, [0.0, 0.0, 1.0]]) @ np.vstack([other.matrix, [0.0, 0.0, 1.0]])
        return Transform.from_matrix(m[:2])

    def __eq__(self, other):
        if not isinstance(other, Transform):
            return NotImplemented
        # Each kind compares by the values it was given; compare .matrix across kinds.
        return (self._scale, self._rotation, self._translation, self._coefficients) == (
            other._scale,
            other._rotation,
            other._translation,
            other._coefficients,
        )

    def __hash__(self):
        if self._coefficients is not None:
            return hash(self._coefficients)
        return hash((self._scale, self._rotation, self._translation))

    def __repr__(self):
        if self._coefficients is not None:
            a, b, tx, c, d, ty = self._coefficients
            return f"Transform.from_matrix([[{a!r}, {b!r}, {tx!r}], [{c!r}, {d!r}, {ty!r}]])"
        return (
            f"Transform(scale={self._scale!r}, rotation={self._rotation!r}, "
            f"translation={self._translation!r})"
        )

    def __reduce__(self):
        if self._coefficients is not None:
            return (Transform._from_coefficients, self._coefficients)
        return (Transform, (self._scale, self._rotation, self._translation))


class Featurelets:
    """The result of FeatureSet.convert(): featurelets in client coordinates and the chains.

    ``records`` is a structured array (x, y, angle, magnitude, weight, flags);
    ``chain_start``, ``chain_length`` and ``chain_closed`` are int32 arrays.
    All four are read-only views of the library's result, which they keep
    alive. ``convert(out=f)`` writes a new result into f's storage and gives
    f new arrays; it refuses while one of f's arrays, or a view of them, is
    still referenced, as those would read moved memory.
    """

    __slots__ = ("records", "chain_start", "chain_length", "chain_closed", "_store")

    def __init__(self, records, chain_start, chain_length, chain_closed, _store=None):
        self._store = _store
        self._reset(records, chain_start, chain_length, chain_closed)

    def _reset(self, records, chain_start, chain_length, chain_closed):
        for a in (records, chain_start, chain_length, chain_closed):
            if a is not None:
                a.flags.writeable = False
        self.records = records
        self.chain_start = chain_start
        self.chain_length = chain_length
        self.chain_closed = chain_closed

    def __len__(self):
        return len(self.records)

    def __repr__(self):
        return f"<qmevo.Featurelets: {len(self.records)} featurelets, {len(self.chain_start)} chains>"


class Error(Exception):
    """A failing status of the library; ``status`` is its signed 32-bit value."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status

    def __reduce__(self):
        return (type(self), (str(self), self.status))


class NoFeaturesError(Error):
    """No feature takes part in the query."""


class OutOfRangeError(Error):
    """A count is negative."""
