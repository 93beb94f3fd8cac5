from typing import Any, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

FEATURE_DTYPE: np.dtype
CHAIN_DTYPE: np.dtype
FEATURELET_DTYPE: np.dtype
__version__: str

class Box(NamedTuple):
    x: float
    y: float
    width: float
    height: float

class PrincipalRect(NamedTuple):
    center: Tuple[float, float]
    x_length: float
    y_length: float
    angle: float
    corners: npt.NDArray[np.float64]

class Transform:
    def __init__(self, scale: float = ..., rotation: float = ..., translation: Tuple[float, float] = ...) -> None: ...
    @property
    def scale(self) -> float: ...
    @property
    def rotation(self) -> float: ...
    @property
    def translation(self) -> Tuple[float, float]: ...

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

class FeatureSet:
    def __init__(self, n_features: int = ..., n_chains: int = ...) -> None: ...
    @classmethod
    def from_arrays(
        cls,
        x: npt.ArrayLike,
        y: npt.ArrayLike,
        angle: Optional[npt.ArrayLike] = ...,
        weight: Optional[npt.ArrayLike] = ...,
        magnitude: Optional[npt.ArrayLike] = ...,
        flag: Optional[npt.ArrayLike] = ...,
        chains: Optional[npt.ArrayLike] = ...,
    ) -> "FeatureSet": ...
    @classmethod
    def from_records(cls, records: np.ndarray, chains: Optional[npt.ArrayLike] = ...) -> "FeatureSet": ...
    @property
    def features(self) -> np.ndarray: ...
    @property
    def chains(self) -> np.ndarray: ...
    rect: Tuple[int, int, int, int]
    transform: Optional[Transform]
    def alloc(self, n_features: int, n_chains: int) -> None: ...
    def resize(self, n_features: int) -> None: ...
    def clear(self) -> None: ...
    def __len__(self) -> int: ...
    def bounding_box(self, weighted: bool = ...) -> Box: ...
    def integer_bounding_box(self, weighted: bool = ...) -> Box: ...
    def principal_rect(self, weighted: bool = ...) -> PrincipalRect: ...
    def convert(self) -> Featurelets: ...
    def __copy__(self) -> "FeatureSet": ...
    def __deepcopy__(self, memo: Any) -> "FeatureSet": ...
