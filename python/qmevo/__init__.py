"""qmevo: synthetic feature sets over numpy.

A FeatureSet holds feature points in image coordinates (FEATURE_DTYPE
records), chains that group them (CHAIN_DTYPE), an integer rectangle and a
client-from-image Transform. It answers the axis-aligned bounding box (in
whole pixels, or exact) and the enclosing rectangle on the principal axes,
and converts itself to featurelets in client coordinates.

    >>> import numpy as np, qmevo
    >>> s = qmevo.FeatureSet.from_points(np.array([[0.0, 0.0], [2.5, 1.0]]))
    >>> s.bounding_box()
    IntBox(x=0, y=0, width=3, height=1)
    >>> s.pixel_box()
    PixelBox(x=0, y=0, width=3, height=2)
    >>> s.bounding_box_exact()
    Box(x=0.0, y=0.0, width=2.5, height=1.0)
"""
import errno
import inspect
import os
import pickle
import struct

import numpy as np

from ._qmevo import (
    CHAIN_DTYPE,
    FEATURE_DTYPE,
    FEATURELET_DTYPE,
    FeatureSet,
    __version__,
    _fill_arrays,
    _fill_contours,
    _fill_records,
    _format_words,
    _read,
    _restore_buffers,
)
from ._types import (
    CHAIN_BOX_DTYPE,
    CHAIN_BOX_EXACT_DTYPE,
    CHAIN_RECT_DTYPE,
    Box,
    Error,
    Featurelets,
    IntBox,
    NoFeaturesError,
    OutOfRangeError,
    PixelBox,
    PrincipalRect,
    Transform,
)

__all__ = [
    "FEATURE_DTYPE",
    "CHAIN_DTYPE",
    "FEATURELET_DTYPE",
    "CHAIN_BOX_DTYPE",
    "CHAIN_BOX_EXACT_DTYPE",
    "CHAIN_RECT_DTYPE",
    "FeatureSet",
    "Transform",
    "IntBox",
    "PixelBox",
    "Box",
    "PrincipalRect",
    "Featurelets",
    "Error",
    "NoFeaturesError",
    "OutOfRangeError",
    "read",
]

_INT32 = np.iinfo(np.int32)
_COUNT_LIMIT = int(_INT32.max)
_DEFAULTS = {"angle": 0.0, "weight": 1.0, "magnitude": 1.0, "flag": 0}


def _numbers(name, value, target):
    """value as a numpy array of numbers that can go to target without changing kind."""
    a = np.asarray(value)
    if a.dtype == object:
        # Python ints beyond int64, or mixed objects: numpy's own conversion says which.
        wide = np.int64 if np.dtype(target).kind == "i" else np.float64
        try:
            a = np.asarray(value, dtype=wide)
        except OverflowError:
            raise OverflowError(f"{name}: a value does not fit {_describe(target)}") from None
        except (TypeError, ValueError):
            raise TypeError(f"{name}: expected numbers, got {type(value).__name__} of other objects") from None
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected numbers, got dtype {a.dtype}")
    if np.dtype(target).kind == "i" and a.dtype.kind == "f":
        raise TypeError(f"{name}: expected integers, got dtype {a.dtype}")
    return a


def _describe(target):
    target = np.dtype(target)
    return "a signed 32-bit integer" if target.kind == "i" else f"a {8 * target.itemsize}-bit float"


def _fitted(name, a, target, unit="index"):
    """a (0-D or 1-D) converted to target, refusing values that would wrap or overflow."""
    target = np.dtype(target)
    if target.kind == "i":
        if a.dtype.kind in "iu" and not np.can_cast(a.dtype, target):
            bad = (a > 2147483647) | (a < -2147483648) if a.dtype.kind == "i" else a > 2147483647
            if bad.any():
                _refuse(name, a, bad, target, unit)
        return a.astype(target, copy=False)
    with np.errstate(over="ignore", invalid="ignore"):
        out = a.astype(target, copy=False)
    if a.dtype.kind == "f" and a.dtype.itemsize > target.itemsize:
        bad = np.isinf(out) & np.isfinite(a)
        if bad.any():
            _refuse(name, a, bad, target, unit)
    return out


