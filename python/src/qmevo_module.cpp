// The Python extension module qmevo._qmevo, on the C++ interface.
//
// Threads. Every call that does real work (queries, conversion, copies,
// pickling, building a set from arrays, sizing) takes what it needs from its
// Python arguments while holding the GIL, releases the GIL around C++ work on
// plain memory only, and makes its Python results after taking the GIL back.
// Nothing in a GIL-free region creates, copies or drops a Python reference.
// A set's own lock (shared for reading, exclusive for changing) is held only
// around plain C++ work, never across a call into Python, and nobody waits
// for it while holding the GIL; so the two cannot deadlock.
//
// The transform lives twice: as plain values beside the C handle, read under
// the set's lock by GIL-free copies, and as the qmevo.Transform object that
// Python sees, touched only with the GIL. Both change together, with the GIL
// and the exclusive lock held.
//
// A FeatureSet's feature and chain blocks are handed to numpy as writable
// views; while any view lives, nothing may move the blocks, so alloc, resize
// and clear raise BufferError. Records that growth adds are zeros, as
// numpy.zeros and std::vector::resize give.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qmevo/synth_featureSet.hpp"

namespace py = pybind11;

namespace qmevo::python {
namespace {

using SharedLock = std::shared_lock<std::shared_mutex>;
using ExclusiveLock = std::unique_lock<std::shared_mutex>;

constexpr long long kCountLimit = std::numeric_limits<int32_t>::max();

// The pure-Python types of the package (qmevo/_types.py), looked up once.
struct Types {
    py::handle box, intBox, pixelBox, principalRect, transform, featurelets, error, noFeatures, outOfRange;
};

Types& types() {
    static Types t = [] {
        // The references are kept for the life of the interpreter.
        py::module_ m = py::module_::import("qmevo._types");
        auto get = [&m](const char* name) { return py::object(m.attr(name)).release(); };
        return Types{get("Box"),         get("IntBox"), get("PixelBox"),        get("PrincipalRect"),  get("Transform"),
                     get("Featurelets"), get("Error"),  get("NoFeaturesError"), get("OutOfRangeError")};
    }();
    return t;
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Sets the package's exception for a failing status, with @p message.
void setStatusError(int32_t status, const std::string& message) {
    const Types& t = types();
    const py::handle cls = status == errNoFeatures ? t.noFeatures : status == errOutOfRange ? t.outOfRange : t.error;
    const py::object exc = cls(message, status);
    PyErr_SetObject(cls.ptr(), exc.ptr());
}

[[noreturn]] void raiseStatus(int32_t status, const std::string& message) {
    setStatusError(status, message);
    throw py::error_already_set();
}

std::string typeName(py::handle o) {
    return py::str(py::type::of(o).attr("__name__"));
}

// A Transform as Python gave it: scale, rotation and translation, or a
// general affine whose coefficients go to the library as they are. Both go
// through the C++ set's own setTransform, as C++ code would call it.
struct TransformValues {
    bool general = false;
    qmevo::Transform srt{};
    qxform_affine affine{};
};

bool sameTransform(const std::optional<TransformValues>& a, const std::optional<TransformValues>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->general == b->general && std::memcmp(&a->srt, &b->srt, sizeof(qmevo::Transform)) == 0 &&
           std::memcmp(&a->affine, &b->affine, sizeof(qxform_affine)) == 0;
}

void applyTransform(qmevo::FeatureSet& set, const TransformValues& v) {
    if (v.general) {
        set.setTransform(v.affine);
    } else {
        set.setTransform(v.srt);
    }
}

struct Set {
    qmevo::FeatureSet set;
    mutable std::shared_mutex lock;
    std::atomic<int> views{0};  // live numpy views of the blocks; read by resizing calls under the lock
    // Written only with the GIL and the exclusive lock held; read with either.
    std::optional<TransformValues> transform;
    // With the GIL only: the Python object for `transform`, made when first asked for.
    py::object transformObject;

    Set() = default;
    Set(qmevo::FeatureSet s, std::optional<TransformValues> t) : set(std::move(s)), transform(t) {}
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
};

}  // namespace
}  // namespace qmevo::python

// A set whose __init__ never ran (FeatureSet.__new__ called alone) holds no
// C++ object, and pybind11 would hand the methods fresh, unconstructed
// memory for it. Every cast to a set checks that one was constructed.
namespace pybind11::detail {
template <>
class type_caster<qmevo::python::Set> : public type_caster_base<qmevo::python::Set> {
public:
    bool load(handle src, bool convert) {
        if (!type_caster_base<qmevo::python::Set>::load(src, convert)) return false;
        if (value == nullptr) return true;  // None, where a pointer is taken
        auto* inst = reinterpret_cast<instance*>(src.ptr());
        if (!inst->get_value_and_holder(get_type_info(typeid(qmevo::python::Set))).holder_constructed()) {
            throw type_error("FeatureSet.__init__() was not called: the set was only allocated by __new__");
        }
        return true;
    }
};
}  // namespace pybind11::detail

namespace qmevo::python {
namespace {

// A constructed, empty set. Construction does not write the rectangle, so
// it starts as the null rectangle here rather than as whatever memory held.
qmevo::FeatureSet blankSet() {
    qmevo::FeatureSet out;
    out.rect() = qstd_rect32{0, 0, 0, 0};
    return out;
}

// Takes the lock while holding the GIL: at once when it is free, else with
// the GIL released while waiting, so a thread that holds the lock and wants
// the GIL is never kept waiting by this one.
template <typename Lock>
Lock lockHoldingGil(const Set& s) {
    Lock lk(s.lock, std::try_to_lock);
    if (!lk.owns_lock()) {
        py::gil_scoped_release nogil;
        lk.lock();
    }
    return lk;
}

// Runs @p f on plain memory with the GIL released and the shared lock held.
template <typename F>
auto reading(const Set& s, F&& f) {
    py::gil_scoped_release nogil;
    SharedLock lk(s.lock);
    return f();
}

// The Python object for @p t, sharing the set's own object when the values are the same.
py::object newTransformObject(const TransformValues& t) {
    if (t.general) {
        const qxform_affine& m = t.affine;
        return types().transform.attr("_from_coefficients")(m.a, m.b, m.tx, m.c, m.d, m.ty);
    }
    return types().transform(t.srt.scale, t.srt.rotation, py::make_tuple(t.srt.tx, t.srt.ty));
}

py::object transformObjectFor(Set& s, const std::optional<TransformValues>& t) {
    if (!t) return py::none();
    if (sameTransform(t, s.transform)) {
        if (!s.transformObject) s.transformObject = newTransformObject(*s.transform);
        return s.transformObject;
    }
    return newTransformObject(*t);
}

// A count argument: an int (or anything with __index__) that fits the 32-bit count.
int32_t countArg(py::handle value, const char* name) {
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v > kCountLimit || v < -kCountLimit - 1) {
        raise(PyExc_OverflowError, std::string(name) + ": " + std::string(py::str(index)) +
                                       " is beyond the 32-bit count limit: a set holds at most " +
                                       std::to_string(kCountLimit) + " records");
    }
    return static_cast<int32_t>(v);
}

// Refuses a negative count as the library does (OutOfRangeError, its
// status), before the library is asked, so that the message names it.
void checkCount(int32_t value, const char* name) {
    if (value < 0) {
        raiseStatus(errOutOfRange, std::string(name) + ": expected a count of 0 or more, got " + std::to_string(value) +
                                       " (" + qmevo::statusMessage(errOutOfRange) + ")");
    }
}

int32_t int32Arg(py::handle value, const std::string& name) {
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) raise(PyExc_TypeError, name + ": expected an integer, not " + typeName(value));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v > kCountLimit || v < -kCountLimit - 1) {
        raise(PyExc_OverflowError, name + ": " + std::string(py::str(index)) + " does not fit a signed 32-bit integer");
    }
    return static_cast<int32_t>(v);
}

qstd_rect32 rectArg(py::handle value, const std::string& name) {
    if (!py::isinstance<py::tuple>(value) && !py::isinstance<py::list>(value)) {
        raise(PyExc_TypeError, name + ": expected a tuple (x, y, width, height), not " + typeName(value));
    }
    const auto seq = py::reinterpret_borrow<py::sequence>(value);
    if (seq.size() != 4) {
        raise(PyExc_ValueError, name + ": expected 4 values (x, y, width, height), got " + std::to_string(seq.size()));
    }
    static const char* const fields[] = {"x", "y", "width", "height"};
    int32_t v[4];
    for (size_t i = 0; i < 4; ++i) v[i] = int32Arg(seq[i], name + "." + fields[i]);
    return qstd_rect32{v[0], v[1], v[2], v[3]};
}

