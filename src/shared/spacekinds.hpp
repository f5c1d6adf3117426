// Shared mechanics of the space kinds (tarvo_core.spaces.*): numpy access, call-time look-ups of
// the package and the sensor module, the kind classes' own-class holder and the batch helpers.
#pragma once
#include <kit/numpy.hpp>
#include <kit/py.hpp>

#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <kit/once.hpp>

#include "spacedocs.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace spacekinds {
namespace py = kit::py;
using namespace kit::literals;

inline constexpr const char* kSensorModule = "tarvo_core.agent.sensors.sensor";

/// The numpy module and the dtypes the kinds use (imported modules may be cached for good).
struct Numpy {
    py::module_ np;
    py::object int8, int64, float32, float64, ndarray;
};
inline const Numpy& numpy() {
    // Leaked on purpose: destroying Python objects after finalisation is unsafe.
    static const Numpy* n = [] {
        py::module_ np = kit::import("numpy");
        return new Numpy{np,
                         np.attr("int8"_n),
                         np.attr("int64"_n),
                         np.attr("float32"_n),
                         np.attr("float64"_n),
                         np.attr("ndarray"_n)};
    }();
    return *n;
}
inline const py::module_& np() { return numpy().np; }

inline bool is_ndarray(py::handle v) {
    int r = PyObject_IsInstance(v.ptr(), numpy().ndarray.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

/// A package-level name of tarvo_core.spaces, resolved when the operation runs (the package is
/// imported at the first use and kept; its attribute is looked up at every use).
inline py::object pkg(const char* name) {
    PyObject* v = PyObject_GetAttrString(kit::module<"tarvo_core.spaces">().ptr(), name);
    if (!v) throw py::python_error();
    return py::steal<py::object>(v);
}

/// gymnasium.spaces.<name>.
inline py::object gym(const char* name) { return kit::import("gymnasium.spaces").attr(name); }

/// Note [own class]: a kind's members are built before its class exists, so they capture this
/// holder, which module init fills with the finished class. Members use it where the kind builds
/// an instance of itself (from_gym, from_json) and for super() calls.
class OwnClass {
  public:
    OwnClass() : cls_(std::make_shared<py::object>()) {}
    void set(py::object cls) const { *cls_ = std::move(cls); }
    const py::object& get() const { return *cls_; }
    template <class... A>
    py::object operator()(A&&... a) const {
        return (*cls_)(std::forward<A>(a)...);
    }
    /// super(<kind>, self)
    py::object super(py::handle self) const {
        return kit::builtin("super")(*cls_, self);
    }

  private:
    std::shared_ptr<py::object> cls_;
};

/// A constructor for `c` that hands every argument on along the bases; its signature (what
/// inspect.signature and help() show) is that of `gym_cls`'s constructor, which takes them.
inline void pass_through_init(kit::Class& c, const OwnClass& own, py::handle gym_cls) {
    py::object init = kit::function(
        c.module_name(), "__init__", c.qualname() + ".__init__",
        [own](py::object self, py::args args, py::kwargs kwargs) {
            own.super(self).attr("__init__"_n)(*args, **kwargs);
        },
        py::arg("self"));
    init.attr("__signature__"_n) =
        kit::import("inspect").attr("signature"_n)(gym_cls.attr("__init__"_n));
    c.attr("__init__", init);
}

/// The kind class `name` with the bases (Space, gymnasium.spaces.<gym_name>) and a constructor
/// that hands every argument on along the bases.
inline kit::Class kind_class(py::module_& m, const char* name, const char* gym_name,
                             const OwnClass& own) {
    py::object base = gym(gym_name);
    kit::Class c(m, name, {kit::import("tarvo_core.spaces.space").attr("Space"_n), base});
    pass_through_init(c, own, base);
    return c;
}

/// Marks a member as overriding its base's declaration, as typing_extensions.override does.
inline void mark_override(const py::object& cls, const char* name) {
    cls.attr(name).attr("__override__"_n) = true;
}

/// Raises `type` with `msg`.
[[noreturn]] inline void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::python_error();
}

/// a == b of the interpreter.
inline bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::python_error();
    return r == 1;
}

using kit::str_text;