def _refuse(name, a, bad, target, unit):
    if a.ndim == 0:
        raise OverflowError(f"{name}: {a} does not fit {_describe(target)}")
    i = int(np.argmax(bad))
    raise OverflowError(f"{name}: {a[i]} ({unit} {i}) does not fit {_describe(target)}")


_FIELDS = ("angle", "weight", "magnitude", "flag")
_F32 = struct.Struct("<f")


def _plain(a):
    """Whether the C++ half reads a's dtype as it is (native bool, integers, float32 or float64)."""
    d = a.dtype
    return d.isnative and (d.kind in "biu" or (d.kind == "f" and d.itemsize in (4, 8)))


def _field(name, value, n):
    """A feature field as the C++ half takes it: a fitted scalar (broadcast), or an array of n values."""
    # The usual scalars, without numpy: struct packs to float32 by the same
    # rounding as numpy's cast and raises OverflowError where it overflows.
    if type(value) is float and name != "flag":
        try:
            return _F32.unpack(_F32.pack(value))[0]
        except OverflowError:
            pass  # numpy's path words the error
    elif type(value) is int and -(2**31) <= value <= 2**31 - 1 and (name == "flag" or abs(value) < 2**53):
        return value if name == "flag" else _F32.unpack(_F32.pack(float(value)))[0]
    target = FEATURE_DTYPE[name]
    a = _numbers(name, value, target)
    if a.ndim > 1:
        raise ValueError(f"{name}: expected a scalar or a 1-D array, got shape {a.shape}")
    if a.ndim == 1 and len(a) != n:
        raise ValueError(f"{name}: expected a scalar or {n} values (one per feature), got {len(a)}")
    if a.ndim == 0:
        return _fitted(name, a, target).item()
    return a if _plain(a) else _fitted(name, a, target)


def _fields(fields, n):
    """The four fields for the C++ half, and the errors found meanwhile by field name.

    As the positions are checked in the C++ half, a field's error is raised
    only after it, so that a set with several faults says what it said when
    every check ran in order: positions, then the fields, then the chains.
    """
    values, errors = [], {}
    for name in _FIELDS:
        value = fields[name]
        try:
            values.append(_field(name, _DEFAULTS[name] if value is None else value, n))
        except (TypeError, ValueError, OverflowError) as e:
            errors[name] = e
            values.append(0 if name == "flag" else 0.0)
    return tuple(values), errors


def _check_count(n, what):
    if n > _COUNT_LIMIT:
        raise OverflowError(f"{what}: {n} records are beyond the 32-bit count limit of {_COUNT_LIMIT}")


def _chains(chains):
    """chains as a 1-D CHAIN_DTYPE array, or None for no chains at all."""
    if chains is None:
        return None
    c = np.asarray(chains)
    if c.dtype.names is not None:
        if c.dtype != CHAIN_DTYPE:
            raise TypeError(f"chains: expected CHAIN_DTYPE records, got dtype {c.dtype}")
        if c.ndim != 1:
            raise ValueError(f"chains: expected a 1-D array of CHAIN_DTYPE, got shape {c.shape}")
        _check_count(len(c), "chains")
        return c
    if c.shape in ((0,), (0, 3)):
        return np.zeros(0, CHAIN_DTYPE)  # an empty list: no chains, as findContours gives when it finds nothing
    if c.ndim != 2 or c.shape[1] != 3:
        raise TypeError(
            "chains: expected an array of CHAIN_DTYPE or an (M, 3) integer array of (start, length, closed), "
            f"got shape {c.shape}"
        )
    c = _numbers("chains", c, np.int32)
    _check_count(len(c), "chains")
    out = np.empty(len(c), CHAIN_DTYPE)
    for k, field in enumerate(CHAIN_DTYPE.names):
        out[field] = _fitted(f"chains {field}", c[:, k], np.int32, unit="chain")
    return out


_NONFINITE_HINT = " (allow_nonfinite=True accepts it)"