std::optional<TransformValues> transformArg(py::handle t, const std::string& name) {
    if (t.is_none()) return std::nullopt;
    if (!py::isinstance(t, types().transform)) {
        raise(PyExc_TypeError, name + " must be a qmevo.Transform or None, not " + typeName(t));
    }
    TransformValues v;
    const py::object coefficients = t.attr("_coefficients");
    if (!coefficients.is_none()) {
        const auto c = coefficients.cast<std::tuple<double, double, double, double, double, double>>();
        v.general = true;
        v.affine = qxform_affine{std::get<0>(c), std::get<1>(c), std::get<2>(c),
                                 std::get<3>(c), std::get<4>(c), std::get<5>(c)};
        return v;
    }
    const auto translation = t.attr("translation").cast<std::pair<double, double>>();
    v.srt = qmevo::Transform{t.attr("scale").cast<double>(), t.attr("rotation").cast<double>(), translation.first,
                             translation.second};
    return v;
}

void setTransform(Set& s, const py::object& t) {
    const std::optional<TransformValues> values = transformArg(t, "transform");
    {
        ExclusiveLock lk = lockHoldingGil<ExclusiveLock>(s);
        if (values) {
            applyTransform(s.set, *values);
        } else {
            s.set.resetTransform();
        }
        s.transform = values;
    }
    s.transformObject = values ? t : py::object();
}

// Sizes the blocks (both, or the features only). The C++ set zeroes what
// growth adds, also when the chain block fails to grow after the feature
// block did.
void sizeBlocks(qmevo::FeatureSet& set, int32_t nFeatures, const int32_t* nChains) {
    if (nChains) {
        set.alloc(nFeatures, *nChains);
    } else {
        set.resize(nFeatures);
    }
}

void resizeUnviewed(Set& s, int32_t nFeatures, const int32_t* nChains, const char* what) {
    bool viewed = false;
    {
        py::gil_scoped_release nogil;
        ExclusiveLock lk(s.lock);
        viewed = s.views.load() > 0;
        if (!viewed) sizeBlocks(s.set, nFeatures, nChains);
    }
    if (viewed) {
        throw py::buffer_error(
            std::string("cannot ") + what +
            " a FeatureSet while views of its features or chains exist: delete them first (in a REPL, `_` holds "
            "the last result shown, s.features for one: evaluate something else, such as None)");
    }
}

// Keeps the set alive and its blocks in place while a view exists; counted when the view was made.
struct ViewGuard {
    py::object owner;
    Set* set;
    ViewGuard(py::object o, Set* s) : owner(std::move(o)), set(s) {}
    ViewGuard(const ViewGuard&) = delete;
    ViewGuard& operator=(const ViewGuard&) = delete;
    ~ViewGuard() { --set->views; }
};

template <typename Record, typename Block>
py::array view(const py::object& self, Block block) {
    Set& s = self.cast<Set&>();
    Record* data = nullptr;
    size_t n = 0;
    {
        SharedLock lk = lockHoldingGil<SharedLock>(s);
        ++s.views;
        const auto span = block(s.set);
        data = span.data();
        n = span.size();
    }
    py::object guard;
    try {
        guard = py::cast(new ViewGuard(self, &s), py::return_value_policy::take_ownership);
    } catch (...) {
        --s.views;
        throw;
    }
    // An empty block may be a null pointer: numpy then makes an empty array of its own.
    return py::array(py::dtype::of<Record>(), {static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(Record))},
                     data, guard);
}

// A new set from a plain-memory copy made without the GIL.
std::unique_ptr<Set> copyOf(Set& s) {
    auto snapshot = reading(s, [&s] { return std::make_pair(qmevo::FeatureSet(s.set), s.transform); });
    auto out = std::make_unique<Set>(std::move(snapshot.first), snapshot.second);
    if (out->transform) out->transformObject = transformObjectFor(s, out->transform);
    return out;
}

// A bytes object of @p size bytes whose contents the caller writes; MemoryError when it cannot be had.
py::bytes newBytes(size_t size) {
    if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) raise(PyExc_MemoryError, "FeatureSet state too large");
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

py::object getState(Set& s) {
    for (;;) {
        int32_t nFeatures = 0, nChains = 0;
        {
            SharedLock lk = lockHoldingGil<SharedLock>(s);
            nFeatures = s.set.numFeatures();
            nChains = s.set.numChains();
        }
        const size_t featureBytes = static_cast<size_t>(nFeatures) * sizeof(qmevo_synth_feature);
        const size_t chainBytes = static_cast<size_t>(nChains) * sizeof(qmevo_synth_chain);
        py::bytes features = newBytes(featureBytes), chains = newBytes(chainBytes);
        char* const featureOut = PyBytes_AS_STRING(features.ptr());
        char* const chainOut = PyBytes_AS_STRING(chains.ptr());
        struct Snapshot {
            bool sameCounts;
            qstd_rect32 rect;
            std::optional<TransformValues> transform;
        };
        // Only the bytes' payload is written here: the objects themselves are not touched.
        const Snapshot snap = reading(s, [&] {
            if (s.set.numFeatures() != nFeatures || s.set.numChains() != nChains) return Snapshot{false, {}, {}};
            if (featureBytes) std::memcpy(featureOut, s.set.features().data(), featureBytes);
            if (chainBytes) std::memcpy(chainOut, s.set.chains().data(), chainBytes);
            return Snapshot{true, s.set.rect(), s.transform};
        });
        if (!snap.sameCounts) continue;  // resized by another thread meanwhile: again
        return py::make_tuple(features, chains,
                              py::make_tuple(snap.rect.x, snap.rect.y, snap.rect.width, snap.rect.height),
                              transformObjectFor(s, snap.transform));
    }
}

const char* bytesOf(py::handle state, size_t i, const char* field, size_t record, size_t& count) {
    const py::handle b = PyTuple_GET_ITEM(state.ptr(), static_cast<Py_ssize_t>(i));
    if (!PyBytes_Check(b.ptr())) {
        raise(PyExc_TypeError, std::string("FeatureSet state: ") + field + " must be bytes, not " + typeName(b));
    }
    const auto size = static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()));
    if (size % record != 0) {
        raise(PyExc_ValueError, std::string("FeatureSet state: ") + field + " holds " + std::to_string(size) +
                                    " bytes, not a whole number of " + std::to_string(record) + "-byte records");
    }
    count = size / record;
    if (count > static_cast<size_t>(kCountLimit)) {
        raise(PyExc_OverflowError, std::string("FeatureSet state: ") + field + " holds " + std::to_string(count) +
                                       " records, beyond the 32-bit count limit");
    }
    return PyBytes_AS_STRING(b.ptr());
}

std::unique_ptr<Set> setState(const py::object& state) {
    if (!PyTuple_Check(state.ptr())) {
        raise(PyExc_TypeError,
              "FeatureSet state: expected a tuple (features, chains, rect, transform), not " + typeName(state));
    }
    if (PyTuple_GET_SIZE(state.ptr()) != 4) {
        raise(PyExc_ValueError, "FeatureSet state: expected a tuple of 4 (features, chains, rect, transform), got " +
                                    std::to_string(PyTuple_GET_SIZE(state.ptr())) + " items");
    }
    size_t nFeatures = 0, nChains = 0;
    const char* features = bytesOf(state, 0, "features", sizeof(qmevo_synth_feature), nFeatures);
    const char* chains = bytesOf(state, 1, "chains", sizeof(qmevo_synth_chain), nChains);
    const qstd_rect32 rect = rectArg(PyTuple_GET_ITEM(state.ptr(), 2), "FeatureSet state: rect");
    const py::object transform = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(state.ptr(), 3));
    const auto values = transformArg(transform, "FeatureSet state: transform");
    // The state tuple holds the bytes alive; their payload is only read below.
    qmevo::FeatureSet set = [&] {
        py::gil_scoped_release nogil;
        qmevo::FeatureSet out = blankSet();
        out.alloc(static_cast<int32_t>(nFeatures), static_cast<int32_t>(nChains));
        if (nFeatures) std::memcpy(out.features().data(), features, nFeatures * sizeof(qmevo_synth_feature));
        if (nChains) std::memcpy(out.chains().data(), chains, nChains * sizeof(qmevo_synth_chain));
        out.rect() = rect;
        if (values) applyTransform(out, *values);
        return out;
    }();
    auto s = std::make_unique<Set>(std::move(set), values);
    if (values) s->transformObject = transform;
    return s;
}

// Where a block's records are, taken from a 1-D array while holding the GIL.
struct Source {
    const char* data = nullptr;
    py::ssize_t stride = 0;
    size_t count = 0;
};

Source sourceOf(const py::array& a, const py::dtype& dtype, const char* name) {
    if (!a.dtype().equal(dtype) || a.ndim() != 1) {
        raise(PyExc_TypeError, std::string(name) + ": expected a 1-D array of qmevo's record layout");
    }
    Source src{static_cast<const char*>(a.data()), a.strides(0), static_cast<size_t>(a.shape(0))};
    if (src.count > static_cast<size_t>(kCountLimit)) {
        raise(PyExc_OverflowError, std::string(name) + ": " + std::to_string(src.count) +
                                       " records are beyond the 32-bit count limit of " + std::to_string(kCountLimit));
    }
    return src;
}