/// int(v) of the interpreter.
inline py::object to_int(py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// A Python int `v` used as a position into `n` entries: one too large for a C integer is out of
/// bounds, as numpy reports it.
inline long long position(py::handle v, long long n) {
    int overflow = 0;
    long long p = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (p == -1 && PyErr_Occurred()) throw py::python_error();
    if (overflow)
        raise(PyExc_IndexError, "index " + str_text(v) +
                                    " is out of bounds for axis 0 with size " + std::to_string(n));
    return p;
}

/// int(v), where a one-element numpy array gives its element (numpy itself refuses arrays with
/// axes).
inline py::object element_int(py::handle v) {
    if (is_ndarray(v) && py::cast<py::ssize_t>(v.attr("size"_n)) == 1)
        return to_int(v.attr("reshape"_n)(py::tuple()));
    return to_int(v);
}

/// A new sensor named prefix + a fresh random sensor name (the sensor module is imported here,
/// at call time). `by_keyword` passes the name as `sensor_name=`; a description is passed only
/// when given.
inline py::object new_sensor(const char* prefix, bool by_keyword,
                             const char* description = nullptr) {
    py::module_ mod = kit::import(kSensorModule);
    py::object name = py::str(prefix) + mod.attr("generate_random_sensor_name"_n)();
    py::object sensor_cls = mod.attr("Sensor"_n);
    if (description)
        return sensor_cls(py::arg("sensor_name") = name, py::arg("description") = description);
    if (by_keyword) return sensor_cls(py::arg("sensor_name") = name);
    return sensor_cls(name);
}

/// Raises the kinds' error for a sensor list of the wrong length:
/// "The sensor count (<count>) must <requirement>".
[[noreturn]] inline void wrong_sensor_count(py::ssize_t count, const std::string& requirement) {
    raise(PyExc_Exception, "The sensor count (" + std::to_string(count) + ") must " + requirement);
}

/// convert_to_tarvo_space of a kind one sensor observes: {that sensor's name: space}.
inline py::object one_sensor_space(py::handle space, const py::object& sensors,
                                   const char* kind) {
    kit::arg_list(sensors, "sensors");
    py::ssize_t count = py::len(sensors);
    if (count != 1)
        wrong_sensor_count(count, std::string("be of size 1 for a ") + kind + " space!");
    py::dict mapping;
    mapping[py::list(sensors)[0].attr("name"_n)] = space;
    return pkg("Dict")(mapping);
}

/// get_sample_as_tarvo_sensors of a kind one sensor observes: {first sensor's name:
/// value(sample)}, `value` applied once the sensors have passed their checks.
template <class F>
py::dict one_sensor_sample(py::handle sample, const py::object& sensors, F&& value) {
    kit::arg_list(sensors, "sensors");
    py::list list(sensors);
    if (list.empty()) raise(PyExc_IndexError, "list index out of range");
    py::dict r;
    r[list[0].attr("name"_n)] = value(sample);
    return r;
}

/// {name of the i-th sensor: at(i)} over `sensors` in their order; each name is read before its
/// value.
template <class F>
py::dict by_sensor(py::handle sensors, F&& at) {
    py::dict r;
    py::ssize_t i = 0;
    for (auto s : sensors) {
        py::object name = s.attr("name"_n);
        r[name] = at(i++);
    }
    return r;
}

/// `count` new sensors, as new_sensor makes them.
inline py::list new_sensors(py::ssize_t count, const char* prefix, bool by_keyword,
                            const char* description = nullptr) {
    py::list r;
    for (py::ssize_t i = 0; i < count; ++i) r.append(new_sensor(prefix, by_keyword, description));
    return r;
}

/// Appends the sensors `space` generates to `out`, each name prefixed with `prefix`.
inline void append_prefixed_sensors(py::list& out, py::handle space, const py::object& prefix) {
    for (auto sensor : space.attr("generate_sensors"_n)()) {
        sensor.attr("name"_n) = prefix + sensor.attr("name"_n);
        out.append(sensor);
    }
}

/// Batch helpers. Tensors bring their own squeeze/unsqueeze; numpy arrays (the usual sample
/// type) have no unsqueeze, so numpy adds the axis for anything without one.
inline py::object squeeze0(py::handle sample) {
    if (py::hasattr(sample, "squeeze")) return sample.attr("squeeze"_n)(0);
    return np().attr("squeeze"_n)(np().attr("asarray"_n)(sample), 0);
}
inline py::object unsqueeze0(py::handle sample) {
    if (py::hasattr(sample, "unsqueeze")) return sample.attr("unsqueeze"_n)(0);
    return np().attr("expand_dims"_n)(np().attr("asarray"_n)(sample), 0);
}

/// unbatch_sample and expand_dims_of_batch of an array kind: the leading batch axis dropped or
/// added, then `post` applied to the result.
template <class Post>
void def_batch_axis(kit::Class& c, Post post) {
    c.def(
        "unbatch_sample", [post](py::object, py::object sample) { return post(squeeze0(sample)); },
        py::arg("sample"), kit::doc(spacedoc::unbatch_sample));
    c.def(
        "expand_dims_of_batch",
        [post](py::object, py::object sample) { return post(unsqueeze0(sample)); },
        py::arg("sample"), kit::doc(spacedoc::expand_dims_of_batch));
}
inline void def_batch_axis(kit::Class& c) {
    def_batch_axis(c, [](py::object v) { return v; });
}

/// A sample given as a numpy array or a list, as an array; anything else raises ValueError
/// `refused` + the sample's type + `tail`.
inline py::object array_or_list(py::handle sample, const char* refused, const char* tail = "") {
    if (is_ndarray(sample)) return py::borrow<py::object>(sample);
    if (PyList_Check(sample.ptr())) return np().attr("array"_n)(sample);
    raise(PyExc_ValueError, refused + str_text(py::type_of(sample)) + tail);
}

/// `arr` in the space's shape and dtype.
inline py::object conform(py::handle space, const py::object& arr) {
    return arr.attr("reshape"_n)(space.attr("shape"_n)).attr("astype"_n)(space.attr("dtype"_n));
}

/// (zeros(n), ones(n)) as int8: the bounds of a one-hot or flag form of n entries.
inline py::tuple unit_bounds(const py::object& n) {
    return py::make_tuple(np().attr("zeros"_n)(n, numpy().int8), np().attr("ones"_n)(n, numpy().int8));
}

/// The package's int8 Box of `count` entries between 0 and 1.
inline py::object unit_box(py::ssize_t count) {
    return pkg("Box")(py::arg("low") = 0, py::arg("high") = 1,
                      py::arg("shape") = py::make_tuple(count), py::arg("dtype") = numpy().int8);
}

/// ndarray.flatten() of a sample; other values go through numpy first.
inline py::object flat_copy(py::handle sample) {
    if (is_ndarray(sample) || py::hasattr(sample, "flatten")) return sample.attr("flatten"_n)();
    return np().attr("asarray"_n)(sample).attr("flatten"_n)();
}

/// (key, value) pairs of a mapping, in its iteration order (items() of anything but a dict).
/// Only an exact dict is walked directly: a subclass may keep another order (an OrderedDict
/// after move_to_end) or override items().
inline std::vector<std::pair<py::object, py::object>> entries(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> r;
    if (PyDict_CheckExact(mapping.ptr())) {
        for (auto kv : py::borrow<py::dict>(mapping))
            r.emplace_back(py::borrow<py::object>(kv.first),
                           py::borrow<py::object>(kv.second));
        return r;
    }
    for (auto kv : mapping.attr("items"_n)()) {
        py::object pair = py::borrow<py::object>(kv);
        r.emplace_back(pair[py::int_(0)], pair[py::int_(1)]);
    }
    return r;
}

/// The shape tuple of a space as a vector of ints.
inline std::vector<py::ssize_t> shape_of(py::handle space) {
    std::vector<py::ssize_t> r;
    for (auto d : py::tuple(space.attr("shape"_n))) r.push_back(py::cast<py::ssize_t>(d));
    return r;
}

/// Concatenates the one-axis bounds of flattened spaces into float32-ready arrays and builds the
/// package's Box from them (the flat space of a composite).
inline py::object composite_flat_box(const std::vector<py::object>& flats) {
    const Numpy& n = numpy();
    py::object low, high;
    if (flats.empty()) {
        low = n.np.attr("array"_n)(py::list(), n.float32);
        high = n.np.attr("array"_n)(py::list(), n.float32);
    } else {
        py::list lows, highs;
        for (const auto& f : flats) {
            lows.append(n.np.attr("ravel"_n)(f.attr("low"_n)));
            highs.append(n.np.attr("ravel"_n)(f.attr("high"_n)));
        }
        low = n.np.attr("concatenate"_n)(lows);
        high = n.np.attr("concatenate"_n)(highs);
    }
    return pkg("Box")(py::arg("low") = low, py::arg("high") = high,
                      py::arg("dtype") = n.float32);
}

/// apply_fn_to_sample and the per-sample operations a composite hands on to its subspaces;
/// apply(self, sample, fn_name) runs each subspace's fn_name on its part of the sample.
template <class Apply>
void def_subspace_sample_ops(kit::Class& c, Apply apply) {
    c.def(
        "apply_fn_to_sample",
        [apply](py::object self, py::object sample, py::object fn_name) {
            return apply(self, sample, fn_name);
        },
        py::arg("sample"), py::arg("fn_name"), kit::doc(spacedoc::apply_fn_to_sample));
    struct Op {
        const char* name;
        const char* doc;
    };
    for (Op op : {Op{"unbatch_sample", spacedoc::unbatch_sample_composite},
                  Op{"expand_dims_of_batch", spacedoc::expand_dims_of_batch_composite},
                  Op{"coerce_sample", spacedoc::coerce_sample}}) {
        py::str fn(op.name);
        c.def(
            op.name,
            [apply, fn](py::object self, py::object sample) { return apply(self, sample, fn); },
            py::arg("sample"), kit::doc(op.doc));
    }
}

/// One subspace's part of a composite's has_only_discrete_subspaces: false for a Box, and for
/// a composite (`dict` or `tuple`) whose own answer is false.
inline bool discrete_only(py::handle sub, py::handle box, py::handle dict, py::handle tuple) {
    if (py::isinstance(sub, dict) || py::isinstance(sub, tuple)) {
        if (!py::cast<bool>(py::bool_(sub.attr("has_only_discrete_subspaces"_n)()))) return false;
    }
    return !py::isinstance(sub, box);
}

/// The JSON form of a composite.
inline py::dict composite_json(const char* type, const py::object& spaces,
                               const py::object& order) {
    py::dict r;
    r["type"] = type;
    r["spaces"] = spaces;
    r["order"] = order;
    return r;
}

/// Note [flat form tag]: Dict and Tuple slice flat samples by their subspaces' flat lengths on
/// every call. Building each flattened Box for that costs far more than the slicing, so each kind
/// tags its class with (its own `flatten`, kind) and the length is computed from the space's
/// parameters instead. A subclass that overrides `flatten` no longer matches the tag and is asked
/// through its `flatten`, as any other space is.
enum class FlatForm { box = 1, discrete, multi_discrete, multi_binary, tuple, dict };

inline void tag_flat_form(py::object cls, FlatForm form) {
    cls.attr("_flat_form"_n) = py::make_tuple(cls.attr("flatten"_n), static_cast<int>(form));
}

inline py::ssize_t flat_length(py::handle space);

inline py::ssize_t flat_length_of(py::handle space, FlatForm form) {
    switch (form) {
        case FlatForm::box: {
            py::ssize_t n = 1;
            for (auto d : py::tuple(space.attr("shape"_n))) n *= py::cast<py::ssize_t>(d);
            return n;
        }
        case FlatForm::discrete:
            return py::cast<py::ssize_t>(to_int(space.attr("n"_n)));
        case FlatForm::multi_discrete: {
            auto nv = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
                space.attr("nvec"_n));
            if (!nv) throw py::python_error();
            std::int64_t r = 0;
            for (py::ssize_t i = 0; i < nv.size(); ++i) r += nv.data()[i];
            return static_cast<py::ssize_t>(r);
        }
        case FlatForm::multi_binary: {
            py::object n = space.attr("n"_n);
            if (PyLong_Check(n.ptr())) return py::cast<py::ssize_t>(n);
            py::ssize_t r = 1;
            for (auto d : n) r *= py::cast<py::ssize_t>(to_int(d));
            return r;
        }
        case FlatForm::tuple: {
            py::ssize_t r = 0;
            for (auto s : space.attr("spaces"_n)) r += flat_length(s);
            return r;
        }
        case FlatForm::dict: {
            py::ssize_t r = 0;
            for (auto& kv : entries(space.attr("spaces"_n))) r += flat_length(kv.second);
            return r;
        }
    }
    return -1;
}