def _check_chains(c, n):
    """Refuses a chain that does not lie within the n features, in qmevo.read's words."""
    if c is None or len(c) == 0:
        return
    start = c["start"].astype(np.int64)
    length = c["length"].astype(np.int64)
    bad = (start < 0) | (length < 0) | (start + length > n)
    if not bad.any():
        return
    j = int(np.argmax(bad))
    s, k = int(start[j]), int(length[j])
    if s < 0:
        why = f"expected a chain start of 0 or more, found {s}"
    elif k < 0:
        why = f"expected a chain length of 0 or more, found {k}"
    else:
        why = f"expected a chain within the {n} features, found start {s} + length {k}"
    raise ValueError(f"chain {j}: {why}")


def _checked_chains(chains, n):
    """(chains for the C++ half, the error that refuses them or None): raised after the features' errors."""
    try:
        c = _chains(chains)
        _check_chains(c, n)
        return c, None
    except (TypeError, ValueError, OverflowError) as e:
        return None, e


def _built(made, values=(), errors=None, chain_error=None):
    """The set the C++ half made, or the first error in the order the checks run."""
    s, found = made
    found = dict(found or ())
    if "position" in found:
        raise ValueError(f"feature {found['position']}: expected a finite position" + _NONFINITE_HINT)
    for k, name in enumerate(_FIELDS):
        if errors and name in errors:
            raise errors[name]
        if name in found:
            i = found[name]
            raise OverflowError(f"{name}: {values[k][i]} (index {i}) does not fit {_describe(FEATURE_DTYPE[name])}")
    if chain_error is not None:
        raise chain_error
    return s


def _build(cls, x, y, fields, chains, allow_nonfinite):
    x = _numbers("x", x, np.float64)
    y = _numbers("y", y, np.float64)
    for name, a in (("x", x), ("y", y)):
        if a.ndim != 1:
            raise ValueError(f"{name}: expected a 1-D array, got shape {a.shape}")
    n = len(x)
    if len(y) != n:
        raise ValueError(f"y: expected {n} values (the length of x), got {len(y)}")
    _check_count(n, "features")
    if not _plain(x):
        x = _fitted("x", x, np.float64)
    if not _plain(y):
        y = _fitted("y", y, np.float64)
    values, errors = _fields(fields, n)
    c, chain_error = _checked_chains(chains, n)
    made = _fill_arrays(cls, x, y, values, c, bool(allow_nonfinite))
    return _built(made, values, errors, chain_error)


def from_arrays(cls, x, y, angle=0.0, weight=1.0, magnitude=1.0, flag=0, chains=None, *, allow_nonfinite=False):
    """A set from one array per field, written straight into the library's storage.

    ``x`` and ``y`` are 1-D arrays of the same length; ``angle``, ``weight``,
    ``magnitude`` and ``flag`` are scalars (broadcast) or one value per
    feature. ``chains`` is None or ``[]`` for no chains, an array of
    CHAIN_DTYPE, or an (M, 3) integer array of (start, length, closed).
    Arrays of bool, integers, float32 or float64 are read as they are, with
    any strides, and the records are written once, without the GIL and
    without a temporary record array. Values that do not fit their field (a
    flag or chain value beyond 32 bits, a float beyond float32 for angle,
    weight or magnitude) raise OverflowError naming the field. As qmevo.read,
    a NaN or infinite position raises ValueError naming the feature unless
    ``allow_nonfinite``, and a chain that does not lie within the features (a
    negative start or length, or start + length beyond the number of
    features) raises ValueError naming the chain. Called on a subclass, it
    gives an instance of the subclass (made by ``__new__``, as unpickling
    makes one; its ``__init__`` is not run).
    """
    fields = {"angle": angle, "weight": weight, "magnitude": magnitude, "flag": flag}
    return _build(cls, x, y, fields, chains, allow_nonfinite)


def _points(name, points):
    p = np.asarray(points)
    if p.size == 0 and p.ndim <= 3:
        return p.reshape(0, 2)
    if p.ndim == 3 and p.shape[1:] == (1, 2):
        return p.reshape(-1, 2)  # an OpenCV contour
    if p.ndim != 2 or p.shape[1] != 2:
        raise ValueError(
            f"{name}: expected an (N, 2) array of (x, y) or an OpenCV contour (N, 1, 2), got shape {p.shape}"
        )
    return p