void copyRecords(void* out, const Source& src, size_t record) {
    if (src.count == 0) return;
    if (src.stride == static_cast<py::ssize_t>(record)) {
        std::memcpy(out, src.data, src.count * record);
        return;
    }
    auto* o = static_cast<char*>(out);
    for (size_t i = 0; i < src.count; ++i) {
        std::memcpy(o + i * record, src.data + static_cast<py::ssize_t>(i) * src.stride, record);
    }
}

// The set of from_records, from validated arrays: one copy, made without the GIL.
std::unique_ptr<Set> fromBlocks(const py::array& records, const py::object& chains) {
    const Source f = sourceOf(records, py::dtype::of<qmevo_synth_feature>(), "records");
    Source c;
    if (!chains.is_none()) {
        if (!py::isinstance<py::array>(chains)) raise(PyExc_TypeError, "chains: expected an array of CHAIN_DTYPE");
        c = sourceOf(py::reinterpret_borrow<py::array>(chains), py::dtype::of<qmevo_synth_chain>(), "chains");
    }
    // The arrays stay referenced by this call's arguments; only their memory is read below.
    qmevo::FeatureSet set = [&] {
        py::gil_scoped_release nogil;
        qmevo::FeatureSet out = blankSet();
        // Every record is written by the copy below, so the blocks are sized
        // through the C function, which leaves them as they are, rather than
        // through the C++ set's alloc, which would zero them first.
        qmevo::check(
            qmevo_synth_featureSet_alloc(out.raw(), static_cast<int32_t>(f.count), static_cast<int32_t>(c.count)));
        copyRecords(out.features().data(), f, sizeof(qmevo_synth_feature));
        copyRecords(out.chains().data(), c, sizeof(qmevo_synth_chain));
        return out;
    }();
    return std::make_unique<Set>(std::move(set), std::nullopt);
}

// ---------------------------------------------------------------------------
// Building a set straight from numpy arrays: every record is written once,
// into the set's own block, from the caller's arrays as they are (any of the
// usual dtypes, any strides), with no temporary record array. The package's
// Python half has checked kinds and shapes and turned the rare dtypes
// (float16, long double, swapped byte order, objects) into float64 or int64;
// what is left to find here is per value: a position that is not finite, a
// float64 beyond float32, an integer beyond int32. Each is reported by kind
// and index, the first one of each kind, and the set is dropped, so that the
// Python half words the error as it words its own.

enum class Num : uint8_t { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

template <typename T>
struct Tag {
    using type = T;
};

template <typename F>
decltype(auto) dispatch(Num n, F&& f) {
    switch (n) {
        case Num::Bool:
            return f(Tag<bool>{});
        case Num::I8:
            return f(Tag<int8_t>{});
        case Num::I16:
            return f(Tag<int16_t>{});
        case Num::I32:
            return f(Tag<int32_t>{});
        case Num::I64:
            return f(Tag<int64_t>{});
        case Num::U8:
            return f(Tag<uint8_t>{});
        case Num::U16:
            return f(Tag<uint16_t>{});
        case Num::U32:
            return f(Tag<uint32_t>{});
        case Num::U64:
            return f(Tag<uint64_t>{});
        case Num::F32:
            return f(Tag<float>{});
        case Num::F64:
            break;
    }
    return f(Tag<double>{});
}

// A value of type T at @p p, which strides may leave unaligned.
template <typename T>
T load(const char* p) {
    if constexpr (std::is_same_v<T, bool>) {
        return *reinterpret_cast<const unsigned char*>(p) != 0;
    } else {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}

bool isLittleEndian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The Num of a numpy dtype, or false for one this file does not read.
bool numOf(PyObject* descr, Num& out) {
    const auto* d = py::detail::array_descriptor_proxy(descr);
    if (d->byteorder == (isLittleEndian() ? '>' : '<') || d->names != nullptr || d->subarray != nullptr) return false;
    static const Num ints[] = {Num::I8, Num::I16, Num::I32, Num::I64};
    static const Num uints[] = {Num::U8, Num::U16, Num::U32, Num::U64};
    const int size = d->elsize;
    const int log = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : -1;
    switch (d->kind) {
        case 'b':
            if (size != 1) return false;
            out = Num::Bool;
            return true;
        case 'i':
            if (log < 0) return false;
            out = ints[log];
            return true;
        case 'u':
            if (log < 0) return false;
            out = uints[log];
            return true;
        case 'f':
            if (size != 4 && size != 8) return false;
            out = size == 4 ? Num::F32 : Num::F64;
            return true;
        default:
            return false;
    }
}

// One run of positions: n points, x and y each at its own address and stride.
struct Run {
    const char* x = nullptr;
    const char* y = nullptr;
    py::ssize_t sx = 0, sy = 0;
    size_t n = 0;
    Num nx = Num::F64, ny = Num::F64;
};

// A feature field: one value for every feature, or n values in an array.
struct Field {
    bool scalar = true;
    double real = 0;  // angle, weight, magnitude: a float32 value, as the Python half fitted it
    int32_t integer = 0;
    const char* data = nullptr;
    py::ssize_t stride = 0;
    Num num = Num::F64;
};

constexpr size_t kFields = 4;  // angle, weight, magnitude, flag
constexpr const char* kFieldNames[kFields] = {"angle", "weight", "magnitude", "flag"};

// The first value of each kind that cannot be stored, -1 for none.
struct Problems {
    long long position = -1;
    long long field[kFields] = {-1, -1, -1, -1};
    bool any() const {
        if (position >= 0) return true;
        for (long long f : field) {
            if (f >= 0) return true;
        }
        return false;
    }
};

// A 1-D array's place, read with the GIL held; false when its dtype is not one of the usual.
bool stridedOf(py::handle a, size_t expected, const char*& data, py::ssize_t& stride, Num& num) {
    if (!py::detail::npy_api::get().PyArray_Check_(a.ptr())) return false;
    const auto* p = py::detail::array_proxy(a.ptr());
    if (p->nd != 1 || static_cast<size_t>(p->dimensions[0]) != expected) return false;
    if (!numOf(p->descr, num)) return false;
    data = p->data;
    stride = p->strides[0];
    return true;
}

Field fieldArg(py::handle value, size_t n, size_t k) {
    Field f;
    if (py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value)) {
        if (k == 3) {
            f.integer = int32Arg(value, kFieldNames[k]);
        } else {
            f.real = value.cast<double>();
        }
        return f;
    }
    f.scalar = false;
    if (!stridedOf(value, n, f.data, f.stride, f.num) || (k == 3 && (f.num == Num::F32 || f.num == Num::F64))) {
        raise(PyExc_TypeError, std::string(kFieldNames[k]) + ": expected a fitted scalar or a 1-D array of " +
                                   std::to_string(n) + " values of a plain numeric dtype");
    }
    return f;
}

// Writes the positions of @p run into @p out, with the scalar fields of @p proto.
// Returns false when a position is not finite (found again afterwards).
template <typename TX, typename TY>
bool writeRun(qmevo_synth_feature* out, const Run& run, const qmevo_synth_feature& proto) {
    bool finite = true;
    for (size_t i = 0; i < run.n; ++i) {
        qmevo_synth_feature r = proto;
        r.x = static_cast<double>(load<TX>(run.x + static_cast<py::ssize_t>(i) * run.sx));
        r.y = static_cast<double>(load<TY>(run.y + static_cast<py::ssize_t>(i) * run.sy));
        if constexpr (std::is_floating_point_v<TX> || std::is_floating_point_v<TY>) {
            finite &= std::isfinite(r.x) & std::isfinite(r.y);
        }
        out[i] = r;
    }
    return finite;
}

double loadDouble(Num num, const char* p) {
    return dispatch(num, [p](auto tag) { return static_cast<double>(load<typename decltype(tag)::type>(p)); });
}

// x and y of different dtypes (from_arrays only): one load of each by its type.
void writeMixedRun(qmevo_synth_feature* out, const Run& run, const qmevo_synth_feature& proto) {
    for (size_t i = 0; i < run.n; ++i) {
        qmevo_synth_feature r = proto;
        r.x = loadDouble(run.nx, run.x + static_cast<py::ssize_t>(i) * run.sx);
        r.y = loadDouble(run.ny, run.y + static_cast<py::ssize_t>(i) * run.sy);
        out[i] = r;
    }
}

// Writes field k from its array into every record; returns the first value that does not fit, or -1.
long long writeField(qmevo_synth_feature* out, size_t n, size_t k, const Field& f) {
    return dispatch(f.num, [&](auto tag) -> long long {
        using S = typename decltype(tag)::type;
        if (k == 3) {
            if constexpr (std::is_floating_point_v<S>) {
                return -1;  // refused by fieldArg
            } else {
                long long bad = -1;
                for (size_t i = 0; i < n; ++i) {
                    const S v = load<S>(f.data + static_cast<py::ssize_t>(i) * f.stride);
                    bool fits = true;
                    if constexpr (std::is_signed_v<S> && sizeof(S) > 4) {
                        fits = v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
                    } else if constexpr (!std::is_signed_v<S> && sizeof(S) >= 4) {
                        fits = v <= static_cast<S>(std::numeric_limits<int32_t>::max());
                    }
                    if (!fits && bad < 0) bad = static_cast<long long>(i);
                    out[i].flag = static_cast<int32_t>(v);
                }
                return bad;
            }
        } else {
            float qmevo_synth_feature::*member = k == 0   ? &qmevo_synth_feature::angle
                                                 : k == 1 ? &qmevo_synth_feature::weight
                                                          : &qmevo_synth_feature::magnitude;
            bool fits = true;
            for (size_t i = 0; i < n; ++i) {
                const S v = load<S>(f.data + static_cast<py::ssize_t>(i) * f.stride);
                const float w = static_cast<float>(v);
                if constexpr (std::is_same_v<S, double>) fits &= !(std::isinf(w) && std::isfinite(v));
                out[i].*member = w;
            }
            if (fits) return -1;
            for (size_t i = 0; i < n; ++i) {
                const double v = load<double>(f.data + static_cast<py::ssize_t>(i) * f.stride);
                if (std::isinf(static_cast<float>(v)) && std::isfinite(v)) return static_cast<long long>(i);
            }
            return -1;
        }
    });
}

// Whether every position is finite, by the exponent bits, without a branch a record.
bool allFinite(const qmevo_synth_feature* f, size_t n) {
    constexpr uint64_t kExponent = 0x7ff0000000000000ULL;
    uint64_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t x, y;
        std::memcpy(&x, &f[i].x, sizeof x);
        std::memcpy(&y, &f[i].y, sizeof y);
        bad |=
            static_cast<uint64_t>((x & kExponent) == kExponent) | static_cast<uint64_t>((y & kExponent) == kExponent);
    }
    return bad == 0;
}

