// Shared mechanics of the protobuf value and space codecs (tarvo_core.networking.serializer,
// .deserializer, .arenashapereader): the generated message classes and the tables over them,
// small C API helpers, call-time dispatch through a module's class, and the space kind readers
// and methods both decoders share.
#pragma once
#include <kit/py.hpp>

#include <kit/kit.hpp>
#include <dtypetext.hpp>

#include <array>
#include <iterator>
#include <string>
#include <utility>

namespace wiremsg {
namespace py = kit::py;
using namespace kit::literals;

inline constexpr const char* kProtoModule = "tarvo_core.proto.quorvanel.v1.main_pb2";

/// The generated message classes (imported modules and their classes may be cached for good).
struct Protos {
    py::module_ mod;
    py::object DataType, DataTypeNone, DataTypeTuple, DataTypeMap, DataTypeArray, NumpyArray,
        Stringified, Space, SpaceBox, SpaceDict, SpaceDiscrete, SpaceGraph, SpaceMultiBinary,
        SpaceMultiDiscrete, SpaceSequence, SpaceText, SpaceTuple, SpaceConstant, GraphNode;
};
inline const Protos& protos() {
    // Leaked on purpose: destroying Python objects after finalisation is unsafe.
    static const Protos* p = [] {
        py::module_ m = kit::import(kProtoModule);
        auto c = [&](const char* n) { return py::object(m.attr(n)); };
        return new Protos{m,
                          c("DataType"),
                          c("DataTypeNone"),
                          c("DataTypeTuple"),
                          c("DataTypeMap"),
                          c("DataTypeArray"),
                          c("NumpyArray"),
                          c("Stringified"),
                          c("Space"),
                          c("SpaceBox"),
                          c("SpaceDict"),
                          c("SpaceDiscrete"),
                          c("SpaceGraph"),
                          c("SpaceMultiBinary"),
                          c("SpaceMultiDiscrete"),
                          c("SpaceSequence"),
                          c("SpaceText"),
                          c("SpaceTuple"),
                          c("SpaceConstant"),
                          c("GraphNode")};
    }();
    return *p;
}

/// The element types whose arrays travel as raw bytes, in the order they are tested.
inline constexpr const char* kNumeric[] = {"int8",   "uint8", "int16",  "uint16",  "int32",
                                           "uint32", "int64", "uint64", "float32", "float64"};
inline constexpr int kNumericCount = static_cast<int>(std::size(kNumeric));

/// Members of the Space envelope in the order they are tested, with the message class each
/// holds; the last is a nested envelope.
struct EnvelopeMember {
    const char* name;
    py::object Protos::*cls;
};
inline constexpr EnvelopeMember kEnvelope[] = {
    {"box", &Protos::SpaceBox},
    {"dict", &Protos::SpaceDict},
    {"discrete", &Protos::SpaceDiscrete},
    {"graph", &Protos::SpaceGraph},
    {"flagvector", &Protos::SpaceMultiBinary},
    {"choicevector", &Protos::SpaceMultiDiscrete},
    {"sequence", &Protos::SpaceSequence},
    {"text", &Protos::SpaceText},
    {"tuple", &Protos::SpaceTuple},
    {"constant", &Protos::SpaceConstant},
    {"space", &Protos::Space}};
inline constexpr int kEnvelopeCount = static_cast<int>(std::size(kEnvelope));

// C API results as owned objects; a null result raises the pending Python error.

inline PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

inline py::object steal(PyObject* r) {
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// o.<name> for an interned name.
inline py::object get(py::handle o, PyObject* name) {
    return steal(PyObject_GetAttr(o.ptr(), name));
}

/// gymnasium.spaces.<name>.
inline py::object gym(const char* name) { return kit::import("gymnasium.spaces").attr(name); }

/// isinstance(v, cls), raising what __instancecheck__ raises.
inline bool is_a(py::handle v, py::handle cls) {
    if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return true;
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

[[noreturn]] inline void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::python_error();
}

inline std::string type_text(py::handle v) {
    return py::cast<std::string>(py::str(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()))));
}

/// msg.WhichOneof(group) as text; empty when no member is set.
inline std::string which(py::handle msg, const char* group) {
    py::object r = msg.attr("WhichOneof"_n)(group);
    return r.is_none() ? std::string() : py::cast<std::string>(r);
}

inline bool has_field(py::handle msg, const char* name) {
    return py::cast<bool>(msg.attr("HasField"_n)(name));
}

