"""The constructors that write straight into the set, pickling by buffers, convert(out=), subclasses and names."""
import copy
import inspect
import math
import pickle

import numpy as np
import pytest

import qmevo

F = qmevo.FeatureSet


def expected(x, y, angle=0.0, weight=1.0, magnitude=1.0, flag=0):
    """The records as numpy's own casts make them, field by field."""
    r = np.zeros(len(x), qmevo.FEATURE_DTYPE)
    r["x"], r["y"] = np.asarray(x).astype(np.float64), np.asarray(y).astype(np.float64)
    for name, v in (("angle", angle), ("weight", weight), ("magnitude", magnitude), ("flag", flag)):
        r[name] = np.asarray(v).astype(qmevo.FEATURE_DTYPE[name])
    return r


RNG = np.random.default_rng(7)
BASE = RNG.normal(0.0, 1e6, (9, 2))
BASE[0] = [2.0**53 + 1, -(2.0**60) - 3]  # values that a float32 or float64 rounding would show
INTS = np.array([[2**62 + 1, -(2**61) - 1], [3, -4], [-(2**63), 2**63 - 1]], np.int64)

# Every form people pass, each read in place (or by the fallback for the rare dtypes).
POINTS = {
    "float64": BASE,
    "float32": BASE.astype(np.float32),
    "float16": np.array([[1.5, -2.25], [65504.0, 3e-5]], np.float16),
    "int32": BASE[1:].astype(np.int32),
    "int64 beyond 2**53": INTS,
    "uint64": np.array([[2**64 - 1, 0], [2**63 + 2**11 + 1, 5]], np.uint64),
    "uint8": np.array([[255, 0], [7, 9]], np.uint8),
    "int8": np.array([[-128, 127]], np.int8),
    "bool": np.array([[True, False], [False, True]]),
    "big-endian float64": BASE.astype(">f8"),
    "big-endian int32": BASE[1:].astype(">i4"),
    "long double": BASE.astype(np.longdouble),
    "strided": BASE[::2],
    "fortran order": np.asfortranarray(BASE),
    "a column view, reversed": BASE[::-1, ::-1],
    "opencv (N, 1, 2) int32": BASE[1:].astype(np.int32)[:, None, :],
    "a list of lists": BASE.tolist(),
    "python ints beyond int64": [[2**70, 1], [3, -(2**65)]],
    "unaligned": np.ndarray((9, 2), np.float64, np.frombuffer(b"\0" + BASE.tobytes(), np.uint8), offset=1),
}


@pytest.mark.parametrize("points", POINTS.values(), ids=POINTS.keys())
def test_every_form_of_points_gives_numpys_casts_bit_for_bit(points):
    p = np.asarray(points, dtype=object if isinstance(points, list) else None)
    p = p.reshape(-1, 2)
    xs = np.array([float(v) for v in p[:, 0]]) if p.dtype == object else p[:, 0]
    ys = np.array([float(v) for v in p[:, 1]]) if p.dtype == object else p[:, 1]
    want = expected(xs, ys).tobytes()
    assert F.from_points(points).features.tobytes() == want
    if not isinstance(points, list):
        flat_points = np.asarray(points).reshape(-1, 2)
        assert F.from_arrays(flat_points[:, 0], flat_points[:, 1]).features.tobytes() == want
        k = len(flat_points) // 2
        s = F.from_contours([flat_points[:k], flat_points[k:]])
        assert s.features.tobytes() == want and s.chains.tolist() == [(0, k, 1), (k, len(flat_points) - k, 1)]


# x and y of two dtypes (from_arrays only, as points share one): each read by its own type.
MIXED = {
    "float64 and int32": (BASE[1:, 0], BASE[1:, 1].astype(np.int32)),
    "int64 beyond 2**53 and float32": (INTS[:, 0], BASE[:3, 1].astype(np.float32)),
    "uint8 and bool": (np.array([255, 0, 7], np.uint8), np.array([True, False, True])),
    "float32 strided and float64 reversed": (BASE[::2, 0].astype(np.float32), BASE[::-2, 1]),
    "one point": (np.array([1.5]), np.array([-3], np.int16)),
    "no point": (np.zeros(0), np.zeros(0, np.int32)),
}