def from_points(cls, points, angle=0.0, weight=1.0, magnitude=1.0, flag=0, chains=None, *, allow_nonfinite=False):
    """A set from an (N, 2) array of (x, y) points or an OpenCV contour of shape (N, 1, 2).

    Integer points (as OpenCV gives) are taken as image coordinates, read
    in place as from_arrays reads its arrays. For scikit-image's (row,
    column) contours pass ``c[:, ::-1]``. The other fields, ``chains`` and
    ``allow_nonfinite`` are as in from_arrays.
    """
    p = _points("points", points)
    fields = {"angle": angle, "weight": weight, "magnitude": magnitude, "flag": flag}
    return _build(cls, p[:, 0], p[:, 1], fields, chains, allow_nonfinite)


def _contour_points(k, c):
    """Contour k, not an (N, 1, 2) or (N, 2) array of a plain dtype, as one (or the error that names it)."""
    name = f"contours[{k}]"
    p = _points(name, c)
    p = _numbers(name, p, np.float64)
    return p if _plain(p) else _fitted(name, p, np.float64)


def from_contours(cls, contours, closed=True, angle=0.0, weight=1.0, magnitude=1.0, flag=0, *, allow_nonfinite=False):
    """A set with one chain per contour, from a list of contours as cv2.findContours gives them.

    Each contour is an (N, 1, 2) or (N, 2) array of (x, y) points; the
    features are the contours' points in order, and chain k starts at the
    first point of contour k and runs over its points. ``closed`` is one
    value for all chains or one per contour. An empty list gives an empty
    set with no chains. The list is taken as it is: each contour is read in
    place and written straight into the set's records, without the GIL. The
    other fields and ``allow_nonfinite`` are as in from_arrays, one value
    per feature of all contours together when not a scalar. One bare
    contour (an (N, 1, 2) or (N, 2) array) is refused: pass a list of
    contours, ``[c]``, or use from_points.
    """
    if isinstance(contours, np.ndarray) and contours.shape[-1:] == (2,) and contours.ndim in (2, 3):
        if contours.ndim == 2 or contours.shape[1] == 1:
            raise TypeError(
                f"contours: got one contour of shape {contours.shape}, not a list of contours; pass a list of "
                "contours ([contour]) for one chain, or use FeatureSet.from_points"
            )
    if not isinstance(contours, (list, tuple)):
        contours = list(contours)
    fields = {"angle": angle, "weight": weight, "magnitude": magnitude, "flag": flag}
    prepared = {}

    def prepare(n):
        # Called by the C++ half once the contours are read and counted.
        m = len(contours)
        if type(closed) is bool or (type(closed) is int and -(2**31) <= closed <= 2**31 - 1):
            closed_value = int(closed)
        else:
            closed_values = _numbers("closed", closed, np.int32)
            if closed_values.ndim > 1 or (closed_values.ndim == 1 and len(closed_values) != m):
                raise ValueError(f"closed: expected one value or {m} (one per contour), got shape {closed_values.shape}")
            closed_value = _fitted("closed", closed_values, np.int32)
            closed_value = closed_value.item() if closed_value.ndim == 0 else closed_value
        prepared["values"], prepared["errors"] = _fields(fields, n)
        return closed_value, prepared["values"]

    made = _fill_contours(cls, contours, _contour_points, prepare, bool(allow_nonfinite))
    return _built(made, prepared["values"], prepared["errors"])


def from_records(cls, records, chains=None, *, allow_nonfinite=False):
    """A set from a 1-D array of FEATURE_DTYPE records, copied once into the library's storage.

    An array whose dtype is exactly FEATURE_DTYPE is copied as one block of
    bytes, without the GIL. ``chains`` and ``allow_nonfinite`` are as in
    from_arrays.
    """
    r = np.asarray(records)
    if r.dtype != FEATURE_DTYPE:
        raise TypeError(f"records: expected an array of qmevo.FEATURE_DTYPE, got dtype {r.dtype}")
    if r.ndim != 1:
        raise ValueError(f"records: expected a 1-D array, got shape {r.shape}")
    _check_count(len(r), "features")
    c, chain_error = _checked_chains(chains, len(r))
    return _built(_fill_records(cls, r, c, bool(allow_nonfinite)), chain_error=chain_error)