long long firstNonFinite(const qmevo_synth_feature* f, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!(std::isfinite(f[i].x) && std::isfinite(f[i].y))) return static_cast<long long>(i);
    }
    return -1;
}

// What to build: the runs of positions (n in all), the fields, and the chains,
// either records to copy or one chain per run with the closed values given.
struct Plan {
    std::vector<Run> runs;
    size_t n = 0;
    Field fields[kFields];
    Source chains;             // records to copy, or
    bool chainPerRun = false;  // one chain per run, closed from
    Field closed;              // a scalar or an int32 array of one value per run
    bool allowNonfinite = false;
};

// Large copies run without the GIL; for a few records, releasing and taking
// it back would cost more than the copy.
constexpr size_t kNoGilFrom = 4096;

// Builds the set without the GIL: the memory it reads stays referenced by the caller's objects.
std::pair<qmevo::FeatureSet, Problems> buildFromPlan(const Plan& plan) {
    std::optional<py::gil_scoped_release> nogil;
    if (plan.n >= kNoGilFrom) nogil.emplace();
    Problems problems;
    qmevo::FeatureSet out = blankSet();
    const size_t m = plan.chainPerRun ? plan.runs.size() : plan.chains.count;
    // Every record is written below, so the blocks are sized through the C
    // function, which does not zero them first.
    qmevo::check(qmevo_synth_featureSet_alloc(out.raw(), static_cast<int32_t>(plan.n), static_cast<int32_t>(m)));
    qmevo_synth_feature* f = out.features().data();
    qmevo_synth_feature proto{};
    proto.angle = static_cast<float>(plan.fields[0].real);
    proto.weight = static_cast<float>(plan.fields[1].real);
    proto.magnitude = static_cast<float>(plan.fields[2].real);
    proto.flag = plan.fields[3].integer;
    bool finite = true;
    size_t at = 0;
    for (const Run& run : plan.runs) {
        if (run.nx == run.ny) {
            finite &= dispatch(run.nx, [&](auto tag) {
                using T = typename decltype(tag)::type;
                return writeRun<T, T>(f + at, run, proto);
            });
        } else {
            writeMixedRun(f + at, run, proto);
            finite = false;  // looked at again below
        }
        at += run.n;
    }
    if (!finite && !plan.allowNonfinite) problems.position = firstNonFinite(f, plan.n);
    for (size_t k = 0; k < kFields; ++k) {
        if (!plan.fields[k].scalar) problems.field[k] = writeField(f, plan.n, k, plan.fields[k]);
    }
    if (plan.chainPerRun) {
        qmevo_synth_chain* c = out.chains().data();
        int32_t start = 0;
        for (size_t j = 0; j < m; ++j) {
            const int32_t closed =
                plan.closed.scalar ? plan.closed.integer
                                   : load<int32_t>(plan.closed.data + static_cast<py::ssize_t>(j) * plan.closed.stride);
            const auto length = static_cast<int32_t>(plan.runs[j].n);
            c[j] = qmevo_synth_chain{start, length, closed};
            start += length;
        }
    } else {
        copyRecords(out.chains().data(), plan.chains, sizeof(qmevo_synth_chain));
    }
    return {std::move(out), problems};
}

// A FeatureSet of type @p cls (FeatureSet or a subclass) holding @p s, made
// as unpickling makes one: allocated by the type's __new__, its C++ part set
// here; a subclass's __init__ is not run.
py::object adopt(py::handle cls, std::unique_ptr<Set> s) {
    const py::handle base = py::type::of<Set>();
    if (cls.ptr() == base.ptr()) return py::cast(std::move(s));
    if (!PyType_Check(cls.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), reinterpret_cast<PyTypeObject*>(base.ptr()))) {
        raise(PyExc_TypeError, "expected FeatureSet or a subclass of it, not " + std::string(py::repr(cls)));
    }
    py::object inst = cls.attr("__new__")(cls);
    if (!py::isinstance(inst, base)) {
        raise(PyExc_TypeError, std::string(py::repr(cls)) + ".__new__ did not return a FeatureSet");
    }
    auto* raw = reinterpret_cast<py::detail::instance*>(inst.ptr());
    auto v_h = raw->get_value_and_holder(py::detail::get_type_info(typeid(Set)));
    if (v_h.holder_constructed()) {
        raise(PyExc_TypeError, std::string(py::repr(cls)) + ".__new__ returned an initialised FeatureSet");
    }
    py::detail::initimpl::construct<py::class_<Set>>(v_h, std::move(s), false);
    return inst;
}

// (set, None) or (None, (what, index)) for the first value that cannot be stored.
py::tuple finish(py::handle cls, std::pair<qmevo::FeatureSet, Problems> built) {
    const Problems& p = built.second;
    if (p.any()) {
        py::list found;
        if (p.position >= 0) found.append(py::make_tuple("position", p.position));
        for (size_t k = 0; k < kFields; ++k) {
            if (p.field[k] >= 0) found.append(py::make_tuple(kFieldNames[k], p.field[k]));
        }
        return py::make_tuple(py::none(), found);
    }
    return py::make_tuple(adopt(cls, std::make_unique<Set>(std::move(built.first), std::nullopt)), py::none());
}

void fieldsArg(Plan& plan, const py::tuple& fields) {
    if (fields.size() != kFields) raise(PyExc_TypeError, "expected 4 fields (angle, weight, magnitude, flag)");
    for (size_t k = 0; k < kFields; ++k) plan.fields[k] = fieldArg(fields[k], plan.n, k);
}

void chainsArg(Plan& plan, const py::object& chains) {
    if (chains.is_none()) return;
    if (!py::isinstance<py::array>(chains)) raise(PyExc_TypeError, "chains: expected an array of CHAIN_DTYPE");
    plan.chains = sourceOf(py::reinterpret_borrow<py::array>(chains), py::dtype::of<qmevo_synth_chain>(), "chains");
}

// from_arrays and from_points: x and y are 1-D arrays of the same length.
py::tuple fillArrays(const py::object& cls, const py::object& x, const py::object& y, const py::tuple& fields,
                     const py::object& chains, bool allowNonfinite) {
    Run run;
    const auto* px = py::detail::npy_api::get().PyArray_Check_(x.ptr()) ? py::detail::array_proxy(x.ptr()) : nullptr;
    if (px == nullptr || px->nd != 1) raise(PyExc_TypeError, "x: expected a 1-D array");
    run.n = static_cast<size_t>(px->dimensions[0]);
    if (run.n > static_cast<size_t>(kCountLimit)) {
        raise(PyExc_OverflowError, "features: " + std::to_string(run.n) +
                                       " records are beyond the 32-bit count limit of " + std::to_string(kCountLimit));
    }
    if (!stridedOf(x, run.n, run.x, run.sx, run.nx) || !stridedOf(y, run.n, run.y, run.sy, run.ny)) {
        raise(PyExc_TypeError, "x, y: expected 1-D arrays of one length and of a plain numeric dtype");
    }
    Plan plan;
    plan.allowNonfinite = allowNonfinite;
    plan.n = run.n;
    plan.runs.push_back(run);
    fieldsArg(plan, fields);
    chainsArg(plan, chains);
    return finish(cls, buildFromPlan(plan));
}