@pytest.mark.parametrize("x, y", MIXED.values(), ids=MIXED.keys())
def test_x_and_y_of_two_dtypes_give_numpys_casts_bit_for_bit(x, y):
    assert F.from_arrays(x, y, weight=0.5, flag=7).features.tobytes() == expected(x, y, weight=0.5, flag=7).tobytes()


FIELDS = {
    "float64 weights": {"weight": np.linspace(-2, 3e38, 4)},
    "int64 angles beyond 2**24": {"angle": np.array([2**24 + 1, 2**62 + 1, -3, 0], np.int64)},
    "uint64 magnitudes": {"magnitude": np.array([2**64 - 1, 1, 2, 3], np.uint64)},
    "float32 strided": {"magnitude": np.arange(8, dtype=np.float32)[::2]},
    "bool weights and flags": {"weight": np.array([True, False, True, True]), "flag": np.array([1, 0, 1, 0], bool)},
    "flags at the int32 ends": {"flag": np.array([-(2**31), 2**31 - 1, 0, -1], np.int64)},
    "uint32 flags": {"flag": np.array([0, 2**31 - 1, 5, 6], np.uint32)},
    "uint64 flags": {"flag": np.array([0, 2**31 - 1, 5, 6], np.uint64)},
    "int16 flags": {"flag": np.array([-(2**15), 2**15 - 1, 0, 1], np.int16)},
    "big-endian int64 flags at the int32 ends": {"flag": np.array([-(2**31), 2**31 - 1, 0, 1], ">i8")},
    "an int64 scalar flag of -2**31": {"flag": np.int64(-(2**31))},
    "big-endian float64": {"angle": np.array([0.1, 0.2, 1e38, -1e-45], ">f8")},
    "python scalars": {"angle": 0.1, "weight": 2**53 - 1, "magnitude": 3.4028235e38, "flag": -(2**31)},
    "numpy scalars": {"angle": np.float64(0.1), "weight": np.float32(0.3), "magnitude": np.int8(-3),
                      "flag": np.uint16(9)},
    "a long double scalar": {"angle": np.longdouble(1) / 3},
    "a scalar rounding down to float32's largest": {"weight": 3.40282356e38},
}


@pytest.mark.parametrize("fields", FIELDS.values(), ids=FIELDS.keys())
def test_fields_of_every_dtype_give_numpys_casts_bit_for_bit(fields):
    x, y = np.arange(4.0), np.arange(4.0) * 2
    want = expected(x, y, **{k: v for k, v in fields.items()}).tobytes()
    assert F.from_arrays(x, y, **fields).features.tobytes() == want
    assert F.from_points(np.stack([x, y], 1), **fields).features.tobytes() == want
    assert F.from_contours([np.stack([x, y], 1)[:1], np.stack([x, y], 1)[1:]], **fields).features.tobytes() == want


# Values that do not fit, and what each says. The flag's lowest value, -2**31, fits.
REFUSED = [
    (dict(flag=np.array([0, 2**31], np.int64)), "flag: 2147483648 (index 1) does not fit a signed 32-bit integer"),
    (dict(flag=np.array([-(2**31) - 1, 0], np.int64)), "flag: -2147483649 (index 0) does not fit a signed 32-bit integer"),
    (dict(flag=np.array([3_000_000_000, 0], np.uint32)), "flag: 3000000000 (index 0) does not fit a signed 32-bit integer"),
    (dict(flag=np.array([1, 2**63], np.uint64)), "flag: 9223372036854775808 (index 1) does not fit a signed 32-bit integer"),
    (dict(flag=2**31), "flag: 2147483648 does not fit a signed 32-bit integer"),
    (dict(weight=np.array([1.0, 1e300])), "weight: 1e+300 (index 1) does not fit a 32-bit float"),
    (dict(angle=-1e39), "angle: -1e+39 does not fit a 32-bit float"),
    (dict(magnitude=np.array([np.longdouble("1e4000"), 1.0])), "magnitude: "),
]