/// Flat length of a space: the first dimension of its flattened Box.
inline py::ssize_t flat_length(py::handle space) {
    kit::RecursionGuard guard(" while measuring nested spaces");
    py::handle tp(reinterpret_cast<PyObject*>(Py_TYPE(space.ptr())));
    py::object tag = py::getattr(tp, "_flat_form", py::none());
    if (!tag.is_none()) {
        py::tuple t(tag);
        py::object own_flatten = tp.attr("flatten"_n);
        if (own_flatten.is(t[0])) return flat_length_of(space, FlatForm(py::cast<int>(t[1])));
    }
    return py::cast<py::ssize_t>(py::tuple(space.attr("flatten"_n)().attr("shape"_n))[0]);
}

/// Reads a composite's flat sample front to back: each call unflattens the next subspace's slice.
class FlatReader {
  public:
    explicit FlatReader(py::handle flat) : flat_(flat) {}
    py::object next(py::handle sub) {
        py::ssize_t len = flat_length(sub);
        py::object r = sub.attr("unflatten_sample"_n)(flat_[py::slice(off_, off_ + len, 1)]);
        off_ += len;
        return r;
    }

  private:
    py::handle flat_;
    py::ssize_t off_ = 0;
};


/// Note [fused flattening]: Dict and Tuple flatten and unflatten in one pass when every subspace
/// is exactly one of the array kinds (Box, Discrete, MultiDiscrete, MultiBinary): the exact type
/// is the one carrying the flat form tag in its own class dictionary, so a subclass (which may
/// override an operation) takes the ordinary path. Flattening allocates the output once, in the
/// dtype numpy's concatenate would give (the promotion of the parts' dtypes); unflattening gives
/// Box and MultiBinary parts as views of the flat sample, as the kinds' own slices and reshapes
/// do. Anything else (another input type, a short flat sample) takes the ordinary path, so
/// values, dtypes and errors stay those of the subspaces' own operations.
namespace fused {

struct Part {
    FlatForm form;
    py::handle space;       // borrowed from the composite's subspaces
    py::object value;       // flatten: the sample's entry
    py::ssize_t length = 0;
    long long pos = -1;     // flatten of a Discrete: the position set
    py::object array;       // flatten: an array part (Box, MultiBinary, MultiDiscrete)
};

/// The flat form of an exact array kind; 0 for anything else.
inline int exact_form(py::handle space) {
    PyObject* d = Py_TYPE(space.ptr())->tp_dict;
    PyObject* tag = d ? PyDict_GetItemWithError(d, kit::name<"_flat_form">().ptr()) : nullptr;
    if (!tag) {
        if (PyErr_Occurred()) throw py::python_error();
        return 0;
    }
    if (!PyTuple_Check(tag) || PyTuple_GET_SIZE(tag) != 2) return 0;
    int form = (int)PyLong_AsLong(PyTuple_GET_ITEM(tag, 1));
    if (form == -1 && PyErr_Occurred()) throw py::python_error();
    return form >= 1 && form <= 4 ? form : 0;
}

inline bool exact_ndarray(py::handle v) {
    return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(numpy().ndarray.ptr());
}

/// Plans the parts of `subs`; false when one of them is not an exact array kind.
inline bool plan(const std::vector<py::handle>& subs, std::vector<Part>& parts) {
    parts.reserve(subs.size());
    for (py::handle sub : subs) {
        int form = exact_form(sub);
        if (!form) return false;
        Part p;
        p.form = FlatForm(form);
        p.space = sub;
        parts.push_back(std::move(p));
    }
    return true;
}

/// out[offset:offset+n] as an array of `shape` sharing out's buffer.
inline py::array window(const py::array& base, py::ssize_t offset, py::ssize_t n,
                        const std::vector<py::ssize_t>& shape) {
    py::ssize_t stride = base.strides(0);
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t step = stride;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        step *= shape[i];
    }
    (void)n;
    return py::array(base.dtype(), shape, strides,
                     static_cast<const char*>(base.data()) + offset * stride, base);
}

