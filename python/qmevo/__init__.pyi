import os
from typing import Any, Optional, Sequence, SupportsIndex, Tuple, Type, TypeVar, Union

import numpy as np
import numpy.typing as npt

from ._types import Box as Box, IntBox as IntBox, PixelBox as PixelBox, PrincipalRect as PrincipalRect

FEATURE_DTYPE: np.dtype
CHAIN_DTYPE: np.dtype
FEATURELET_DTYPE: np.dtype
CHAIN_BOX_DTYPE: np.dtype
CHAIN_BOX_EXACT_DTYPE: np.dtype
CHAIN_RECT_DTYPE: np.dtype
__version__: str

# A scalar, broadcast to every feature, or one value per feature.
_Field = Union[float, int, npt.ArrayLike]

class Transform:
    def __init__(self, scale: float = ..., rotation: float = ..., translation: Tuple[float, float] = ...) -> None: ...
    @classmethod
    def from_matrix(cls, matrix: npt.ArrayLike) -> "Transform": ...
    # None for a transform made from a matrix.
    @property
    def scale(self) -> Optional[float]: ...
    @property
    def rotation(self) -> Optional[float]: ...
    @property
    def translation(self) -> Tuple[float, float]: ...
    @property
    def matrix(self) -> npt.NDArray[np.float64]: ...
    def apply(self, points: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def inverse(self) -> "Transform": ...
    def __matmul__(self, other: "Transform") -> "Transform": ...

class Featurelets:
    records: np.ndarray
    chain_start: npt.NDArray[np.int32]
    chain_length: npt.NDArray[np.int32]
    chain_closed: npt.NDArray[np.int32]
    def __len__(self) -> int: ...

class Error(Exception):
    status: int
    def __init__(self, message: str, status: int) -> None: ...

class NoFeaturesError(Error): ...
class OutOfRangeError(Error): ...

_S = TypeVar("_S", bound="FeatureSet")

class FeatureSet:
    # Counts: any integer (an int, numpy's integers, anything with __index__).
    def __init__(self, n_features: SupportsIndex = ..., n_chains: SupportsIndex = ...) -> None: ...
    @classmethod
    def from_arrays(
        cls: Type[_S],
        x: npt.ArrayLike,
        y: npt.ArrayLike,
        angle: Optional[_Field] = ...,
        weight: Optional[_Field] = ...,
        magnitude: Optional[_Field] = ...,
        flag: Optional[_Field] = ...,
        chains: Optional[npt.ArrayLike] = ...,
        *,
        allow_nonfinite: bool = ...,
    ) -> _S: ...
    @classmethod
    def from_points(
        cls: Type[_S],
        points: npt.ArrayLike,
        angle: Optional[_Field] = ...,
        weight: Optional[_Field] = ...,
        magnitude: Optional[_Field] = ...,
        flag: Optional[_Field] = ...,
        chains: Optional[npt.ArrayLike] = ...,
        *,
        allow_nonfinite: bool = ...,
    ) -> _S: ...
    @classmethod
    def from_contours(
        cls: Type[_S],
        contours: Sequence[npt.ArrayLike],
        closed: Union[bool, Sequence[bool], npt.ArrayLike] = ...,
        angle: Optional[_Field] = ...,
        weight: Optional[_Field] = ...,
        magnitude: Optional[_Field] = ...,
        flag: Optional[_Field] = ...,
        *,
        allow_nonfinite: bool = ...,
    ) -> _S: ...
    @classmethod
    def from_records(
        cls: Type[_S], records: np.ndarray, chains: Optional[npt.ArrayLike] = ..., *, allow_nonfinite: bool = ...
    ) -> _S: ...
    @property
    def features(self) -> np.ndarray: ...
    @property
    def chains(self) -> np.ndarray: ...
    rect: Tuple[int, int, int, int]
    transform: Optional[Transform]
    def alloc(self, n_features: SupportsIndex, n_chains: SupportsIndex) -> None: ...
    def resize(self, n_features: SupportsIndex) -> None: ...
    def clear(self) -> None: ...
    def __len__(self) -> int: ...
    def bounding_box(self, weighted: bool = ...) -> IntBox: ...
    def bounding_box_exact(self, weighted: bool = ...) -> Box: ...
    def principal_rect(self, weighted: bool = ...) -> PrincipalRect: ...
    def pixel_box(self, weighted: bool = ...) -> PixelBox: ...
    # One row per chain: CHAIN_BOX_DTYPE, CHAIN_BOX_EXACT_DTYPE, CHAIN_RECT_DTYPE records.
    def boxes(self, weighted: bool = ...) -> np.ndarray: ...
    def boxes_exact(self, weighted: bool = ...) -> np.ndarray: ...
    def principal_rects(self, weighted: bool = ...) -> np.ndarray: ...
    def convert(self, out: Optional[Featurelets] = ...) -> Featurelets: ...
    def __copy__(self: _S) -> _S: ...
    def __deepcopy__(self: _S, memo: Any) -> _S: ...

def read(
    path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"],
    *,
    chains: Optional[Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]] = ...,
    allow_nonfinite: bool = ...,
    max_memory: Optional[Union[int, str]] = ...,
) -> FeatureSet: ...