/// Note [class dispatch]: the codec classes call each other through the module-level name of
/// their class, looked up when the call runs, so a patched or replaced method is the one used.
/// While the attribute is still the function the module defined, its C++ body runs directly
/// (no argument parsing, no Python frame).
class Dispatch {
  public:
    using Impl1 = py::object (*)(py::handle);
    using Impl2 = py::object (*)(py::handle, py::handle);

    /// `globals` is the module's namespace, `cls` the class's name in it.
    void init(py::handle globals, const char* cls) {
        globals_ = globals.ptr();
        Py_INCREF(globals_);
        cls_ = PyUnicode_InternFromString(cls);
    }

    struct Method {
        PyObject* name = nullptr;
        PyObject* original = nullptr;  // strong reference, kept for good
        Impl1 impl1 = nullptr;
        Impl2 impl2 = nullptr;
    };

    /// Registers the function that the finished class holds under `name`.
    Method* add(py::handle cls, const char* name, Impl1 impl) {
        Method* m = new Method();  // leaked with the module
        m->name = PyUnicode_InternFromString(name);
        m->original = py::object(cls.attr(name)).release().ptr();
        m->impl1 = impl;
        return m;
    }
    Method* add(py::handle cls, const char* name, Impl2 impl) {
        Method* m = add(cls, name, static_cast<Impl1>(nullptr));
        m->impl2 = impl;
        return m;
    }

    /// The class's current attribute for the method.
    py::object resolve(const Method* m) const {
        PyObject* cls = PyDict_GetItemWithError(globals_, cls_);
        if (!cls) {
            if (PyErr_Occurred()) throw py::python_error();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", cls_);
            throw py::python_error();
        }
        PyObject* f = PyObject_GetAttr(cls, m->name);
        if (!f) throw py::python_error();
        return py::steal<py::object>(f);
    }
    /// True while the method is the module's own.
    bool own(const Method* m) const { return resolve(m).ptr() == m->original; }

    py::object call(const Method* m, py::handle a) const {
        kit::RecursionGuard guard(" in a nested message");
        py::object f = resolve(m);
        if (f.ptr() == m->original) return m->impl1(a);
        return f(a);
    }
    py::object call(const Method* m, py::handle a, py::handle b) const {
        kit::RecursionGuard guard(" in a nested message");
        py::object f = resolve(m);
        if (f.ptr() == m->original) return m->impl2(a, b);
        return f(a, b);
    }