def _restore(cls, state):
    """A set of type ``cls`` from what ``__getstate__`` gave: the unpickling half of ``__reduce_ex__``."""
    s = cls.__new__(cls)
    s.__setstate__(state)
    return s


def _restore_blocks(cls, features, chains, rect, transform):
    """A set of type ``cls`` from its blocks' buffers: the unpickling half of protocol 5."""
    return _restore_buffers(cls, features, chains, rect, transform)


def _block_buffer(view):
    b = view.view(np.uint8)
    b.flags.writeable = False  # unpickled in-band as bytes, the form __setstate__ also takes
    return pickle.PickleBuffer(b)


def __reduce_ex__(self, protocol):
    # Protocol 5 hands the pickler the set's own blocks: out of band
    # (buffer_callback) they are not copied at all, and in band they are
    # written once, into the pickle. Protocols 0 and 1 would rebuild the set
    # through copyreg's object reconstructor, which cannot make an extension
    # instance; every older protocol goes through the set's own state instead.
    if protocol >= 5:
        features, chains = _block_buffer(self.features), _block_buffer(self.chains)
        return (_restore_blocks, (type(self), features, chains, self.rect, self.transform))
    return (_restore, (type(self), self.__getstate__()))


FeatureSet.__reduce_ex__ = __reduce_ex__
del __reduce_ex__


def _per_chain(dtype, status, values):
    out = np.zeros(len(status), dtype)
    out["status"] = status
    out["taken"] = status >= 0
    return out, values


def boxes(self, weighted=False):
    """Per chain, the library's box of its features: a CHAIN_BOX_DTYPE array, one row per chain.

    Row j is what ``bounding_box(weighted)`` gives on a set of chain j's
    features alone, bit for bit, computed in one call without copying them
    (the GIL is released meanwhile). ``taken`` is False, and the box zeros,
    when no feature of the chain takes part or the chain lies outside the
    features; ``status`` then says which (qmevo.NoFeaturesError's or
    OutOfRangeError's status). As bounding_box, not a pixel crop.
    """
    out, v = _per_chain(CHAIN_BOX_DTYPE, *self._chain_boxes(bool(weighted)))
    for k, name in enumerate(("x", "y", "width", "height")):
        out[name] = v[:, k]
    return out


def boxes_exact(self, weighted=False):
    """Per chain, the exact box of its features: a CHAIN_BOX_EXACT_DTYPE array, as boxes() is for bounding_box_exact."""
    out, v = _per_chain(CHAIN_BOX_EXACT_DTYPE, *self._chain_boxes_exact(bool(weighted)))
    for k, name in enumerate(("x", "y", "width", "height")):
        out[name] = v[:, k]
    return out


def principal_rects(self, weighted=False):
    """Per chain, the enclosing rectangle on the principal axes of its features: a CHAIN_RECT_DTYPE array.

    Fields ``center`` (2,), ``x_length``, ``y_length``, ``angle`` and
    ``corners`` (4, 2), bit for bit what ``principal_rect(weighted)`` gives on
    a set of the chain's features alone. A chain's failure does not raise:
    ``taken`` is False and ``status`` holds it (NoFeaturesError's when no
    feature takes part, qmevo.Error's bad argument for a position that is
    not finite, OutOfRangeError's for a chain outside the features).
    """
    out, v = _per_chain(CHAIN_RECT_DTYPE, *self._chain_principal_rects(bool(weighted)))
    out["center"] = v[:, 0:2]
    out["x_length"] = v[:, 2]
    out["y_length"] = v[:, 3]
    out["angle"] = v[:, 4]
    out["corners"] = v[:, 5:13].reshape(-1, 4, 2)
    return out


for _f in (boxes, boxes_exact, principal_rects):
    _f.__qualname__ = f"FeatureSet.{_f.__name__}"
    setattr(FeatureSet, _f.__name__, _f)
del _f, boxes, boxes_exact, principal_rects