@pytest.mark.parametrize("fields, message", REFUSED)
def test_a_value_that_does_not_fit_is_refused_naming_field_value_and_type(fields, message):
    for build in (lambda: F.from_arrays([0.0, 1.0], [0.0, 1.0], **fields),
                  lambda: F.from_contours([np.zeros((1, 1, 2), np.int32), np.ones((1, 2))], **fields)):
        with pytest.raises(OverflowError) as info:
            build()
        assert str(info.value).startswith(message)


def test_the_first_fault_is_said_in_the_order_the_checks_run():
    nan_x = [math.nan, 1.0]
    chains = [[0, 5, 0]]
    # A position before any field, a field before the chains, the fields in their order.
    with pytest.raises(ValueError, match="^feature 0: expected a finite"):
        F.from_arrays(nan_x, [0.0, 0.0], weight=[1e300, 1.0], flag=[0.5, 1], chains=chains)
    with pytest.raises(OverflowError, match="^angle"):
        F.from_arrays([0.0, 1.0], [0.0, 0.0], angle=[1e300, 1.0], weight=1e300, chains=chains)
    with pytest.raises(TypeError, match="^weight: expected numbers"):
        F.from_arrays([0.0, 1.0], [0.0, 0.0], weight=["a", "b"], magnitude=[1e300, 0], chains=chains)
    with pytest.raises(ValueError, match="^chain 0"):
        F.from_arrays([0.0, 1.0], [0.0, 0.0], chains=chains)
    with pytest.raises(ValueError, match="^feature 1: expected a finite"):
        F.from_arrays([0.0, math.nan], np.array([1, 2], np.int32))  # x and y of two dtypes
    with pytest.raises(ValueError, match="^feature 1: expected a finite"):
        F.from_records(np.array([(0, 0, 0, 1, 1, 0), (math.inf, 0, 0, 1, 1, 0)], qmevo.FEATURE_DTYPE), chains=chains)