  private:
    PyObject* globals_ = nullptr;
    PyObject* cls_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Space kind readers shared by Deserializer and DeserializerGymSpace. Composite readers take the
// class's own element readers (`unwrap` for envelopes, `decode` for any space message).

using Reader = py::object (*)(py::handle);

/// Bounds of a SpaceBox in the box's element type. Values travel as doubles: integer bounds
/// beyond the type's range (the float form of its extremes) are clamped to the extremes.
inline py::object box_bound(py::handle values, py::handle dt, py::handle shape) {
    py::module_ np = kit::import("numpy");
    py::object lo = np.attr("asarray"_n)(values, py::arg("dtype") = np.attr("float64"_n));
    std::string kind = py::cast<std::string>(py::str(dt.attr("kind"_n)));
    py::object out;
    if (kind == "i" || kind == "u") {
        py::object info = np.attr("iinfo"_n)(dt);
        py::object mx = info.attr("max"_n), mn = info.attr("min"_n);
        py::object over = lo.attr("__ge__"_n)(py::float_(py::cast<double>(mx)));
        py::object under = lo.attr("__le__"_n)(py::float_(py::cast<double>(mn)));
        out = np.attr("where"_n)(over.attr("__or__"_n)(under), 0, lo).attr("astype"_n)(dt);
        out.attr("__setitem__"_n)(over, mx);
        out.attr("__setitem__"_n)(under, mn);
    } else {
        out = lo.attr("astype"_n)(dt);
    }
    return out.attr("reshape"_n)(shape);
}

/// SpaceBox -> gymnasium Box with its shape and element type. A message without `dtype` comes
/// from a writer that carries neither: its empty shape means (1, 1) and the bounds are float32.
/// The element type is checked before the bounds are built.
inline py::object read_box(py::handle msg) {
    py::module_ np = kit::import("numpy");
    py::tuple shape = py::tuple(msg.attr("shape"_n));
    py::object dtype = msg.attr("dtype"_n);
    bool typed = py::len(dtype) > 0;
    if (py::len(shape) == 0 && !typed) shape = py::make_tuple(1, 1);
    py::object low_values = msg.attr("low"_n).attr("values"_n);
    py::object high_values = msg.attr("high"_n).attr("values"_n);
    if (!typed) {
        py::object f32 = np.attr("float32"_n);
        py::object low =
            np.attr("array"_n)(low_values, py::arg("dtype") = f32).attr("reshape"_n)(shape);
        py::object high =
            np.attr("array"_n)(high_values, py::arg("dtype") = f32).attr("reshape"_n)(shape);
        return gym("Box")(low, high, shape);
    }
    py::object dt = dtypetext::parse(dtype, dtypetext::Accept::kBoxScalar, "a Box");
    py::object low = box_bound(low_values, dt, shape);
    py::object high = box_bound(high_values, dt, shape);
    return gym("Box")(low, high, shape, py::arg("dtype") = dt);
}

inline py::object read_discrete(py::handle msg) {
    py::object n = msg.attr("n"_n);
    py::object start = msg.attr("start"_n);
    return gym("Discrete")(n, py::arg("start") = start);
}

/// One entry: the size as an integer; otherwise the entries as the shape.
inline py::object read_flagvector(py::handle msg) {
    py::list n = py::list(msg.attr("n"_n));
    if (py::len(n) == 1) return gym("MultiBinary")(n[0]);
    return gym("MultiBinary")(n);
}

inline py::object read_choicevector(py::handle msg) {
    py::list nvec = py::list(msg.attr("nvec"_n));
    py::dict kw;
    py::list start = py::list(msg.attr("start"_n));
    if (py::len(start) > 0) kw["start"] = start;
    py::object dtype = msg.attr("dtype"_n);
    if (py::len(dtype) > 0)
        kw["dtype"] = dtypetext::parse(dtype, dtypetext::Accept::kBoxScalar, "a MultiDiscrete");
    return gym("MultiDiscrete")(nvec, **kw);
}

inline py::object read_text(py::handle msg) {
    return gym("Text")(py::arg("max_length") = msg.attr("max_length"_n),
                       py::arg("min_length") = msg.attr("min_length"_n),
                       py::arg("charset") = msg.attr("charset"_n));
}

inline py::object read_tuple(py::handle msg, Reader unwrap) {
    py::list spaces;
    for (py::handle s : msg.attr("spaces"_n)) spaces.append(unwrap(s));
    return gym("Tuple")(py::arg("spaces") = spaces);
}

/// The keys come back in the sender's order (`keys`); a message without a complete key list
/// is read in the map's order and gymnasium sorts the keys.
inline py::object read_dict(py::handle msg, Reader unwrap) {
    py::object map = msg.attr("spaces"_n);
    py::list keys = py::list(msg.attr("keys"_n));
    bool ordered = py::len(keys) == py::len(map) &&
                   py::len(py::set(keys)) == py::len(keys);
    if (ordered)
        for (py::handle k : keys)
            if (!py::contains(map, k)) {
                ordered = false;
                break;
            }
    if (ordered) {
        py::list pairs;
        for (py::handle k : keys) pairs.append(py::make_tuple(k, unwrap(map[k])));
        return gym("Dict")(pairs);
    }
    py::dict spaces;
    for (py::handle item : map.attr("items"_n)()) {
        py::tuple kv = py::borrow<py::tuple>(item);
        spaces[kv[0]] = unwrap(kv[1]);
    }
    return gym("Dict")(spaces);
}

inline py::object read_sequence(py::handle msg, Reader decode) {
    py::object element = decode(msg.attr("space"_n));
    if (py::cast<bool>(msg.attr("stack"_n))) return gym("Sequence")(element, py::arg("stack") = true);
    return gym("Sequence")(element);
}

/// A graph of feature spaces comes back from its node and edge spaces; a node-list message has
/// no gymnasium form and is handed to gymnasium as it is (which refuses it).
inline py::object read_graph(py::handle msg, Reader decode) {
    if (has_field(msg, "node_space")) {
        py::object nodes = decode(msg.attr("node_space"_n));
        py::object edges = has_field(msg, "edges") ? decode(msg.attr("edges"_n)) : py::none();
        return gym("Graph")(nodes, edges);
    }
    return gym("Graph")(msg.attr("nodes"_n), msg.attr("edges"_n));
}

/// The first kEnvelope member `msg` has (HasField), as `which` gives it; empty for none.
inline std::string envelope_member(py::handle msg) {
    for (const auto& m : kEnvelope)
        if (has_field(msg, m.name)) return m.name;
    return std::string();
}

/// The envelope member `member` of `space` (empty: none is set, refused): a nested envelope is
/// read through `unwrap`, a kind message through `decode`.
inline py::object read_member(py::handle space, const std::string& member, Reader unwrap,
                              Reader decode) {
    if (member.empty())
        raise(PyExc_ValueError, "Unsupported space type: " + type_text(space));
    py::object field = space.attr(member.c_str());
    if (member == "space") return unwrap(field);
    return decode(field);
}

// ---------------------------------------------------------------------------------------------
// Space kind methods of the decoder classes

/// A one-argument static method of a codec class: name, C++ body, parameter, and the dispatch
/// slot that `add_methods` fills once the class is finished.
struct MethodSpec {
    const char* name;
    Reader impl;
    const char* param;
    const Dispatch::Method** slot;
    const char* doc = nullptr;
};

template <std::size_t N>
void add_methods(Dispatch& d, py::handle cls, const std::array<MethodSpec, N>& specs) {
    for (const MethodSpec& s : specs) *s.slot = d.add(cls, s.name, s.impl);
}

/// Dispatch slots of a decoder class's envelope reader and space kind readers.
struct SpaceMethods {
    const Dispatch::Method *unwrap, *box, *discrete, *tuple, *dict, *sequence, *graph,
        *flagvector, *choicevector, *text;

