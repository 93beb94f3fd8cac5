// The Python extension module qmevo._qmevo, on the C++ interface.
//
// A FeatureSet's feature and chain blocks are handed to numpy as writable
// views; while any view lives, nothing may move the blocks, so alloc, resize
// and clear raise BufferError. Queries, conversion and copies run without
// the GIL, under a shared lock that the resizing calls take exclusively.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "qmevo/synth_featureSet.hpp"

namespace py = pybind11;

namespace qmevo::python {
namespace {

// The pure-Python types of the package (qmevo/_types.py), looked up once.
struct Types {
    py::handle box, principalRect, transform, featurelets, error, noFeatures, outOfRange;
};

Types& types() {
    static Types t = [] {
        // The references are kept for the life of the interpreter.
        py::module_ m = py::module_::import("qmevo._types");
        auto get = [&m](const char* name) { return py::object(m.attr(name)).release(); };
        return Types{get("Box"),   get("PrincipalRect"),   get("Transform"),      get("Featurelets"),
                     get("Error"), get("NoFeaturesError"), get("OutOfRangeError")};
    }();
    return t;
}

struct Set {
    qmevo::FeatureSet set;
    mutable std::shared_mutex lock;  // queries and copies share it; resizing takes it alone
    int views = 0;                   // live numpy views of the blocks (guarded by the GIL)
    py::object transform = py::none();

    Set() = default;
    Set(const Set& other) : set(other.set), transform(other.transform) {}
};

// Keeps the set alive and its blocks in place while a view exists.
struct ViewGuard {
    py::object owner;
    explicit ViewGuard(py::object o) : owner(std::move(o)) { ++owner.cast<Set&>().views; }
    ViewGuard(const ViewGuard&) = delete;
    ViewGuard& operator=(const ViewGuard&) = delete;
    ~ViewGuard() { --owner.cast<Set&>().views; }
};

template <typename Record>
py::array view(py::object self, Record* data, int32_t count) {
    py::object guard = py::cast(new ViewGuard(self), py::return_value_policy::take_ownership);
    const auto n = static_cast<py::ssize_t>(count > 0 ? count : 0);
    // An empty block may be a null pointer: numpy then makes an empty array of its own.
    return py::array(py::dtype::of<Record>(), {n}, {static_cast<py::ssize_t>(sizeof(Record))}, data, guard);
}

void refuseWhileViewed(const Set& s, const char* what) {
    if (s.views > 0) {
        throw py::buffer_error(std::string("cannot ") + what +
                               " a FeatureSet while views of its features or chains exist (delete them first)");
    }
}

void setTransform(Set& s, const py::object& t) {
    if (t.is_none()) {
        std::unique_lock<std::shared_mutex> lk(s.lock);
        s.set.resetTransform();
    } else {
        if (!py::isinstance(t, types().transform)) {
            throw py::type_error("transform must be a qmevo.Transform or None, not " +
                                 std::string(py::str(py::type::of(t).attr("__name__"))));
        }
        const auto scale = t.attr("scale").cast<double>();
        const auto rotation = t.attr("rotation").cast<double>();
        const auto translation = t.attr("translation").cast<std::pair<double, double>>();
        std::unique_lock<std::shared_mutex> lk(s.lock);
        s.set.setTransform(qmevo::Transform{scale, rotation, translation.first, translation.second});
    }
    s.transform = t;
}

py::object makeBox(double x, double y, double w, double h) {
    return types().box(x, y, w, h);
}

template <typename F>
auto unlocked(const Set& s, F&& f) {
    py::gil_scoped_release nogil;
    std::shared_lock<std::shared_mutex> lk(s.lock);
    return f();
}

py::bytes blockBytes(const void* data, size_t bytes) {
    return py::bytes(static_cast<const char*>(data), bytes);
}

}  // namespace

void registerReaders(py::module_& m);  // qmevo_read.cpp
}  // namespace qmevo::python