def test_a_position_far_into_a_large_set_is_named_by_its_own_index():
    # Beyond the pieces the copies look at one at a time, and beyond the first contour.
    x = np.zeros(10_000)
    x[[7_001, 9_000]] = [math.nan, math.inf]
    r = np.zeros(len(x), qmevo.FEATURE_DTYPE)
    r["x"] = x
    for build in (lambda: F.from_records(r), lambda: F.from_arrays(x, x), lambda: F.from_points(np.stack([x, x], 1)),
                  lambda: F.from_contours([np.stack([x, x], 1)[:5000], np.stack([x, x], 1)[5000:]])):
        with pytest.raises(ValueError, match="^feature 7001: expected a finite position"):
            build()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: F.from_arrays(np.zeros((3, 1)), np.zeros(3)), ValueError, "x: expected a 1-D array, got shape (3, 1)"),
        (lambda: F.from_arrays(np.zeros(3), np.zeros((3, 1))), ValueError, "y: expected a 1-D array, got shape (3, 1)"),
        (lambda: F.from_contours([np.zeros((2, 2)), np.zeros((2, 3))]), ValueError, "contours[1]: expected an (N, 2)"),
        (lambda: F.from_contours([np.zeros((4, 3, 2), np.int32)]), ValueError, "contours[0]: expected an (N, 2)"),
        (lambda: F.from_contours([np.zeros((2, 2)), [["a", "b"]]]), TypeError, "contours[1]: expected numbers"),
        (lambda: F.from_contours([np.zeros((2, 2))], closed=[1, 0]), ValueError, "closed: expected one value or 1"),
        (lambda: F.from_contours([np.zeros((2, 2))], weight=[1.0]), ValueError, "weight: expected a scalar or 2"),
    ],
)
def test_shapes_and_kinds_are_refused_by_name(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(message)


def image_contours():
    cv2 = pytest.importorskip("cv2")
    img = np.zeros((120, 160), np.uint8)
    cv2.circle(img, (40, 40), 20, 200, -1)
    cv2.rectangle(img, (90, 20), (140, 60), 120, -1)
    cv2.ellipse(img, (80, 95), (30, 12), 20, 0, 360, 255, -1)
    contours, _ = cv2.findContours(cv2.Canny(img, 50, 150), cv2.RETR_LIST, cv2.CHAIN_APPROX_NONE)
    assert len(contours) >= 3
    return contours


def test_from_contours_on_an_images_contours_is_one_set_per_contour_joined():
    contours = image_contours()
    s = F.from_contours(contours, closed=[k % 2 for k in range(len(contours))], weight=0.5)
    parts = [F.from_points(c, weight=0.5) for c in contours]
    assert s.features.tobytes() == b"".join(p.features.tobytes() for p in parts)
    starts = np.cumsum([0] + [len(c) for c in contours])[:-1]
    assert s.chains.tolist() == [(int(a), len(c), k % 2) for k, (a, c) in enumerate(zip(starts, contours))]
    assert F.from_contours(iter(contours)).features.tobytes() == F.from_contours(tuple(contours)).features.tobytes()
    # What the per-chain boxes give is each contour's own box, as cv2.boundingRect gives the pixel box.
    assert [tuple(b)[2:] for b in s.boxes()] == [tuple(p.bounding_box()) for p in parts]


class Sub(F):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda: Sub.from_points([[1.0, 2.0]]),
        lambda: Sub.from_arrays([1.0], [2.0]),
        lambda: Sub.from_contours([np.zeros((2, 2))]),
        lambda: Sub.from_records(np.zeros(2, qmevo.FEATURE_DTYPE)),
        lambda: copy.copy(Sub.from_points([[1.0, 2.0]])),
        lambda: copy.deepcopy(Sub.from_points([[1.0, 2.0]])),
        *(lambda p=p: pickle.loads(pickle.dumps(Sub.from_points([[1.0, 2.0]]), p))
          for p in range(pickle.HIGHEST_PROTOCOL + 1)),
    ],
)
def test_constructors_copies_and_pickles_give_the_subclass(make):
    s = make()
    assert type(s) is Sub and len(s) >= 1 and s.bounding_box_exact() is not None


class NeedsArguments(F):
    def __init__(self, name, size):  # never run by the constructors, copies and unpickling
        raise AssertionError("__init__ ran")


class NewGivesASet(F):
    def __new__(cls, *args):
        return F(1)


class NewGivesSomethingElse(F):
    def __new__(cls, *args):
        return object()


@pytest.mark.parametrize(
    "make",
    [
        lambda cls: cls.from_points([[1.0, 2.0]]),
        lambda cls: cls.from_contours([np.zeros((2, 2))]),
        lambda cls: cls.from_records(np.zeros(2, qmevo.FEATURE_DTYPE)),
    ],
)
def test_a_subclass_is_made_by_its_new_and_one_whose_new_gives_no_fresh_set_is_refused(make):
    s = make(NeedsArguments)
    assert type(s) is NeedsArguments and s.features.tobytes() == make(F).features.tobytes()
    assert type(copy.copy(s)) is NeedsArguments and type(pickle.loads(pickle.dumps(s, 5))) is NeedsArguments
    for cls, words in ((NewGivesASet, "__new__ returned an initialised FeatureSet"),
                       (NewGivesSomethingElse, "__new__ did not return a FeatureSet")):
        with pytest.raises(TypeError) as info:
            make(cls)
        assert str(info.value) == f"{cls!r}.{words}"