/// Sets position `pos` of a zeroed float output; false for other output types.
inline bool set_one(py::array& out, py::ssize_t at) {
    char kind = out.dtype().kind();
    auto size = out.itemsize();
    char* d = static_cast<char*>(out.mutable_data()) + at * size;
    if (kind == 'f' && size == 8) *reinterpret_cast<double*>(d) = 1.0;
    else if (kind == 'f' && size == 4) *reinterpret_cast<float*>(d) = 1.0f;
    else return false;
    return true;
}

/// numpy.promote_types(a, b), remembered per pair of dtype objects (the built-in dtypes are
/// singletons; numpy's own n-ary promotion costs microseconds per call).
inline py::object promote(const py::object& a, const py::object& b) {
    if (a.is(b)) return a;
    struct Entry {
        PyObject *a, *b, *r;  // strong references, kept for good
    };
    static std::vector<Entry> seen;
    for (const Entry& e : seen)
        if (e.a == a.ptr() && e.b == b.ptr()) return py::borrow<py::object>(e.r);
    py::object r = np().attr("promote_types"_n)(a, b);
    if (seen.size() < 256)
        seen.push_back({a.inc_ref().ptr(), b.inc_ref().ptr(), py::object(r).release().ptr()});
    return r;
}

/// Entry `i` of a one-axis numeric array as a double; false for dtypes read otherwise
/// (half floats, complex, objects, ...).
struct DoubleReader {
    const char* data;
    py::ssize_t stride;
    char kind;
    int size;
    static bool make(const py::array& a, DoubleReader& r) {
        r.data = static_cast<const char*>(a.data());
        r.stride = a.strides(0);
        r.kind = a.dtype().kind();
        r.size = (int)a.itemsize();
        switch (r.kind) {
            case 'f': return r.size == 4 || r.size == 8;
            case 'i':
            case 'u': return r.size == 1 || r.size == 2 || r.size == 4 || r.size == 8;
            case 'b': return r.size == 1;
            default: return false;
        }
    }
    double operator[](py::ssize_t i) const {
        const char* p = data + i * stride;
        switch (kind) {
            case 'f': return size == 4 ? (double)load<float>(p) : load<double>(p);
            case 'i':
                switch (size) {
                    case 1: return load<std::int8_t>(p);
                    case 2: return load<std::int16_t>(p);
                    case 4: return load<std::int32_t>(p);
                    default: return (double)load<std::int64_t>(p);
                }
            case 'u':
                switch (size) {
                    case 1: return load<std::uint8_t>(p);
                    case 2: return load<std::uint16_t>(p);
                    case 4: return load<std::uint32_t>(p);
                    default: return (double)load<std::uint64_t>(p);
                }
            default: return load<std::uint8_t>(p) ? 1.0 : 0.0;
        }
    }
    template <class T>
    static T load(const char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
};

/// A MultiDiscrete's nvec entries in row-major order, with its shape.
inline py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> nvec_entries(
    py::handle space, std::vector<py::ssize_t>* shape = nullptr) {
    py::object nvec = space.attr("nvec"_n);
    auto nv = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(nvec);
    if (!nv) throw py::python_error();
    if (shape) shape->assign(nv.shape(), nv.shape() + nv.ndim());
    return nv;
}

/// A MultiDiscrete part's one-hot form written straight into the zeroed float output at `off`;
/// false where the kind's own operation must decide (other sample types, bad entries).
inline bool multi_discrete_into(const py::array_t<std::int64_t, py::array::c_style |
                                                                    py::array::forcecast>& nv,
                                py::handle value, py::array& out, py::ssize_t off) {
    if (!exact_ndarray(value)) return false;
    py::array raw = py::borrow<py::array>(value);
    char kind = raw.dtype().kind();
    if (!(kind == 'i' || kind == 'b' || (kind == 'u' && raw.itemsize() < 8))) return false;
    if (raw.size() != nv.size()) return false;
    auto v = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(raw);
    if (!v) throw py::python_error();
    py::ssize_t at = off;
    for (py::ssize_t i = 0; i < nv.size(); ++i) {
        std::int64_t n = nv.data()[i], x = v.data()[i];
        if (x >= n || x < -n) return false;
        if (!set_one(out, at + (x < 0 ? n + x : x))) return false;
        at += n;
    }
    return true;
}

/// The flat sample of `parts` (each with its `value` filled in), or null to take the ordinary
/// path.
inline py::object flatten(std::vector<Part>& parts) {
    if (parts.empty()) return py::object();  // concatenate's own error, or the kind's empty form
    py::ssize_t total = 0;
    std::vector<py::object> dtypes;
    static const py::object f32 = py::dtype::of<float>();
    static const py::object f64 = py::dtype::of<double>();
    using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    std::vector<I64> nvecs;
    for (Part& p : parts) {
        switch (p.form) {
            case FlatForm::box:
            case FlatForm::multi_binary:
                if (!exact_ndarray(p.value)) return py::object();
                p.array = p.value;
                p.length = py::borrow<py::array>(p.value).size();
                dtypes.push_back(py::borrow<py::array>(p.value).dtype());
                break;
            case FlatForm::discrete: {
                p.length = py::cast<py::ssize_t>(to_int(p.space.attr("n"_n)));
                long long pos = position(element_int(p.value), p.length);
                if (pos < 0 || pos >= p.length) return py::object();  // the kind raises
                p.pos = pos;
                dtypes.push_back(f32);
                break;
            }
            default: {  // multi_discrete: the kind's own one-hot form (float64)
                I64 nv = nvec_entries(p.space);
                py::ssize_t n = 0;
                for (py::ssize_t i = 0; i < nv.size(); ++i) n += nv.data()[i];
                if (exact_ndarray(p.value) &&
                    py::borrow<py::array>(p.value).size() == nv.size()) {
                    p.length = n;
                    p.pos = (long long)nvecs.size();
                    nvecs.push_back(std::move(nv));
                    dtypes.push_back(f64);
                } else {
                    p.array = p.space.attr("flatten_sample"_n)(p.value);
                    p.length = py::borrow<py::array>(p.array).size();
                    dtypes.push_back(py::borrow<py::array>(p.array).dtype());
                }
                break;
            }
        }
        total += p.length;
    }
    py::object dtype = dtypes[0];
    for (std::size_t i = 1; i < dtypes.size(); ++i) dtype = promote(dtype, dtypes[i]);
    char out_kind = py::borrow<py::dtype>(dtype).kind();
    py::array out;
    if (out_kind == 'f' || out_kind == 'i' || out_kind == 'u' || out_kind == 'b') {
        out = py::array(py::borrow<py::dtype>(dtype), std::vector<py::ssize_t>{total});
        std::memset(out.mutable_data(), 0, (std::size_t)(total * out.itemsize()));
    } else {
        out = np().attr("zeros"_n)(total, dtype);
    }
    char* base = static_cast<char*>(out.mutable_data());
    py::ssize_t off = 0;
    for (Part& p : parts) {
        if (p.form == FlatForm::discrete) {
            if (!set_one(out, off + p.pos)) {
                py::array_t<float> hot(p.length);
                std::fill(hot.mutable_data(), hot.mutable_data() + p.length, 0.0f);
                hot.mutable_data()[p.pos] = 1.0f;
                p.array = hot;
            }
        } else if (p.form == FlatForm::multi_discrete && !p.array) {
            if (!multi_discrete_into(nvecs[(std::size_t)p.pos], p.value, out, off)) {
                // The kind's own form (or its error).
                p.array = p.space.attr("flatten_sample"_n)(p.value);
                if (py::borrow<py::array>(p.array).size() != p.length)
                    return py::object();
                std::memset(base + off * out.itemsize(), 0, (std::size_t)(p.length * out.itemsize()));
            }
        }
        if (p.array && p.length) {
            py::array src = py::borrow<py::array>(p.array);
            if (src.dtype().is(dtype) && (src.flags() & py::array::c_style)) {
                std::memcpy(base + off * out.itemsize(), src.data(),
                            (std::size_t)(p.length * out.itemsize()));
            } else {
                std::vector<py::ssize_t> shape(src.shape(), src.shape() + src.ndim());
                py::array dst = window(out, off, p.length, shape);
                if (py::npy::copy_into(dst.ptr(), src.ptr()) < 0)
                    throw py::python_error();
            }
        }
        off += p.length;
    }
    return std::move(out);
}

/// The entries of `parts` read back from `flat`, or false to take the ordinary path.
inline bool unflatten(std::vector<Part>& parts, py::handle flat, std::vector<py::object>& out) {
    if (!exact_ndarray(flat)) return false;
    py::array arr = py::borrow<py::array>(flat);
    if (arr.ndim() != 1) return false;
    py::ssize_t off = 0, size = arr.shape(0), stride = arr.strides(0);
    const char* data = static_cast<const char*>(arr.data());
    DoubleReader rd;
    bool readable = DoubleReader::make(arr, rd);
    out.reserve(parts.size());
    auto slice = [&](py::ssize_t len) {
        return py::array(arr.dtype(), std::vector<py::ssize_t>{len},
                         std::vector<py::ssize_t>{stride}, data + off * stride, arr);
    };
    for (Part& p : parts) {
        if (p.form == FlatForm::box || p.form == FlatForm::multi_binary) {
            std::vector<py::ssize_t> shape;
            py::object shape_obj =
                p.space.attr(p.form == FlatForm::box ? "shape"_n : "n"_n);
            if (PyLong_Check(shape_obj.ptr())) {
                shape.push_back(py::cast<py::ssize_t>(shape_obj));
            } else {
                for (auto d : shape_obj) {
                    if (!PyLong_Check(d.ptr())) return false;
                    shape.push_back(py::cast<py::ssize_t>(d));
                }
            }
            py::ssize_t len = 1;
            for (auto d : shape) {
                if (d < 0) return false;
                len *= d;
            }
            if (off + len > size) return false;  // the kinds raise their own errors
            std::vector<py::ssize_t> strides(shape.size());
            py::ssize_t step = stride;
            for (std::size_t i = shape.size(); i-- > 0;) {
                strides[i] = step;
                step *= shape[i];
            }
            out.push_back(py::array(arr.dtype(), shape, strides, data + off * stride, arr));
            off += len;
        } else if (p.form == FlatForm::discrete) {
            py::ssize_t len = flat_length_of(p.space, p.form);
            if (off + len > size) return false;
            // The first position holding exactly 1 (the kind's own reading).
            py::ssize_t hit = -1;
            if (readable)
                for (py::ssize_t i = 0; i < len && hit < 0; ++i)
                    if (rd[off + i] == 1.0) hit = i;
            out.push_back(hit >= 0 ? py::object(py::int_(hit))
                                   : p.space.attr("unflatten_sample"_n)(slice(len)));
            off += len;
        } else {  // multi_discrete: the argmax of each component's piece, in nvec's shape
            std::vector<py::ssize_t> shape;
            auto nv = nvec_entries(p.space, &shape);
            py::ssize_t len = 0;
            bool plain = readable && rd.size <= (rd.kind == 'f' ? 8 : 4);
            for (py::ssize_t k = 0; k < nv.size(); ++k) {
                if (nv.data()[k] <= 0) plain = false;
                len += nv.data()[k];
            }
            if (off + len > size) return false;
            if (plain) {
                py::array_t<std::int64_t> r(shape);
                std::int64_t* o = r.mutable_data();
                py::ssize_t at = off;
                for (py::ssize_t k = 0; k < nv.size(); ++k) {
                    std::int64_t n = nv.data()[k];
                    // numpy's argmax: the first largest entry, a NaN counting as largest.
                    py::ssize_t best = at;
                    double bv = rd[best];
                    for (py::ssize_t j = at + 1; j < at + n; ++j) {
                        double v = rd[j];
                        if (v > bv || (v != v && bv == bv)) {
                            best = j;
                            bv = v;
                        }
                    }
                    o[k] = best - at;
                    at += n;
                }
                out.push_back(std::move(r));
            } else {
                out.push_back(p.space.attr("unflatten_sample"_n)(slice(len)));
            }
            off += len;
        }
    }
    return true;
}

}  // namespace fused

}  // namespace spacekinds