PYBIND11_MODULE(_qmevo, m) {
    using namespace qmevo::python;
    m.doc() = "Synthetic feature sets: storage, conversion to featurelets, bounding box and principal rectangle.";
    PYBIND11_NUMPY_DTYPE(qmevo_synth_feature, x, y, angle, weight, magnitude, flag);
    PYBIND11_NUMPY_DTYPE(qmevo_synth_chain, start, length, closed);
    PYBIND11_NUMPY_DTYPE(qfeat_featurelet, x, y, angle, magnitude, weight, flags);

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const qmevo::Error& e) {
            if (e.status() == qsys_errOutOfMemory) {
                PyErr_SetString(PyExc_MemoryError, e.what());
                return;
            }
            const Types& t = types();
            const py::handle cls = e.status() == errNoFeatures   ? t.noFeatures
                                   : e.status() == errOutOfRange ? t.outOfRange
                                                                 : t.error;
            const py::object exc = cls(e.what(), e.status());
            PyErr_SetObject(cls.ptr(), exc.ptr());
        }
    });

    m.attr("FEATURE_DTYPE") = py::dtype::of<qmevo_synth_feature>();
    m.attr("CHAIN_DTYPE") = py::dtype::of<qmevo_synth_chain>();
    m.attr("FEATURELET_DTYPE") = py::dtype::of<qfeat_featurelet>();

    py::class_<ViewGuard>(m, "_ViewGuard");
    registerReaders(m);

    py::class_<Set>(m, "FeatureSet", R"doc(
A synthetic feature set: feature points in image coordinates, chains that
group them, an integer rectangle and a shared client-from-image transform.

FeatureSet(n_features=0, n_chains=0) sizes both blocks; their records start
as zeros. Fill them through the ``features`` and ``chains`` views, or build a
set with ``FeatureSet.from_arrays`` or ``FeatureSet.from_records``.
)doc")
        .def(py::init([](int32_t nFeatures, int32_t nChains) {
                 auto s = std::make_unique<Set>();
                 s->set.alloc(nFeatures, nChains);
                 auto f = s->set.features();
                 auto c = s->set.chains();
                 if (!f.empty()) std::memset(static_cast<void*>(f.data()), 0, f.size() * sizeof(qmevo_synth_feature));
                 if (!c.empty()) std::memset(static_cast<void*>(c.data()), 0, c.size() * sizeof(qmevo_synth_chain));
                 return s;
             }),
             py::arg("n_features") = 0, py::arg("n_chains") = 0)
        .def_property_readonly(
            "features",
            [](py::object self) {
                Set& s = self.cast<Set&>();
                return view(self, s.set.raw()->features, s.set.numFeatures());
            },
            "Writable structured view (FEATURE_DTYPE) of the library's feature block; zero-copy. Keeps the set "
            "alive; while it exists, alloc, resize and clear raise BufferError.")
        .def_property_readonly(
            "chains",
            [](py::object self) {
                Set& s = self.cast<Set&>();
                return view(self, s.set.raw()->chains, s.set.numChains());
            },
            "Writable structured view (CHAIN_DTYPE) of the library's chain block; zero-copy.")
        .def_property(
            "rect",
            [](const Set& s) {
                return py::make_tuple(s.set.rect().x, s.set.rect().y, s.set.rect().width, s.set.rect().height);
            },
            [](Set& s, std::tuple<int32_t, int32_t, int32_t, int32_t> r) {
                s.set.rect() = qstd_rect32{std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r)};
            },
            "The integer rectangle (x, y, width, height) the set carries; the library never interprets it.")
        .def_property(
            "transform", [](const Set& s) { return s.transform; }, &setTransform,
            "The client-from-image transform (qmevo.Transform), or None for the identity. Copies share it.")
        .def(
            "alloc",
            [](Set& s, int32_t nFeatures, int32_t nChains) {
                refuseWhileViewed(s, "alloc");
                std::unique_lock<std::shared_mutex> lk(s.lock);
                s.set.alloc(nFeatures, nChains);
            },
            py::arg("n_features"), py::arg("n_chains"),
            "Sizes both blocks; records beyond the old counts are not initialised.")
        .def(
            "resize",
            [](Set& s, int32_t nFeatures) {
                refuseWhileViewed(s, "resize");
                std::unique_lock<std::shared_mutex> lk(s.lock);
                s.set.resize(nFeatures);
            },
            py::arg("n_features"), "Sizes the feature block only.")
        .def(
            "clear",
            [](Set& s) {
                refuseWhileViewed(s, "clear");
                std::unique_lock<std::shared_mutex> lk(s.lock);
                s.set.clear();
                s.transform = py::none();
            },
            "Empties the set: no features, no chains, no transform, the null rectangle.")
        .def("__len__", [](const Set& s) { return s.set.numFeatures(); })
        .def("__repr__",
             [](const Set& s) {
                 return "<qmevo.FeatureSet: " + std::to_string(s.set.numFeatures()) + " features, " +
                        std::to_string(s.set.numChains()) + " chains, transform " + std::string(py::repr(s.transform)) +
                        ">";
             })
        .def(
            "bounding_box",
            [](const Set& s, bool weighted) {
                const qmevo::Box b = unlocked(s, [&] { return s.set.boundingBoxExact(weighted); });
                return makeBox(b.x, b.y, b.width, b.height);
            },
            py::arg("weighted") = false,
            "The exact axis-aligned box of the positions, qmevo.Box of floats; with weighted=True only features "
            "whose weight is not <= 0 take part. All zeros when none takes part.")
        .def(
            "integer_bounding_box",
            [](const Set& s, bool weighted) {
                const qmevo::IntBox b = unlocked(s, [&] { return s.set.boundingBox(weighted); });
                return types().box(b.x, b.y, b.width, b.height);
            },
            py::arg("weighted") = false,
            "The box in whole pixels (floor of the minimum, extents to the ceiling of the maximum), of ints.")
        .def(
            "principal_rect",
            [](const Set& s, bool weighted) {
                const qmevo::PrincipalRect r = unlocked(s, [&] { return s.set.principalRect(weighted); });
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
            "The enclosing rectangle on the principal axes: qmevo.PrincipalRect(center, x_length, y_length, angle, "
            "corners). Raises NoFeaturesError when no feature takes part.")
        .def(
            "convert",
            [](const Set& s) {
                auto chains = std::make_shared<qmevo::ChainSet>(unlocked(s, [&] { return s.set.convert(); }));
                auto own = [&chains] {
                    return py::capsule(new std::shared_ptr<qmevo::ChainSet>(chains),
                                       [](void* p) { delete static_cast<std::shared_ptr<qmevo::ChainSet>*>(p); });
                };
                auto ints = [&](qmevo::Span<const int32_t> v) {
                    return py::array_t<int32_t>({static_cast<py::ssize_t>(v.size())}, {sizeof(int32_t)}, v.data(),
                                                own());
                };
                const auto f = chains->featurelets();
                py::array records(py::dtype::of<qfeat_featurelet>(), {static_cast<py::ssize_t>(f.size())},
                                  {static_cast<py::ssize_t>(sizeof(qfeat_featurelet))}, f.data(), own());
                return types().featurelets(records, ints(chains->chainStart()), ints(chains->chainLength()),
                                           ints(chains->chainClosed()));
            },
            "Maps every feature through the transform into a featurelet in client coordinates and copies the "
            "chains: qmevo.Featurelets (read-only views of the result).")
        .def("__copy__", [](const Set& s) { return unlocked(s, [&] { return std::make_unique<Set>(s); }); })
        .def(
            "__deepcopy__",
            [](const Set& s, py::object) { return unlocked(s, [&] { return std::make_unique<Set>(s); }); },
            py::arg("memo"))
        .def(py::pickle(
            [](const Set& s) {
                const auto f = s.set.features();
                const auto c = s.set.chains();
                return py::make_tuple(
                    blockBytes(f.data(), f.size() * sizeof(qmevo_synth_feature)),
                    blockBytes(c.data(), c.size() * sizeof(qmevo_synth_chain)),
                    py::make_tuple(s.set.rect().x, s.set.rect().y, s.set.rect().width, s.set.rect().height),
                    s.transform);
            },
            [](const py::tuple& state) {
                if (state.size() != 4) throw std::runtime_error("invalid FeatureSet state");
                const std::string features = state[0].cast<std::string>();
                const std::string chains = state[1].cast<std::string>();
                if (features.size() % sizeof(qmevo_synth_feature) != 0 || chains.size() % sizeof(qmevo_synth_chain)) {
                    throw py::value_error("invalid FeatureSet state: block sizes");
                }
                auto s = std::make_unique<Set>();
                s->set.alloc(static_cast<int32_t>(features.size() / sizeof(qmevo_synth_feature)),
                             static_cast<int32_t>(chains.size() / sizeof(qmevo_synth_chain)));
                if (!features.empty()) std::memcpy(s->set.features().data(), features.data(), features.size());
                if (!chains.empty()) std::memcpy(s->set.chains().data(), chains.data(), chains.size());
                const auto r = state[2].cast<std::tuple<int32_t, int32_t, int32_t, int32_t>>();
                s->set.rect() = qstd_rect32{std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r)};
                setTransform(*s, state[3]);
                return s;
            }));

    // For the benchmark: the C calls alone, timed in a loop, in seconds per call.
    m.def("_time_c_calls", [](const Set& s, const std::string& which, int64_t reps) {
        const qmevo_synth_featureSet* raw = s.set.raw();
        const bool box = which == "bounding_box";  // chosen before the clock starts
        py::gil_scoped_release nogil;
        int32_t sink = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (box) {
            for (int64_t i = 0; i < reps; ++i) {
                qstd_rectD d;
                sink |= qmevo_synth_featureSet_getImageBoundingBoxExact(raw, 0, nullptr, &d);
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
}