def test_protocol_5_hands_out_the_sets_own_blocks_and_reads_them_back():
    s = F.from_arrays(np.arange(5.0), np.arange(5.0) ** 2, chains=[[0, 3, 1], [3, 2, 0]])
    s.transform = qmevo.Transform.from_matrix([[0.0, -1.0, 3.0], [2.0, 0.0, 1.0]])
    s.rect = (1, 2, 3, 4)
    buffers = []
    data = pickle.dumps(s, protocol=5, buffer_callback=buffers.append)
    assert len(data) < 400 and len(buffers) == 2  # the blocks are not in the pickle
    assert np.frombuffer(buffers[0].raw(), np.uint8).ctypes.data == s.features.ctypes.data  # not copied either
    for other in (pickle.loads(data, buffers=buffers), pickle.loads(pickle.dumps(s, protocol=5))):
        assert other.features.tobytes() == s.features.tobytes() and other.chains.tobytes() == s.chains.tobytes()
        assert other.rect == (1, 2, 3, 4) and other.transform == s.transform
    with pytest.raises(ValueError, match="features holds 33 bytes"):
        pickle.loads(data, buffers=[b"\0" * 33, buffers[1]])
    with pytest.raises(TypeError, match="chains must be a contiguous buffer"):
        pickle.loads(data, buffers=[buffers[0], np.zeros(6, np.int32)[::2]])


def test_convert_into_out_reuses_its_storage_and_equals_a_fresh_conversion():
    a = F.from_arrays(np.arange(1000.0), np.arange(1000.0), angle=0.5, chains=[[0, 1000, 1]])
    a.transform = qmevo.Transform(2.0, 0.25, (3.0, 4.0))
    b = F.from_arrays(np.arange(10.0), -np.arange(10.0), chains=[[0, 4, 0], [4, 6, 1]])
    out = a.convert()
    address = out.records.ctypes.data
    assert b.convert(out=out) is out and out.records.ctypes.data == address  # smaller: the same storage
    fresh = b.convert()
    for name in ("records", "chain_start", "chain_length", "chain_closed"):
        assert getattr(out, name).tobytes() == getattr(fresh, name).tobytes() and not getattr(out, name).flags.writeable
    assert a.convert(out=out).records.tobytes() == a.convert().records.tobytes()


@pytest.mark.parametrize(
    "hold, error, words",
    [
        (lambda f: f.records, BufferError, "out.records is referenced elsewhere"),
        (lambda f: f.chain_closed, BufferError, "out.chain_closed is referenced elsewhere"),
        (lambda f: f.records[::2], BufferError, "out.records is referenced elsewhere"),
        (lambda f: np.asarray(f.records.base), BufferError, "a view of out's arrays"),
        (lambda f: memoryview(f.chain_start), BufferError, "out.chain_start is referenced elsewhere"),
    ],
)
def test_convert_into_out_refuses_while_its_arrays_are_held(hold, error, words):
    s = F.from_arrays(np.arange(4.0), np.arange(4.0), chains=[[0, 4, 1]])
    out = s.convert()
    held = hold(out)
    before = out.records.tobytes()
    with pytest.raises(error) as info:
        F.from_arrays(np.arange(4000.0), np.arange(4000.0)).convert(out=out)
    assert words in str(info.value) and "REPL `_`" in str(info.value)
    assert out.records.tobytes() == before and np.asarray(held).size > 0  # untouched, still readable
    del held
    assert len(F.from_arrays(np.arange(4000.0), np.arange(4000.0)).convert(out=out)) == 4000


def test_convert_refuses_an_out_that_is_no_result():
    s = F(2)
    with pytest.raises(TypeError, match="out must be a qmevo.Featurelets that convert"):
        s.convert(out=np.zeros(2, qmevo.FEATURELET_DTYPE))
    made = qmevo.Featurelets(np.zeros(2, qmevo.FEATURELET_DTYPE), *(np.zeros(0, np.int32) for _ in range(3)))
    with pytest.raises(TypeError, match="made by hand"):
        s.convert(out=made)


def test_counts_take_any_integer_and_a_negative_one_is_named():
    s = F(np.int64(3), np.uint8(2))
    assert (len(s), len(s.chains)) == (3, 2)
    s.alloc(np.int32(4), np.int16(1))
    s.resize(np.uint64(5))
    assert (len(s), len(s.chains)) == (5, 1)
    for call, name in ((lambda: F(-1), "n_features"), (lambda: F(0, -2), "n_chains"),
                       (lambda: s.resize(np.int64(-3)), "n_features"), (lambda: s.alloc(1, -1), "n_chains")):
        with pytest.raises(qmevo.OutOfRangeError) as info:
            call()
        assert str(info.value).startswith(f"{name}: expected a count of 0 or more, got -")
        assert info.value.status & 0xFFFFFFFF == 0x80000461
    assert (len(s), len(s.chains)) == (5, 1)  # refused before anything changed


