"""qmevo: synthetic feature sets over numpy.

A FeatureSet holds feature points in image coordinates (FEATURE_DTYPE
records), chains that group them (CHAIN_DTYPE), an integer rectangle and a
client-from-image Transform. It answers the axis-aligned bounding box and the
enclosing rectangle on the principal axes, and converts itself to featurelets
in client coordinates.

    >>> import numpy as np, qmevo
    >>> s = qmevo.FeatureSet.from_arrays(x=np.array([0.0, 2.0]), y=np.array([0.0, 0.0]))
    >>> s.bounding_box()
    Box(x=0.0, y=0.0, width=2.0, height=0.0)
"""
import os

import numpy as np

from ._qmevo import CHAIN_DTYPE, FEATURE_DTYPE, FEATURELET_DTYPE, FeatureSet, _read
from ._types import Box, Error, Featurelets, NoFeaturesError, OutOfRangeError, PrincipalRect, Transform

__all__ = [
    "FEATURE_DTYPE",
    "CHAIN_DTYPE",
    "FEATURELET_DTYPE",
    "FeatureSet",
    "Transform",
    "Box",
    "PrincipalRect",
    "Featurelets",
    "Error",
    "NoFeaturesError",
    "OutOfRangeError",
    "read",
]
__version__ = "1.0.0"

_INT32_MAX = 2**31 - 1

# Field, target type and default of from_arrays, in record order.
_FIELDS = (
    ("x", np.float64, None),
    ("y", np.float64, None),
    ("angle", np.float32, 0.0),
    ("weight", np.float32, 1.0),
    ("magnitude", np.float32, 1.0),
    ("flag", np.int32, 0),
)


def _as_column(name, value, target):
    a = np.asarray(value)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected a numeric array, got dtype {a.dtype}")
    if not np.can_cast(a.dtype, target, casting="same_kind"):
        raise TypeError(f"{name}: expected values castable to {np.dtype(target)}, got dtype {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{name}: expected a 1-D array, got shape {a.shape}")
    return a


def _check_count(n, what):
    if n > _INT32_MAX:
        raise ValueError(f"{what}: at most {_INT32_MAX} records, got {n}")


def _fill_chains(s, chains):
    if chains is None:
        return
    c = np.asarray(chains)
    if c.dtype != CHAIN_DTYPE:
        if c.dtype.kind in "iu" and c.ndim == 2 and c.shape[1] == 3:
            c = np.ascontiguousarray(c, dtype=np.int32).view(CHAIN_DTYPE).reshape(-1)
        else:
            raise TypeError(
                f"chains: expected an array of CHAIN_DTYPE or an (M, 3) integer array, got dtype {c.dtype} "
                f"and shape {c.shape}"
            )
    if c.ndim != 1:
        raise ValueError(f"chains: expected a 1-D array of CHAIN_DTYPE, got shape {c.shape}")
    view = s.chains
    view[...] = c
    del view


def _from_arrays(cls, x, y, angle=None, weight=None, magnitude=None, flag=None, chains=None):
    """A set from one array per field, copied once into the library's storage.

    ``x`` and ``y`` are required; absent fields take angle 0, weight 1,
    magnitude 1 and flag 0. ``chains`` is an array of CHAIN_DTYPE or an
    (M, 3) integer array of (start, length, closed).
    """
    given = {"x": x, "y": y, "angle": angle, "weight": weight, "magnitude": magnitude, "flag": flag}
    columns = {}
    n = None
    for name, target, _ in _FIELDS:
        if given[name] is None:
            continue
        a = _as_column(name, given[name], target)
        if n is None:
            n = len(a)
        elif len(a) != n:
            raise ValueError(f"{name}: expected {n} values (the length of x), got {len(a)}")
        columns[name] = a
    _check_count(n, "features")
    n_chains = 0 if chains is None else len(np.asarray(chains))
    _check_count(n_chains, "chains")
    s = cls(n, n_chains)
    view = s.features
    for name, _, default in _FIELDS:
        view[name] = columns[name] if name in columns else default
    del view
    _fill_chains(s, chains)
    return s


def _from_records(cls, records, chains=None):
    """A set from an array of FEATURE_DTYPE records, copied once into the library's storage."""
    r = np.asarray(records)
    if r.dtype != FEATURE_DTYPE:
        raise TypeError(f"records: expected an array of qmevo.FEATURE_DTYPE, got dtype {r.dtype}")
    if r.ndim != 1:
        raise ValueError(f"records: expected a 1-D array, got shape {r.shape}")
    _check_count(len(r), "features")
    n_chains = 0 if chains is None else len(np.asarray(chains))
    _check_count(n_chains, "chains")
    s = cls(len(r), n_chains)
    view = s.features
    view[...] = r
    del view
    _fill_chains(s, chains)
    return s


def read(path, *, chains=None, allow_nonfinite=False):
    """A FeatureSet from a feature file, read by the qmevo-features tool's readers.

    CSV, or .npy by its magic bytes (``chains``: the path of an int32 (M, 3)
    .npy of the chains for a .npy feature file); "-" is standard input. The
    rules are the tool's: NaN and infinite positions are refused unless
    ``allow_nonfinite``. The GIL is released while reading. A fault in the
    file raises ValueError with the tool's message ("file:line:column: ...");
    a file that cannot be opened or read raises the matching OSError
    (FileNotFoundError, PermissionError, IsADirectoryError, ...).
    """
    features, chain_bytes = _read(
        os.fsencode(path), None if chains is None else os.fsencode(chains), bool(allow_nonfinite)
    )
    return FeatureSet.from_records(features.view(FEATURE_DTYPE), chains=chain_bytes.view(CHAIN_DTYPE))


FeatureSet.from_arrays = classmethod(_from_arrays)
FeatureSet.from_records = classmethod(_from_records)

for _t in (Box, PrincipalRect, Transform, Featurelets, Error, NoFeaturesError, OutOfRangeError):
    _t.__module__ = __name__
del _t