// A contour's points when it is an (N, 1, 2) or (N, 2) array of a plain dtype; false otherwise.
bool contourRun(PyObject* c, Run& run) {
    if (!py::detail::npy_api::get().PyArray_Check_(c)) return false;
    const auto* p = py::detail::array_proxy(c);
    py::ssize_t across = 0;
    if (p->nd == 3 && p->dimensions[1] == 1 && p->dimensions[2] == 2) {
        across = p->strides[2];
    } else if (p->nd == 2 && p->dimensions[1] == 2) {
        across = p->strides[1];
    } else {
        return false;
    }
    Num num;
    if (!numOf(p->descr, num)) return false;
    run.n = static_cast<size_t>(p->dimensions[0]);
    run.x = p->data;
    run.y = p->data + across;
    run.sx = run.sy = p->strides[0];
    run.nx = run.ny = num;
    return true;
}

// from_contours: one chain per contour. A contour that is not an (N, 1, 2)
// or (N, 2) array of a plain dtype goes through @p convert(k, contour), which
// gives one or raises the error that names it. Once the number of features
// is known, @p prepare(n) gives (closed, fields) or raises.
py::tuple fillContours(const py::object& cls, const py::object& contours, const py::object& convert,
                       const py::object& prepare, bool allowNonfinite) {
    // A tuple of its own holds every contour alive, whatever other threads do to the caller's list.
    const auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(contours.ptr()));
    if (!items) throw py::error_already_set();
    const auto m = static_cast<size_t>(PyTuple_GET_SIZE(items.ptr()));
    if (m > static_cast<size_t>(kCountLimit)) {
        raise(PyExc_OverflowError, "chains: " + std::to_string(m) + " records are beyond the 32-bit count limit of " +
                                       std::to_string(kCountLimit));
    }
    Plan plan;
    plan.allowNonfinite = allowNonfinite;
    plan.chainPerRun = true;
    plan.runs.resize(m);
    py::list converted;  // holds what convert gave alive
    size_t n = 0;
    for (size_t k = 0; k < m; ++k) {
        PyObject* c = PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(k));
        Run& run = plan.runs[k];
        if (!contourRun(c, run)) {
            py::object points = convert(k, py::handle(c));
            if (!contourRun(points.ptr(), run)) {
                raise(PyExc_TypeError, "contours[" + std::to_string(k) + "]: the conversion gave no (N, 2) array");
            }
            converted.append(points);
        }
        n += run.n;
    }
    if (n > static_cast<size_t>(kCountLimit)) {
        raise(PyExc_OverflowError, "features: " + std::to_string(n) + " records are beyond the 32-bit count limit of " +
                                       std::to_string(kCountLimit));
    }
    plan.n = n;
    const py::tuple prepared = prepare(n);
    if (prepared.size() != 2) raise(PyExc_TypeError, "prepare: expected (closed, fields)");
    const py::object closed = prepared[0];
    if (py::isinstance<py::int_>(closed)) {
        plan.closed.integer = int32Arg(closed, "closed");
    } else {
        plan.closed.scalar = false;
        if (!stridedOf(closed, m, plan.closed.data, plan.closed.stride, plan.closed.num) ||
            plan.closed.num != Num::I32) {
            raise(PyExc_TypeError, "closed: expected an int or an int32 array of one value per contour");
        }
    }
    fieldsArg(plan, prepared[1].cast<py::tuple>());
    return finish(cls, buildFromPlan(plan));
}

// from_records: the records copied as one block.
py::tuple fillRecords(const py::object& cls, const py::array& records, const py::object& chains, bool allowNonfinite) {
    Plan plan;
    const Source f = sourceOf(records, py::dtype::of<qmevo_synth_feature>(), "records");
    chainsArg(plan, chains);
    std::pair<qmevo::FeatureSet, Problems> built = [&] {
        std::optional<py::gil_scoped_release> nogil;
        if (f.count >= kNoGilFrom) nogil.emplace();
        std::pair<qmevo::FeatureSet, Problems> out{blankSet(), Problems{}};
        qmevo::check(qmevo_synth_featureSet_alloc(out.first.raw(), static_cast<int32_t>(f.count),
                                                  static_cast<int32_t>(plan.chains.count)));
        qmevo_synth_feature* records = out.first.features().data();
        if (allowNonfinite) {
            copyRecords(records, f, sizeof(qmevo_synth_feature));
        } else {
            // A piece at a time, looked at while it is still in the cache.
            constexpr size_t kPiece = 2048;
            for (size_t at = 0; at < f.count; at += kPiece) {
                const size_t n = std::min(kPiece, f.count - at);
                const Source piece{f.data + static_cast<py::ssize_t>(at) * f.stride, f.stride, n};
                copyRecords(records + at, piece, sizeof(qmevo_synth_feature));
                if (out.second.position < 0 && !allFinite(records + at, n)) {
                    const long long bad = firstNonFinite(records + at, n);
                    if (bad >= 0) out.second.position = static_cast<long long>(at) + bad;
                }
            }
        }
        copyRecords(out.first.chains().data(), plan.chains, sizeof(qmevo_synth_chain));
        return out;
    }();
    return finish(cls, std::move(built));
}

// ---------------------------------------------------------------------------
// Conversion. The result's storage is a ConvertedStore; the Featurelets'
// four arrays are views whose base is the store, so it lives while any view
// of them does (numpy gives a view of a view the same base).
struct ConvertedStore {
    qmevo::ChainSet chains;
};

py::object featureletsOf(const py::object& store, const qmevo::ChainSet& chains, py::handle reuse) {
    auto ints = [&](qmevo::Span<const int32_t> v) {
        return py::array_t<int32_t>({static_cast<py::ssize_t>(v.size())}, {sizeof(int32_t)}, v.data(), store);
    };
    const auto f = chains.featurelets();
    py::array records(py::dtype::of<qfeat_featurelet>(), {static_cast<py::ssize_t>(f.size())},
                      {static_cast<py::ssize_t>(sizeof(qfeat_featurelet))}, f.data(), store);
    py::object start = ints(chains.chainStart()), length = ints(chains.chainLength()),
               closed = ints(chains.chainClosed());
    if (reuse) {
        reuse.attr("_reset")(records, start, length, closed);
        return py::reinterpret_borrow<py::object>(reuse);
    }
    return types().featurelets(records, start, length, closed, store);
}

py::object convertSet(const Set& s, const py::object& out) {
    if (out.is_none()) {
        auto owned = std::make_unique<ConvertedStore>();
        ConvertedStore* raw = owned.get();
        py::object store = py::cast(std::move(owned));
        reading(s, [&] { s.set.convert(raw->chains); });
        return featureletsOf(store, raw->chains, py::handle());
    }
    if (!py::isinstance(out, types().featurelets)) {
        raise(PyExc_TypeError, "convert: out must be a qmevo.Featurelets that convert() gave, not " + typeName(out));
    }
    const py::object store = out.attr("_store");
    if (!py::isinstance<ConvertedStore>(store)) {
        raise(PyExc_TypeError,
              "convert: out must be a Featurelets that convert() gave; this one was made by hand "
              "and has no storage of the library's to reuse");
    }
    static const char* const names[] = {"records", "chain_start", "chain_length", "chain_closed"};
    // Who holds what: out's slot holds each array once (and `a` here); the
    // store is held by out and by every array and view of them (and `store`
    // here). Anything more is a reference that would read moved memory.
    Py_ssize_t arrays = 0;
    for (const char* name : names) {
        const py::object a = out.attr(name);
        if (a.is_none()) {
            raise(PyExc_BufferError, "convert: out is being converted into by another call (on another thread)");
        }
        if (Py_REFCNT(a.ptr()) > 2) {
            raise(PyExc_BufferError, std::string("convert: out.") + name +
                                         " is referenced elsewhere (a variable, a memoryview, or in a REPL `_`); "
                                         "delete the reference, or convert without out");
        }
        ++arrays;
    }
    if (Py_REFCNT(store.ptr()) > 2 + arrays) {
        raise(PyExc_BufferError,
              "convert: a view of out's arrays (a slice, np.asarray of them, or a REPL `_`) is still alive; "
              "delete it, or convert without out");
    }
    auto& into = store.cast<ConvertedStore&>();
    // Nothing refers to the old result any more: out's arrays go before the storage may move.
    out.attr("_reset")(py::none(), py::none(), py::none(), py::none());
    try {
        reading(s, [&] { s.set.convert(into.chains); });
    } catch (...) {
        // The chain set is empty after a failed conversion; out shows that rather than nothing.
        featureletsOf(store, into.chains, out);
        throw;
    }
    return featureletsOf(store, into.chains, out);
}

// The unpickling half of protocol 5: the blocks from any contiguous buffers.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    Buffer(py::handle o, const char* field) {
        if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("FeatureSet state: ") + field +
                                       " must be a contiguous buffer (bytes, bytearray, memoryview), not " +
                                       typeName(o));
        }
        held = true;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
    size_t records(const char* field, size_t record) const {
        const auto size = static_cast<size_t>(view.len);
        if (size % record != 0) {
            raise(PyExc_ValueError, std::string("FeatureSet state: ") + field + " holds " + std::to_string(size) +
                                        " bytes, not a whole number of " + std::to_string(record) + "-byte records");
        }
        if (size / record > static_cast<size_t>(kCountLimit)) {
            raise(PyExc_OverflowError, std::string("FeatureSet state: ") + field + " holds " +
                                           std::to_string(size / record) + " records, beyond the 32-bit count limit");
        }
        return size / record;
    }
};