    /// The class's reader called on the space message `data` (an envelope or a kind message);
    /// null when `data` is none of them.
    py::object read(const Dispatch& d, py::handle data) const {
        const auto& p = protos();
        const std::pair<const py::object*, const Dispatch::Method*> table[] = {
            {&p.Space, unwrap},
            {&p.SpaceBox, box},
            {&p.SpaceDict, dict},
            {&p.SpaceDiscrete, discrete},
            {&p.SpaceGraph, graph},
            {&p.SpaceMultiBinary, flagvector},
            {&p.SpaceMultiDiscrete, choicevector},
            {&p.SpaceSequence, sequence},
            {&p.SpaceText, text},
            {&p.SpaceTuple, tuple}};
        for (const auto& [cls, method] : table)
            if (is_a(data, *cls)) return d.call(method, data);
        return py::object();
    }
};

/// The space kind readers in class order, bound to the class's own envelope reader (`Unwrap`)
/// and message reader (`Decode`), with their slots in `m`.
template <Reader Unwrap, Reader Decode>
std::array<MethodSpec, 9> space_readers(SpaceMethods& m) {
    return {{
        {"deserialize_space_box", read_box, "msg", &m.box,
         "A gymnasium Box from a SpaceBox message: bounds, shape and dtype."},
        {"deserialize_space_discrete", read_discrete, "discrete", &m.discrete,
         "A gymnasium Discrete from a SpaceDiscrete message: n and start."},
        {"deserialize_space_tuple", [](py::handle s) { return read_tuple(s, Unwrap); }, "msg",
         &m.tuple, "A gymnasium Tuple from a SpaceTuple message, each member unwrapped."},
        {"deserialize_space_dict", [](py::handle s) { return read_dict(s, Unwrap); }, "msg",
         &m.dict, "A gymnasium Dict from a SpaceDict message, each member unwrapped."},
        {"deserialize_space_sequence", [](py::handle s) { return read_sequence(s, Decode); },
         "seq", &m.sequence, "A gymnasium Sequence from a SpaceSequence message."},
        {"deserialize_space_graph", [](py::handle s) { return read_graph(s, Decode); }, "graph",
         &m.graph, "A graph space from a SpaceGraph message."},
        {"deserialize_space_flagvector", read_flagvector, "flagvector", &m.flagvector,
         "A gymnasium MultiBinary from a SpaceMultiBinary message."},
        {"deserialize_space_choicevector", read_choicevector, "choicevector", &m.choicevector,
         "A gymnasium MultiDiscrete from a SpaceMultiDiscrete message."},
        {"deserialize_space_text", read_text, "text", &m.text,
         "A gymnasium Text from a SpaceText message: lengths and character set."},
    }};
}

}  // namespace wiremsg
