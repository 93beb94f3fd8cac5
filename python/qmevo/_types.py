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


class Transform:
    """The client-from-image transform: scale, then rotate (radians), then translate."""

    __slots__ = ("_scale", "_rotation", "_translation")

    def __init__(self, scale=1.0, rotation=0.0, translation=(0.0, 0.0)):
        tx, ty = translation
        values = (float(scale), float(rotation), float(tx), float(ty))
        if not all(math.isfinite(v) for v in values):
            raise ValueError("a Transform needs finite values")
        if values[0] == 0.0:
            raise ValueError("a Transform needs a non-zero scale")
        self._scale, self._rotation = values[0], values[1]
        self._translation = (values[2], values[3])

    scale = property(lambda self: self._scale)
    rotation = property(lambda self: self._rotation)
    translation = property(lambda self: self._translation)

    def __eq__(self, other):
        if not isinstance(other, Transform):
            return NotImplemented
        return (self._scale, self._rotation, self._translation) == (
            other._scale,
            other._rotation,
            other._translation,
        )

    def __hash__(self):
        return hash((self._scale, self._rotation, self._translation))

    def __repr__(self):
        return (
            f"Transform(scale={self._scale!r}, rotation={self._rotation!r}, "
            f"translation={self._translation!r})"
        )

    def __reduce__(self):
        return (Transform, (self._scale, self._rotation, self._translation))


class Featurelets:
    """The result of FeatureSet.convert(): featurelets in client coordinates and the chains.

    ``records`` is a structured array (x, y, angle, magnitude, weight, flags);
    ``chain_start``, ``chain_length`` and ``chain_closed`` are int32 arrays.
    All four are read-only views of the library's result.
    """

    __slots__ = ("records", "chain_start", "chain_length", "chain_closed")

    def __init__(self, records, chain_start, chain_length, chain_closed):
        for a in (records, chain_start, chain_length, chain_closed):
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