py::object restoreBuffers(const py::object& cls, const py::object& features, const py::object& chains,
                          const py::object& rect, const py::object& transform) {
    const Buffer f(features, "features"), c(chains, "chains");
    const size_t nFeatures = f.records("features", sizeof(qmevo_synth_feature));
    const size_t nChains = c.records("chains", sizeof(qmevo_synth_chain));
    const qstd_rect32 r = rectArg(rect, "FeatureSet state: rect");
    const auto values = transformArg(transform, "FeatureSet state: transform");
    // The buffers are held until the end of this call; only their memory is read here.
    qmevo::FeatureSet set = [&] {
        std::optional<py::gil_scoped_release> nogil;
        if (nFeatures >= kNoGilFrom) nogil.emplace();
        qmevo::FeatureSet out = blankSet();
        qmevo::check(
            qmevo_synth_featureSet_alloc(out.raw(), static_cast<int32_t>(nFeatures), static_cast<int32_t>(nChains)));
        if (nFeatures) std::memcpy(out.features().data(), f.view.buf, nFeatures * sizeof(qmevo_synth_feature));
        if (nChains) std::memcpy(out.chains().data(), c.view.buf, nChains * sizeof(qmevo_synth_chain));
        out.rect() = r;
        if (values) applyTransform(out, *values);
        return out;
    }();
    auto s = std::make_unique<Set>(std::move(set), values);
    if (values) s->transformObject = transform;
    return adopt(cls, std::move(s));
}

// The principal rectangle's failure, told in words. A NaN or infinite
// position that takes part is the usual cause of a bad argument; name it.
struct RectResult {
    qmevo::PrincipalRect rect{};
    int32_t status = 0;
    long long nonFinite = -1;
    double x = 0, y = 0;
    bool overflows = false;  // no position is the cause, but their squares summed are beyond float64
    double largest = 0;      // the largest |coordinate| selected
};

RectResult principalRectOf(const qmevo::FeatureSet& set, bool weighted) {
    RectResult out;
    try {
        out.rect = set.principalRect(weighted);
    } catch (const qmevo::Error& e) {
        out.status = e.status();
        if (out.status == qsys_errBadArgument) {
            const auto f = set.features();
            size_t selected = 0;
            for (size_t i = 0; i < f.size(); ++i) {
                if (qmevo_synth_feature_takesPart(&f[i], weighted ? 1 : 0) == 0) continue;
                if (!std::isfinite(f[i].x) || !std::isfinite(f[i].y)) {
                    out.nonFinite = static_cast<long long>(i);
                    out.x = f[i].x;
                    out.y = f[i].y;
                    break;
                }
                out.largest = std::max({out.largest, std::fabs(f[i].x), std::fabs(f[i].y)});
                ++selected;
            }
            // Said only where it can be so: a sum of n squares overflows only
            // when n times the largest square passes float64's range (a
            // margin of 4 for the cross terms and the rounding).
            constexpr double kQuarterOfRange = std::numeric_limits<double>::max() / 4;
            out.overflows = out.nonFinite < 0 && selected > 0 &&
                            out.largest * out.largest >= kQuarterOfRange / static_cast<double>(selected);
        }
    }
    return out;
}

// The pixel box: the pixels that hold the selected positions, pixel (i, j)
// being the unit square [i, i + 1) x [j, j + 1). Computed on the positions as
// stored (64-bit), not on the library's box, whose width of 1 stands both
// for a zero extent and for one of a pixel, and so cannot tell a
// one-column object from a two-column one.
struct PixelBoxResult {
    enum Kind { None, Box, NonFinite, TooLarge } kind = None;
    int32_t x = 0, y = 0, width = 0, height = 0;
    long long feature = -1;  // NonFinite: the first selected position that is not finite
};

PixelBoxResult pixelBoxOf(const qmevo::FeatureSet& set, bool weighted) {
    PixelBoxResult out;
    const auto f = set.features();
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    bool any = false;
    for (size_t i = 0; i < f.size(); ++i) {
        if (qmevo_synth_feature_takesPart(&f[i], weighted ? 1 : 0) == 0) continue;
        const double x = f[i].x, y = f[i].y;
        if (!std::isfinite(x) || !std::isfinite(y)) {
            out.kind = PixelBoxResult::NonFinite;
            out.feature = static_cast<long long>(i);
            return out;
        }
        if (!any) {
            minX = maxX = x;
            minY = maxY = y;
            any = true;
            continue;
        }
        minX = x < minX ? x : minX;
        maxX = x > maxX ? x : maxX;
        minY = y < minY ? y : minY;
        maxY = y > maxY ? y : maxY;
    }
    if (!any) return out;
    const double x0 = std::floor(minX), x1 = std::floor(maxX), y0 = std::floor(minY), y1 = std::floor(maxY);
    constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    // Every value here is a whole number well within 2^53, so the sums are exact.
    if (x0 < lo || y0 < lo || x1 - x0 + 1 > hi || y1 - y0 + 1 > hi || x1 > hi || y1 > hi) {
        out.kind = PixelBoxResult::TooLarge;
        return out;
    }
    out.kind = PixelBoxResult::Box;
    out.x = static_cast<int32_t>(x0);
    out.y = static_cast<int32_t>(y0);
    out.width = static_cast<int32_t>(x1 - x0 + 1);
    out.height = static_cast<int32_t>(y1 - y0 + 1);
    return out;
}

// Per-chain answers as numpy arrays: the statuses (M,) and the values (M, k)
// of type V, zero where a chain has no answer.
template <typename V, typename R, typename Fill>
py::tuple chainArrays(const std::vector<qmevo::ChainResult<R>>& rows, py::ssize_t k, Fill fill) {
    const auto m = static_cast<py::ssize_t>(rows.size());
    py::array_t<int32_t> status(m);
    py::array_t<V> values({m, k});
    auto st = status.template mutable_unchecked<1>();
    auto v = values.template mutable_unchecked<2>();
    for (py::ssize_t j = 0; j < m; ++j) {
        const auto& row = rows[static_cast<size_t>(j)];
        st(j) = row.status;
        V* out = v.mutable_data(j, 0);
        std::fill(out, out + k, V{});
        if (row.ok()) fill(row.value, out);
    }
    return py::make_tuple(status, values);
}

std::string number(double v) {
    return py::str(py::float_(v));
}

}  // namespace

// A FeatureSet that takes over a set already filled (the one qmevo.read's
// readers wrote the records straight into), without a copy; for
// qmevo_read.cpp.
py::object adoptFilledSet(qmevo::FeatureSet set) {
    set.rect() = qstd_rect32{0, 0, 0, 0};  // as every other constructor leaves it
    return py::cast(std::make_unique<Set>(std::move(set), std::nullopt));
}

void registerReaders(py::module_& m);  // qmevo_read.cpp
}  // namespace qmevo::python