for _f in (from_arrays, from_points, from_contours, from_records):
    _f.__qualname__ = f"FeatureSet.{_f.__name__}"
    setattr(FeatureSet, _f.__name__, classmethod(_f))
del _f, from_arrays, from_points, from_contours, from_records


def read(path, *, chains=None, allow_nonfinite=False, max_memory=None, ignore_unknown=False):
    """A FeatureSet from a feature file, read by the qmevo-features tool's readers.

    {formats}, gzip-compressed or not (docs/formats.md says how each is
    recognised and what it holds); ``chains``: the path of the chains of a
    {chained} feature file ({chains_file}). "-" is standard input. The rules
    are the tool's: NaN and infinite positions are refused unless
    ``allow_nonfinite``. The GIL is released while reading. A fault in the
    file raises ValueError with the tool's message ("file:line:column: ...");
    a file that cannot be opened or read raises the matching OSError
    (FileNotFoundError, PermissionError, IsADirectoryError, ...).
    ``max_memory``: how much memory reading may take, in bytes or as text
    such as "512M" or "2G" (default: half the machine's memory, or of the
    address-space limit where one is set); a file that needs more, or memory
    that runs out, raises MemoryError. ``ignore_unknown``: a CSV's columns
    of names the readers do not know (``label``, ``score``) are skipped
    rather than refused.
    """
    paths = [os.fsencode(path), None if chains is None else os.fsencode(chains)]
    if any(p is not None and b"\0" in p for p in paths):
        raise ValueError("embedded null byte")  # as open() refuses it; the C++ reader would stop there
    for p in paths:
        if p is not None and not p:  # as open("") fails; the reader takes "" for no file at all
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), "")
    # The readers check the positions and the chains by the same rules, and
    # write the records straight into the set's blocks.
    return _read(paths[0], paths[1], bool(allow_nonfinite), max_memory, bool(ignore_unknown))


# The formats named as the readers' table names them, so that a new format
# needs no edit here (python -OO leaves no docstring to fill).
if read.__doc__:
    read.__doc__ = read.__doc__.format(**_format_words)



def _qualified(name, impl, signature=None, owner="FeatureSet"):
    """impl, a method of the extension, as a Python function of its real name, signature and docstring.

    The extension's own methods call themselves ``PyCapsule.<name>`` (the
    object pybind11 binds them to); these wrappers are what introspection,
    help(), pickling by reference and tracebacks then see.
    """

    def method(*args, **kwargs):
        return impl(*args, **kwargs)

    method.__name__ = name
    method.__qualname__ = f"{owner}.{name}"
    method.__module__ = __name__
    method.__doc__ = impl.__doc__
    method.__signature__ = inspect.signature(impl) if signature is None else signature
    return method


_SELF = inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)
_GETTER = inspect.Signature([_SELF])
_SETTER = inspect.Signature([_SELF, inspect.Parameter("value", inspect.Parameter.POSITIONAL_ONLY)])


for _name, _v in list(vars(FeatureSet).items()):
    if type(_v).__name__ == "instancemethod":
        # The pickling pair carries no signature line of its own.
        _signature = {"__getstate__": _GETTER, "__setstate__": _SETTER.replace(parameters=[
            _SELF, inspect.Parameter("state", inspect.Parameter.POSITIONAL_ONLY)])}.get(_name)
        setattr(FeatureSet, _name, _qualified(_name, _v.__func__, _signature))
    elif isinstance(_v, staticmethod):
        setattr(FeatureSet, _name, staticmethod(_qualified(_name, _v.__func__)))
    elif isinstance(_v, property):
        _accessors = [None if f is None else _qualified(_name, f, sig) for f, sig in ((_v.fget, _GETTER), (_v.fset, _SETTER))]
        setattr(FeatureSet, _name, property(*_accessors, doc=_v.__doc__))
FeatureSet.__reduce_ex__.__qualname__ = "FeatureSet.__reduce_ex__"
del _name, _v, _accessors, _signature


for _t in (FeatureSet, IntBox, PixelBox, Box, PrincipalRect, Transform, Featurelets, Error, NoFeaturesError, OutOfRangeError):
    _t.__module__ = __name__
del _t