def test_every_method_and_accessor_has_its_real_qualname():
    seen = 0
    for name, v in vars(F).items():
        for f in (v.fget, v.fset) if isinstance(v, property) else (getattr(v, "__func__", v),):
            if callable(f):
                assert f.__qualname__ == f"FeatureSet.{name}", name
                seen += 1
    assert seen > 25
    assert F(1).bounding_box.__qualname__ == "FeatureSet.bounding_box"
    assert str(inspect.signature(F.convert)) == "(self, /, out=None)"


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda m: m._fill_arrays(F, np.zeros(3), np.zeros(2), (0.0, 1.0, 1.0, 0), None, False), "x, y"),
        (lambda m: m._fill_arrays(F, np.zeros(3), np.zeros(3), (np.zeros(2), 1.0, 1.0, 0), None, False), "angle"),
        (lambda m: m._fill_arrays(F, np.zeros(3), np.zeros(3), (0.0, 1.0, 1.0, np.zeros(3)), None, False), "flag"),
        (lambda m: m._fill_arrays(F, np.zeros((3, 1)), np.zeros(3), (0.0, 1.0, 1.0, 0), None, False), "x"),
        (lambda m: m._fill_arrays(dict, np.zeros(3), np.zeros(3), (0.0, 1.0, 1.0, 0), None, False), "subclass"),
        (lambda m: m._fill_contours(F, [np.zeros((2, 2))], None, lambda n: (np.zeros(1), (0.0, 1.0, 1.0, 0)), False),
         "closed"),
        (lambda m: m._fill_contours(F, [[1]], lambda k, c: c, lambda n: (1, (0.0, 1.0, 1.0, 0)), False),
         "contours[0]"),
    ],
)
def test_the_cpp_halves_refuse_what_would_read_past_an_array(call, words):
    # The Python half checks first; these are what a wrong call into the module itself meets.
    with pytest.raises(TypeError) as info:
        call(qmevo._qmevo)
    assert words in str(info.value)


GUARD_CHILD = r"""
import ctypes, mmap
import numpy as np
import qmevo

# Arrays that end where a page no process may read begins: a read past one faults.
page = mmap.PAGESIZE
m = mmap.mmap(-1, 2 * page)
base = ctypes.addressof(ctypes.c_char.from_buffer(m))
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
assert libc.mprotect(base + page, page, 0) == 0, ctypes.get_errno()

def at_end(dtype, n):
    a = np.frombuffer(m, dtype, n, page - np.dtype(dtype).itemsize * n)
    a[:] = 1
    return a

n = 64
F = qmevo.FeatureSet
F.from_arrays(at_end(np.float64, n), at_end(np.float64, n)[::-1])
F.from_arrays(np.zeros(n), np.zeros(n), angle=at_end(np.float64, n), weight=at_end(np.float32, n),
              magnitude=at_end(np.int16, n), flag=at_end(np.int64, n))
F.from_points(at_end(np.int32, 2 * n).reshape(n, 1, 2))
F.from_contours([np.zeros((3, 2)), at_end(np.float64, 2 * n).reshape(n, 2)], closed=at_end(np.int32, 2))
records = np.frombuffer(m, qmevo.FEATURE_DTYPE, n, page - 32 * n)
chains = np.frombuffer(m, qmevo.CHAIN_DTYPE, 2, page - 32 * n - 24)
chains[:] = (0, 1, 0)
F.from_records(records, chains=chains)
print("ok")
"""


def test_no_copy_reads_past_the_end_of_an_array():
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", GUARD_CHILD], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.strip()) == (0, "ok"), run.stderr[-2000:]