PYBIND11_MODULE(_qmevo, m) {
    using namespace qmevo::python;
    // Every docstring below starts with its own signature line, in the form
    // that inspect.signature and help() read (name(args)\n--\n\n).
    py::options options;
    options.disable_function_signatures();

    m.doc() = "Synthetic feature sets: storage, conversion to featurelets, bounding box and principal rectangle.";
    PYBIND11_NUMPY_DTYPE(qmevo_synth_feature, x, y, angle, weight, magnitude, flag);
    PYBIND11_NUMPY_DTYPE(qmevo_synth_chain, start, length, closed);
    PYBIND11_NUMPY_DTYPE(qfeat_featurelet, x, y, angle, magnitude, weight, flags);

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const qmevo::Error& e) {
            if (e.status() == qsys_errOutOfMemory) {
                PyErr_SetString(PyExc_MemoryError, qmevo::statusMessage(e.status()).c_str());
                return;
            }
            setStatusError(e.status(), qmevo::statusMessage(e.status()));
        }
    });

    m.attr("__version__") = QMEVO_VERSION;
    m.attr("FEATURE_DTYPE") = py::dtype::of<qmevo_synth_feature>();
    m.attr("CHAIN_DTYPE") = py::dtype::of<qmevo_synth_chain>();
    m.attr("FEATURELET_DTYPE") = py::dtype::of<qfeat_featurelet>();

    py::class_<ViewGuard>(m, "_ViewGuard");
    registerReaders(m);
    // The one table of status words, the C++ header's, for the package's own messages.
    m.def(
        "_status_message", [](int32_t status) { return qmevo::statusMessage(status); },
        "_status_message(status: int) -> str\n--\n\nWhat a status means, in the library's words.");

    // A Transform's coefficients and the mapping of points, by the platform's
    // own functions, so that they are the bits conversion uses.
    m.def(
        "_srt_coefficients",
        [](double scale, double rotation, double tx, double ty) {
            qxform_affine xf;
            qmevo::check(qxform_affine_initScaleRotateTranslate(&xf, scale, rotation, tx, ty));
            return py::make_tuple(xf.a, xf.b, xf.tx, xf.c, xf.d, xf.ty);
        },
        "_srt_coefficients(scale, rotation, tx, ty)\n--\n\n"
        "The coefficients (a, b, tx, c, d, ty) the library makes of a scale, rotation and translation.");
    m.def(
        "_map_points",
        [](const std::tuple<double, double, double, double, double, double>& c,
           const py::array_t<double, py::array::c_style>& points) {
            if (points.ndim() != 2 || points.shape(1) != 2) {
                raise(PyExc_ValueError, "_map_points: expected a contiguous (N, 2) float64 array");
            }
            const qxform_affine xf{std::get<0>(c), std::get<1>(c), std::get<2>(c),
                                   std::get<3>(c), std::get<4>(c), std::get<5>(c)};
            const py::ssize_t n = points.shape(0);
            py::array_t<double> out({n, py::ssize_t{2}});
            const double* in = points.data();
            double* o = out.mutable_data();
            {
                py::gil_scoped_release nogil;
                for (py::ssize_t i = 0; i < n; ++i) {
                    const qmath_vect p{in[2 * i], in[2 * i + 1]};
                    qmath_vect q;
                    qmevo::check(qxform_affine_mapPoint(&xf, &p, &q));
                    o[2 * i] = q.x;
                    o[2 * i + 1] = q.y;
                }
            }
            return out;
        },
        "_map_points(coefficients, points)\n--\n\n"
        "The (N, 2) float64 points mapped through (a, b, tx, c, d, ty) by the platform, as conversion maps.");

    py::class_<Set> cls(m, "FeatureSet", R"doc(A synthetic feature set.

Feature points in image coordinates (FEATURE_DTYPE records), chains that
group them (CHAIN_DTYPE), an integer rectangle and a shared client-from-image
transform.

FeatureSet(n_features=0, n_chains=0) sizes both blocks; their records start
as zeros. Fill them through the ``features`` and ``chains`` views, or build a
set with FeatureSet.from_points, from_contours, from_arrays or from_records.
)doc");
    cls.def(py::init([](const py::object& nFeatures, const py::object& nChains) {
                const int32_t f = countArg(nFeatures, "n_features");
                const int32_t c = countArg(nChains, "n_chains");
                checkCount(f, "n_features");
                checkCount(c, "n_chains");
                qmevo::FeatureSet set = [&] {
                    py::gil_scoped_release nogil;
                    qmevo::FeatureSet out = blankSet();
                    sizeBlocks(out, f, &c);
                    return out;
                }();
                return std::make_unique<Set>(std::move(set), std::nullopt);
            }),
            py::arg("n_features") = 0, py::arg("n_chains") = 0,
            "__init__(self, /, n_features=0, n_chains=0)\n--\n\n"
            "Sizes both blocks; their records start as zeros. Counts are 32-bit: OverflowError beyond "
            "2147483647, OutOfRangeError when negative.");
    cls.def_property_readonly(
        "features",
        [](const py::object& self) {
            return view<qmevo_synth_feature>(self, [](qmevo::FeatureSet& s) { return s.features(); });
        },
        "Writable structured view (FEATURE_DTYPE) of the library's feature block; zero-copy. Keeps the set "
        "alive; while it exists, alloc, resize and clear raise BufferError.");
    cls.def_property_readonly(
        "chains",
        [](const py::object& self) {
            return view<qmevo_synth_chain>(self, [](qmevo::FeatureSet& s) { return s.chains(); });
        },
        "Writable structured view (CHAIN_DTYPE) of the library's chain block; zero-copy.");
    cls.def_property(
        "rect",
        [](const Set& s) {
            qstd_rect32 r;
            {
                SharedLock lk = lockHoldingGil<SharedLock>(s);
                r = s.set.rect();
            }
            return py::make_tuple(r.x, r.y, r.width, r.height);
        },
        [](Set& s, const py::object& value) {
            const qstd_rect32 r = rectArg(value, "rect");
            ExclusiveLock lk = lockHoldingGil<ExclusiveLock>(s);
            s.set.rect() = r;
        },
        "The integer rectangle (x, y, width, height) the set carries; the library never interprets it.");
    cls.def_property(
        "transform", [](Set& s) { return transformObjectFor(s, s.transform); }, &setTransform,
        "The client-from-image transform (qmevo.Transform: a scale, rotation and translation, or any affine of "
        "Transform.from_matrix), or None for the identity. Copies share it.");
    cls.def(
        "alloc",
        [](Set& s, const py::object& nFeatures, const py::object& nChains) {
            const int32_t f = countArg(nFeatures, "n_features");
            const int32_t c = countArg(nChains, "n_chains");
            checkCount(f, "n_features");
            checkCount(c, "n_chains");
            resizeUnviewed(s, f, &c, "alloc");
        },
        py::arg("n_features"), py::arg("n_chains"),
        "alloc(self, /, n_features, n_chains)\n--\n\n"
        "Sizes both blocks, keeping the records that stay; records that growth adds are zeros.");
    cls.def(
        "resize",
        [](Set& s, const py::object& nFeatures) {
            const int32_t f = countArg(nFeatures, "n_features");
            checkCount(f, "n_features");
            resizeUnviewed(s, f, nullptr, "resize");
        },
        py::arg("n_features"),
        "resize(self, /, n_features)\n--\n\n"
        "Sizes the feature block only, keeping the records that stay; records that growth adds are zeros.");
    cls.def(
        "clear",
        [](Set& s) {
            {
                ExclusiveLock lk = lockHoldingGil<ExclusiveLock>(s);
                if (s.views.load() > 0) {
                    lk.unlock();
                    throw py::buffer_error(
                        "cannot clear a FeatureSet while views of its features or chains exist: delete them first (in "
                        "a REPL, `_` holds "
                        "the last result shown, s.features for one: evaluate something else, such as None)");
                }
                s.set.clear();
                s.transform.reset();
            }
            s.transformObject = py::object();
        },
        "clear(self, /)\n--\n\nEmpties the set: no features, no chains, no transform, the null rectangle.");
    cls.def(
        "__len__",
        [](const Set& s) {
            SharedLock lk = lockHoldingGil<SharedLock>(s);
            return s.set.numFeatures();
        },
        "__len__(self, /)\n--\n\nThe number of features.");
    cls.def(
        "__repr__",
        [](Set& s) {
            int32_t f = 0, c = 0;
            {
                SharedLock lk = lockHoldingGil<SharedLock>(s);
                f = s.set.numFeatures();
                c = s.set.numChains();
            }
            return "<qmevo.FeatureSet: " + std::to_string(f) + " features, " + std::to_string(c) +
                   " chains, transform " + std::string(py::repr(transformObjectFor(s, s.transform))) + ">";
        },
        "__repr__(self, /)\n--\n\nThe counts and the transform.");
    cls.def(
        "bounding_box",
        [](const Set& s, bool weighted) {
            const qmevo::IntBox b = reading(s, [&] { return s.set.boundingBox(weighted); });
            return types().intBox(b.x, b.y, b.width, b.height);
        },
        py::arg("weighted") = false,
        "bounding_box(self, /, weighted=False)\n--\n\n"
        "The library's box in whole pixels, qmevo.IntBox of ints: x and y the floor of the minimum, width "
        "and height to the ceiling of the maximum (not inclusive pixel counts: x from 2.0 to 6.0 gives width "
        "4; a zero extent becomes 1). To crop the object's pixels use pixel_box(). With weighted=True only "
        "features whose weight is not <= 0 take part. All zeros when none takes part.");
    cls.def(
        "bounding_box_exact",
        [](const Set& s, bool weighted) {
            const qmevo::Box b = reading(s, [&] { return s.set.boundingBoxExact(weighted); });
            return types().box(b.x, b.y, b.width, b.height);
        },
        py::arg("weighted") = false,
        "bounding_box_exact(self, /, weighted=False)\n--\n\n"
        "The exact axis-aligned box of the positions, qmevo.Box of floats; with weighted=True only features "
        "whose weight is not <= 0 take part. All zeros when none takes part.");
    cls.def(
        "principal_rect",
        [](const Set& s, bool weighted) {
            const RectResult res = reading(s, [&] { return principalRectOf(s.set, weighted); });
            if (res.status < 0) {
                std::string message = qmevo::statusMessage(res.status);
                if (res.nonFinite >= 0) {
                    message += ": a selected position is not finite (feature " + std::to_string(res.nonFinite) +
                               " at x=" + number(res.x) + ", y=" + number(res.y) + ")";
                } else if (res.overflows) {
                    message +=
                        ": the moment sums of the selected positions overflow float64 (the largest "
                        "coordinate is " +
                        number(res.largest) +
                        "); shift the positions nearer 0 or scale them down, and map the result back";
                }
                raiseStatus(res.status, message);
            }
            const qmevo::PrincipalRect& r = res.rect;
            py::array_t<double> corners({4, 2});
            auto c = corners.mutable_unchecked<2>();
            for (py::ssize_t i = 0; i < 4; ++i) {
                c(i, 0) = r.corners[static_cast<size_t>(i)].x;
                c(i, 1) = r.corners[static_cast<size_t>(i)].y;
            }
            return types().principalRect(py::make_tuple(r.center.x, r.center.y), r.xLength, r.yLength, r.angle,
                                         corners);
        },
        py::arg("weighted") = false,
        "principal_rect(self, /, weighted=False)\n--\n\n"
        "The enclosing rectangle on the principal axes: qmevo.PrincipalRect(center, x_length, y_length, angle, "
        "corners). Raises NoFeaturesError when no feature takes part, and qmevo.Error (bad argument) when a "
        "selected position is not finite.");
    cls.def(
        "pixel_box",
        [](const Set& s, bool weighted) {
            const PixelBoxResult b = reading(s, [&] { return pixelBoxOf(s.set, weighted); });
            if (b.kind == PixelBoxResult::NonFinite) {
                raise(PyExc_ValueError, "feature " + std::to_string(b.feature) +
                                            ": expected a finite position (the pixel box needs every selected "
                                            "position finite)");
            }
            if (b.kind == PixelBoxResult::TooLarge) {
                raise(PyExc_OverflowError, "pixel_box: the pixels of the positions do not fit signed 32-bit integers");
            }
            return types().pixelBox(b.x, b.y, b.width, b.height);
        },
        py::arg("weighted") = false,
        "pixel_box(self, /, weighted=False)\n--\n\n"
        "The pixels that hold the positions, qmevo.PixelBox of ints, as cv2.boundingRect gives it: pixel "
        "(i, j) is the unit square [i, i+1) x [j, j+1), so x = floor(min x), width = floor(max x) - "
        "floor(min x) + 1, and img[b.y:b.y + b.height, b.x:b.x + b.width] holds every pixel of the "
        "object. Not the library's bounding_box (whose width runs to the ceiling with nothing added). With "
        "weighted=True only features whose weight is not <= 0 take part. All zeros when none takes part.");
    cls.def(
        "_chain_boxes",
        [](const Set& s, bool weighted) {
            const auto rows = reading(s, [&] { return s.set.chainBoxes(weighted); });
            return chainArrays<int32_t>(rows, 4, [](const qmevo::IntBox& b, int32_t* o) {
                o[0] = b.x;
                o[1] = b.y;
                o[2] = b.width;
                o[3] = b.height;
            });
        },
        py::arg("weighted"), "_chain_boxes(self, /, weighted)\n--\n\nPer chain: (statuses, (M, 4) int32 boxes).");
    cls.def(
        "_chain_boxes_exact",
        [](const Set& s, bool weighted) {
            const auto rows = reading(s, [&] { return s.set.chainBoxesExact(weighted); });
            return chainArrays<double>(rows, 4, [](const qmevo::Box& b, double* o) {
                o[0] = b.x;
                o[1] = b.y;
                o[2] = b.width;
                o[3] = b.height;
            });
        },
        py::arg("weighted"),
        "_chain_boxes_exact(self, /, weighted)\n--\n\nPer chain: (statuses, (M, 4) float64 boxes).");
    cls.def(
        "_chain_principal_rects",
        [](const Set& s, bool weighted) {
            const auto rows = reading(s, [&] { return s.set.chainPrincipalRects(weighted); });
            return chainArrays<double>(rows, 13, [](const qmevo::PrincipalRect& r, double* o) {
                o[0] = r.center.x;
                o[1] = r.center.y;
                o[2] = r.xLength;
                o[3] = r.yLength;
                o[4] = r.angle;
                for (size_t i = 0; i < 4; ++i) {
                    o[5 + 2 * i] = r.corners[i].x;
                    o[6 + 2 * i] = r.corners[i].y;
                }
            });
        },
        py::arg("weighted"),
        "_chain_principal_rects(self, /, weighted)\n--\n\nPer chain: (statuses, (M, 13) float64: centre x, y, "
        "x_length, y_length, angle, then the four corners).");
    py::class_<ConvertedStore>(m, "_ConvertedStore");
    cls.def("convert", &convertSet, py::arg("out") = py::none(),
            "convert(self, /, out=None)\n--\n\n"
            "Maps every feature through the transform into a featurelet in client coordinates and copies the "
            "chains: qmevo.Featurelets (read-only views of the result). With out= a Featurelets that convert "
            "gave before (of any set), the result is written into its storage, reused as it is when large "
            "enough, and out is returned: its four arrays are then new views of the new result. out must not be "
            "in use: a reference to one of its arrays, or to any view of them, raises BufferError, as does a "
            "conversion into it running on another thread.");
    m.def("_restore_buffers", &restoreBuffers, py::arg("cls"), py::arg("features"), py::arg("chains"), py::arg("rect"),
          py::arg("transform"),
          "_restore_buffers(cls, features, chains, rect, transform)\n--\n\n"
          "A set of type cls from the contiguous bytes of its feature and chain blocks (any buffer: bytes, "
          "bytearray, memoryview, pickle.PickleBuffer), copied once.");
    // Copies are of the set's own type, as the constructors give a subclass's.
    auto copyOfType = [](const py::object& self) { return adopt(py::type::of(self), copyOf(self.cast<Set&>())); };
    cls.def("__copy__", copyOfType,
            "__copy__(self, /)\n--\n\nA deep copy of the blocks, sharing the transform, of the set's own type.");
    cls.def(
        "__deepcopy__", [copyOfType](const py::object& self, const py::object&) { return copyOfType(self); },
        py::arg("memo"),
        "__deepcopy__(self, memo, /)\n--\n\nThe same as __copy__: the transform is immutable, so it is shared.");
    cls.def(py::pickle(&getState, &setState));
    // The constructors' C++ halves (qmevo/__init__.py holds the other): each
    // gives (set, None), or (None, [(what, index), ...]) naming the first
    // position and the first value of each field that cannot be stored.
    m.def("_fill_arrays", &fillArrays, py::arg("cls"), py::arg("x"), py::arg("y"), py::arg("fields"), py::arg("chains"),
          py::arg("allow_nonfinite"),
          "_fill_arrays(cls, x, y, fields, chains, allow_nonfinite)\n--\n\n"
          "A set of type cls from 1-D x and y arrays, the four fields (fitted scalars or arrays) and "
          "CHAIN_DTYPE chains or None.");
    m.def("_fill_contours", &fillContours, py::arg("cls"), py::arg("contours"), py::arg("convert"), py::arg("prepare"),
          py::arg("allow_nonfinite"),
          "_fill_contours(cls, contours, convert, prepare, allow_nonfinite)\n--\n\n"
          "A set of type cls with one chain per contour; convert(k, c) gives an (N, 2) array for a contour "
          "of another form, prepare(n) gives (closed, fields).");
    m.def("_fill_records", &fillRecords, py::arg("cls"), py::arg("records"), py::arg("chains"),
          py::arg("allow_nonfinite"),
          "_fill_records(cls, records, chains, allow_nonfinite)\n--\n\n"
          "A set of type cls from 1-D FEATURE_DTYPE records, copied as one block.");
    cls.def_static("_from_blocks", &fromBlocks, py::arg("records"), py::arg("chains") = py::none(),
                   "_from_blocks(records, chains=None)\n--\n\n"
                   "A set from a 1-D FEATURE_DTYPE array and a 1-D CHAIN_DTYPE array or None, copied once.");

    // For the benchmark: the C calls alone, timed in a loop, in seconds per call.
    m.def(
        "_time_c_calls",
        [](const Set& s, const std::string& which, int64_t reps) {
            const bool box = which == "bounding_box";  // chosen before the clock starts
            return reading(s, [&] {
                const qmevo_synth_featureSet* raw = s.set.raw();
                int32_t sink = 0;
                const auto t0 = std::chrono::steady_clock::now();
                if (box) {
                    for (int64_t i = 0; i < reps; ++i) {
                        qstd_rect32 r;
                        sink |= qmevo_synth_featureSet_getImageBoundingBoxExact(raw, 0, &r, nullptr);
                    }
                } else {
                    for (int64_t i = 0; i < reps; ++i) {
                        qmath_shapeAffineRect r;
                        sink |= qmevo_synth_featureSet_getEncloseImagePrincipalRect(raw, 0, &r);
                    }
                }
                const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
                if (sink < 0) qmevo::check(sink);
                return dt.count() / static_cast<double>(reps > 0 ? reps : 1);
            });
        },
        "_time_c_calls(set, which, reps)\n--\n\nSeconds per C call, timed without the GIL.");
    m.def(
        "_time_cpp_convert",
        [](const Set& s, bool reuse, int64_t reps) {
            return reading(s, [&] {
                qmevo::ChainSet into;
                if (reuse) s.set.convert(into);  // sized once, as a caller reusing it would have
                const auto t0 = std::chrono::steady_clock::now();
                for (int64_t i = 0; i < reps; ++i) {
                    if (reuse) {
                        s.set.convert(into);
                    } else {
                        qmevo::ChainSet fresh = s.set.convert();
                        (void)fresh;
                    }
                }
                const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
                return dt.count() / static_cast<double>(reps > 0 ? reps : 1);
            });
        },
        "_time_cpp_convert(set, reuse, reps)\n--\n\n"
        "Seconds per C++ conversion (FeatureSet::convert), into a fresh chain set or one reused, without the GIL.");
}
