// Serializer: values of the runtime (scalars, text, bytes, containers, numpy scalars and arrays,
// gymnasium spaces, environment specs (EnvSpec), objects with their own message) written as the
// protobuf value, array and space messages.
#include <kit/kit.hpp>
#include <alloctune.hpp>
#include <valuecodec.hpp>
#include <wiremsg.hpp>

namespace py = kit::py;
using namespace kit::literals;
using wiremsg::Dispatch;
using wiremsg::get;
using wiremsg::intern;
using wiremsg::is_a;
using wiremsg::protos;
using wiremsg::steal;

namespace {

// The refusal reads prefix, type text, hint, so callers see the offending type between the two
// constants. `unsupported` joins them for a ValueError.
constexpr const char* kUnsupported = "[Serializer] Unsupported Type: ";
constexpr const char* kUnsupportedHint =
    ", add a `to_proto` and `from_proto` method to support it manually";
constexpr const char* kUnsupportedSpace = "Unsupported action space type: ";
constexpr const char* kObjectArray =
    "[Serializer] Cannot write an array of object elements as raw bytes";

// The space kinds in the order `serialize` tests them, with their writers.
constexpr const char* kSpaceKinds[][2] = {
    {"Box", "serialize_space_box"},
    {"Discrete", "serialize_space_discrete"},
    {"MultiBinary", "serialize_space_flagvector"},
    {"MultiDiscrete", "serialize_space_choicevector"},
    {"Text", "serialize_space_text"},
    {"Dict", "serialize_space_dict"},
    {"Tuple", "serialize_space_tuple"},
    {"Sequence", "serialize_space_sequence"},
    {"Graph", "serialize_space_graph"}};
// Has to equal the number of rows in `kSpaceKinds`. `State::kinds`, `M_kind` and the writer table
// in the module setup are all sized by it and walked with the same index.
constexpr int kKindCount = 9;

// Attribute names read from an EnvSpec, which also become the text keys of the map written for it.
// Renaming one changes both what is read and what a reader finds.
constexpr const char* kEnvSpecFields[] = {
    "id",           "entry_point", "reward_threshold",    "nondeterministic",
    "max_episode_steps", "order_enforce", "autoreset", "disable_env_checker",
    "apply_api_compatibility", "kwargs"};

// Python objects and names looked up once at import and shared by the writers. `init_state` fills
// everything except `env_spec` and `logger`, which the module setup assigns right after it.
struct State {
    py::object np;
    py::object ndarray, np_bool, signedinteger, unsignedinteger, timedelta64, float32, np_array,
        np_asarray, np_dtype, float64;
    PyObject* numeric_names[wiremsg::kNumericCount];
    PyObject* custom_name;
    py::object gym_space_base;
    py::object kinds[kKindCount];
    py::object env_spec;
    py::object dumps_pickle, dumps_json;
    py::object logger;
    py::object envelope_classes[wiremsg::kEnvelopeCount];  // in wiremsg::kEnvelope order
    // interned field names
    PyObject *f_bool, *f_uint32, *f_int32, *f_int64, *f_uint64, *f_float, *f_double, *f_string,
        *f_bytes, *f_none, *f_tuple, *f_map, *f_array, *f_space, *f_values, *f_dtype, *f_shape,
        *f_seed, *f_add, *f_extend, *f_append, *f_copy, *f_set_in_parent, *f_tobytes, *f_itemsize,
        *f_items;
};
State* S = nullptr;  // leaked with the module

// Calls between operations go through this table, so a method replaced on the Python class takes
// effect for nested values as well. `D.own(m)` tells whether a method is still the module's own,
// which permits the direct C++ path. The `M_` handles are filled at the very end of the module
// setup.
Dispatch D;
const Dispatch::Method *M_serialize, *M_dictionary, *M_array, *M_generic, *M_wrap;
const Dispatch::Method* M_kind[kKindCount];

// Assignment to a protobuf field checks type and range, so a value the field cannot hold surfaces
// here as a Python exception.
void set(py::handle o, PyObject* name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw py::python_error();
}
py::object call0(py::handle o, PyObject* method) {
    return steal(PyObject_CallMethodNoArgs(o.ptr(), method));
}
py::object call1(py::handle o, PyObject* method, py::handle a) {
    return steal(PyObject_CallMethodOneArg(o.ptr(), method, a.ptr()));
}
/// Marks a sub-message present (an empty tuple, map or none member).
void present(py::handle sub) { call0(sub, S->f_set_in_parent); }

[[noreturn]] void unsupported(py::handle v) {
    wiremsg::raise(PyExc_ValueError, kUnsupported + wiremsg::type_text(v) + kUnsupportedHint);
}

py::object new_datatype() { return protos().DataType(); }

// ---------------------------------------------------------------------------------------------
// Values

bool write_value(py::handle v, py::handle dt);
// The result is not necessarily a DataType: a space gives its kind message and `to_proto` gives
// whatever the object returns. Callers that copy it into a DataType rely on `CopyFrom`, which
// raises TypeError for a message of another class.
py::object serialize_other(py::handle v);
py::object write_array_pickle(py::handle arr);

/// Writes `v` into the DataType `dt` as `serialize` would, through the class's `serialize`.
void write_element(py::handle v, py::handle dt, bool own) {
    // Containers recurse in C++ through this function. A dict that contains itself would otherwise
    // descend until the native stack ran out.
    kit::RecursionGuard guard(" while serializing a nested value");
    if (own) {
        // `write_value` fills `dt` in place, so the usual nested value needs no temporary message.
        // Only values it declines are built separately and copied in.
        if (!write_value(v, dt)) call1(dt, S->f_copy, serialize_other(v));
    } else {
        // With a replaced `serialize`, nested elements must go through the replacement too, and
        // its result is copied into the slot.
        call1(dt, S->f_copy, D.call(M_serialize, v));
    }
}

/// Writes `v` into `dt` with `write` while the class's method `m` is the module's own; otherwise
/// copies in what the replacement returns for `arg` (`v` when not given).
void write_with(const Dispatch::Method* m, void (*write)(py::handle, py::handle), py::handle v,
                py::handle dt, py::handle arg = py::handle()) {
    // The direct branch fills `dt` without an intermediate message, while the other one costs a
    // call into Python and a copy.
    if (D.own(m))
        write(v, dt);
    else
        call1(dt, S->f_copy, D.call(m, arg ? arg : v));
}

void write_tuple(py::handle seq, py::handle dt) {
    py::object tup = get(dt, S->f_tuple);
    // An empty tuple adds no slot below, so without this mark the result for `()` would look the
    // same as a DataType with nothing set.
    present(tup);
    py::object add = get(get(tup, S->f_values), S->f_add);
    // Looked up once per container, so a replacement made while this loop runs is noticed by inner
    // containers but not by the remaining elements of this one.
    bool own = D.own(M_serialize);
    // For a list or tuple this returns the same object with a new reference. `keep` takes over
    // that reference, so it is released on exceptions as well.
    PyObject* fast = PySequence_Fast(seq.ptr(), "");
    if (!fast) throw py::python_error();
    py::object keep = py::steal<py::object>(fast);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // `add()` creates the element inside the repeated field and returns it, so writing to
        // `slot` changes the tuple directly and nothing has to be appended afterwards.
        py::object slot = add();
        write_element(PySequence_Fast_GET_ITEM(fast, i), slot, own);
    }
}

/// The text name of a numeric element type, or null for every other type.
PyObject* numeric_name(py::handle dtype) {
    // The index is a position in `wiremsg::kNumeric`, and `numeric_names` is filled in that same
    // order. A negative index means the type has no raw form here.
    int i = valuecodec::numeric_index(dtype);
    return i < 0 ? nullptr : S->numeric_names[i];
}

void write_array(py::handle a, py::handle dt) {
    // Subclasses (masked arrays, matrices) are converted to plain arrays first.
    py::object arr = Py_TYPE(a.ptr()) == reinterpret_cast<PyTypeObject*>(S->ndarray.ptr())
                         ? py::borrow<py::object>(a)
                         : S->np_array(a);
    py::object msg = get(dt, S->f_array);
    // The shape is what lets a reader rebuild the array, because both payload forms below are
    // flat. A zero-dimensional array adds no dimensions.
    call1(get(msg, S->f_shape), S->f_extend, get(arr, S->f_shape));
    py::object dtype = get(arr, S->f_dtype);
    // The type name selects the payload form. A 2x3 array of a listed 4-byte type gives shape [2,
    // 3] and 24 raw bytes, while any type without a name is pickled and labelled "custom".
    if (PyObject* name = numeric_name(dtype)) {
        set(msg, S->f_values, call0(arr, S->f_tobytes));  // row-major whatever the layout
        set(msg, S->f_dtype, name);
    } else {
        // Plain values of the elements, pickled; booleans go this way too.
        set(msg, S->f_values, write_array_pickle(arr));
        set(msg, S->f_dtype, S->custom_name);
    }
}

void write_entry(py::handle entry, py::handle value, bool own) {
    // Spaces are singled out because `serialize` returns their bare kind message, which is not a
    // DataType. They are wrapped in a Space envelope and stored in the entry's `space` member,
    // whereas `write_element` has no such step.
    if (is_a(value, S->gym_space_base)) {
        py::object wrapped = D.call(M_wrap, D.call(M_serialize, value));
        call1(get(entry, S->f_space), S->f_copy, wrapped);
    } else {
        write_element(value, entry, own);
    }
}

// Raises the refusal of a dict key that is not text, naming the key: its repr, cut to a short
// line (or only its type, when the repr fails).
[[noreturn]] void refuse_key(py::handle key) {
    // Counted in characters, not bytes. A repr of 200 characters is shown as its first 60 followed
    // by "...", and one of exactly 60 is shown whole.
    constexpr Py_ssize_t kShown = 60;
    PyObject* shown = PyObject_Repr(key.ptr());
    if (shown && PyUnicode_GET_LENGTH(shown) > kShown) {
        // `cut` is null when the substring cannot be made. `shown` then becomes null too, and the
        // branch below falls back to naming only the type.
        PyObject* cut = PyUnicode_Substring(shown, 0, kShown);
        Py_DECREF(shown);
        shown = cut ? PyUnicode_FromFormat("%U...", cut) : nullptr;
        Py_XDECREF(cut);
    }
    if (!shown) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are passed on.
        // Ordinary failures of the key's repr are replaced by the message about the key.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "dict keys must be text (str); got a key of type %s",
                     Py_TYPE(key.ptr())->tp_name);
        throw py::python_error();
    }
    PyErr_Format(PyExc_TypeError, "dict keys must be text (str); got the key %U of type %s",
                 shown, Py_TYPE(key.ptr())->tp_name);
    // The error text has already been formatted with its own copy of the repr, so the reference
    // can be dropped before throwing.
    Py_DECREF(shown);
    throw py::python_error();
}

void write_map_entry(py::handle values, py::handle key, py::handle value, bool own) {
    // Subclasses of str count as text.
    if (!PyUnicode_Check(key.ptr())) {
        // The value is encoded before its key is refused, so its own errors come first.
        py::object entry = new_datatype();
        write_entry(entry, value, own);
        refuse_key(key);
    }
    // Indexing a protobuf map of messages inserts an empty entry for a key it lacks and returns
    // it, so the value is written straight into the map. `refuse_key` does not return, hence only
    // text keys arrive here.
    write_entry(steal(PyObject_GetItem(values.ptr(), key.ptr())), value, own);  // creates it
}

void write_map(py::handle d, py::handle dt) {
    py::object map = get(dt, S->f_map);
    // Keeps an empty dict distinguishable from an unset value, since the loops below would then
    // touch nothing.
    present(map);
    py::object values = get(map, S->f_values);
    bool own = D.own(M_serialize);
    // Only exact dicts take the direct route. A dict subclass may override `items()`, and the
    // general loop at the end honours that.
    if (PyDict_CheckExact(d.ptr())) {
        // Borrowed references: hold the pair while a value's own code runs.
        py::list pairs = steal(PyDict_Items(d.ptr()));
        for (py::handle item : pairs)
            write_map_entry(values, PyTuple_GET_ITEM(item.ptr(), 0),
                            PyTuple_GET_ITEM(item.ptr(), 1), own);
        return;
    }
    // Relies on nothing but an `items()` method that yields pairs, so `serialize_dictionary` also
    // accepts mappings that are not dicts.
    for (py::handle item : call0(d, S->f_items))
        write_map_entry(values, item[py::int_(0)], item[py::int_(1)], own);
}

void write_list(py::handle list, py::handle dt) {
    // numpy would turn `[]` into a float64 array of shape (0,), so the empty list is written as an
    // empty tuple before numpy sees it.
    if (PyList_GET_SIZE(list.ptr()) == 0) {
        present(get(dt, S->f_tuple));
        return;
    }
    // Declared outside the `try` so that only the conversion is guarded. A ValueError raised while
    // the finished array is being written is not mistaken for ragged nesting.
    py::object arr;
    try {
        // Lists that numpy can hold in one typed array travel as that array: `[1, 2.5]` becomes
        // two float64 values of shape [2], not a tuple of an integer and a float.
        arr = S->np_array(list);
    } catch (py::python_error& e) {
        // `[[1], [2, 3]]` has no rectangular shape, and numpy reports that as ValueError. Other
        // exception types pass through.
        if (!e.matches(PyExc_ValueError)) throw;
        write_tuple(list, dt);  // ragged nesting
        return;
    }
    std::string kind = py::cast<std::string>(py::str(get(arr, S->f_dtype)));
    // Elements without a common numpy type, as in `[None, 1]` or a list of dicts, yield an object
    // array. Writing them one by one keeps each element's own kind.
    if (kind == "object") {
        write_tuple(list, dt);
        return;
    }
    // A replaced `serialize_array` is given the caller's original list, while the built-in writer
    // reuses the array already made.
    write_with(M_array, write_array, arr, dt, list);
}

/// Writes the value into `dt` when it is one of the DataType kinds; false for spaces, objects
/// with their own message and unsupported values.
bool write_value(py::handle v, py::handle dt) {
    // The order of the tests below matters, because several Python and numpy types are subclasses
    // of others. Move a test only after checking which later ones its values would also match.
    PyObject* o = v.ptr();
    PyTypeObject* t = Py_TYPE(o);
    // Plain floats (numpy float64 included) and text first: the commonest scalars.
    if (t == &PyFloat_Type) {
        set(dt, S->f_double, v);
        return true;
    }
    // Has to precede the integer test, since Python's bool is a subclass of int and True would
    // otherwise be written as the number 1.
    if (t == &PyBool_Type || is_a(v, S->np_bool)) {
        set(dt, S->f_bool, py::bool_(PyObject_IsTrue(o) == 1));
        return true;
    }
    if (is_a(v, S->unsignedinteger)) {
        // The width in bytes selects the field, not the value: a numpy uint8 of 7 has size 1 and
        // goes to `uint32`, while a uint64 of 7 has size 8 and goes to `uint64`.
        long size = py::cast<long>(get(v, S->f_itemsize));
        set(dt, size <= 4 ? S->f_uint32 : S->f_uint64, py::int_(py::borrow<py::object>(v)));
        return true;
    }
    if (PyLong_Check(o)) {
        // int32 when it fits, else int64, else uint64; beyond that the field refuses it.
        int overflow = 0;
        // Sets `overflow` to 1 above the 64-bit signed range and to -1 below it. In both cases it
        // returns -1 without raising, and the choice of field below depends on that.
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is also an ordinary value, so only a pending exception marks a failure.
        if (x == -1 && PyErr_Occurred()) throw py::python_error();
        py::int_ value = t == &PyLong_Type ? py::borrow<py::int_>(v)
                                          : py::int_(py::borrow<py::object>(v));
        // 5 goes to `int32`, 2147483648 no longer fits there and stays with `int64`, and 2**63
        // overflows upwards and goes to `uint64`. A number below -2**63 keeps `int64`, whose
        // assignment then raises.
        PyObject* field = S->f_int64;
        if (overflow > 0)
            field = S->f_uint64;
        else if (overflow == 0 && x >= INT32_MIN && x <= INT32_MAX)
            field = S->f_int32;
        set(dt, field, value);
        return true;
    }
    // numpy derives timedelta64 from signedinteger, so it is excluded by name. It matches no later
    // test here and ends in the unsupported-type error.
    if (is_a(v, S->signedinteger) && !is_a(v, S->timedelta64)) {
        // As with unsigned scalars, the width decides: int8, int16 and int32 share `int32`, and an
        // int64 goes to `int64` even when its value is small.
        long size = py::cast<long>(get(v, S->f_itemsize));
        set(dt, size <= 4 ? S->f_int32 : S->f_int64, py::int_(py::borrow<py::object>(v)));
        return true;
    }
    // numpy's float32 does not derive from Python's float, so the test below would miss it. It
    // gets the single-precision field.
    if (is_a(v, S->float32)) {
        set(dt, S->f_float, py::float_(py::borrow<py::object>(v)));
        return true;
    }
    // Subclasses of float fail the exact type test at the top and are taken here, numpy's float64
    // among them.
    if (PyFloat_Check(o)) {
        set(dt, S->f_double, v);
        return true;
    }
    if (PyUnicode_Check(o)) {
        set(dt, S->f_string, v);
        return true;
    }
    if (PyBytes_Check(o)) {
        set(dt, S->f_bytes, v);
        return true;
    }
    // Tuples do not pass through numpy as lists do: `(1, 2)` stays a tuple of two integers, while
    // `[1, 2]` becomes an array. Named tuples match too and lose their field names.
    if (PyTuple_Check(o)) {
        write_tuple(v, dt);
        return true;
    }
    if (PyList_Check(o)) {
        write_list(v, dt);
        return true;
    }
    // Array subclasses match as well; `write_array` converts them to plain arrays.
    if (is_a(v, S->ndarray)) {
        write_with(M_array, write_array, v, dt);
        return true;
    }
    // gymnasium's Dict space is a mapping but not a dict subclass, so it does not match here and
    // reaches the space test below.
    if (PyDict_Check(o)) {
        write_with(M_dictionary, write_map, v, dt);
        return true;
    }
    // Returning false leaves `dt` untouched and hands the space to `serialize_other`, which tests
    // the same kinds in the same order.
    for (int i = 0; i < kKindCount; ++i)
        if (is_a(v, S->kinds[i])) return false;
    // An EnvSpec is written as a plain dict of its fields, so on the wire it is an ordinary map.
    // Each field must itself be serializable: an `entry_point` that is a function raises the
    // unsupported-type error.
    if (is_a(v, S->env_spec)) {
        py::dict spec;
        // Fields this gymnasium's EnvSpec no longer has ("autoreset",
        // "apply_api_compatibility") are written as None rather than failing every spec.
        for (const char* f : kEnvSpecFields) spec[f] = kit::getattr_or(v, f, py::none());
        write_element(spec, dt, D.own(M_serialize));
        return true;
    }
    if (v.is_none()) {
        // The `none` member has no content to assign, so marking it present is the whole encoding.
        present(get(dt, S->f_none));
        return true;
    }
    return false;
}

/// Spaces (their bare kind message), objects with `to_proto`, and the unsupported-type error.
py::object serialize_other(py::handle v) {
    // Going through `D.call` lets a replaced kind writer take effect. The first matching kind
    // wins, so the order of `kSpaceKinds` counts for a class that matches more than one.
    for (int i = 0; i < kKindCount; ++i)
        if (is_a(v, S->kinds[i])) return D.call(M_kind[i], v);
    // NotImplemented stands for "no such attribute". None would not do, because it could be the
    // attribute's actual value.
    py::object to_proto = kit::getattr_or(v, "to_proto", py::borrow<py::object>(
                                                             Py_NotImplemented));
    if (to_proto.ptr() != Py_NotImplemented) return to_proto();
    unsupported(v);
}

py::object write_array_pickle(py::handle arr) {
    // Flattening in row-major order matches the raw payloads: a 2x2 boolean array is pickled as
    // four values in one list, with [2, 2] kept in the shape. It also makes a zero-dimensional
    // array a list of one element instead of a bare scalar.
    return S->dumps_pickle(arr.attr("ravel"_n)().attr("tolist"_n)());
}

/// The wire codec with this module's writers for what it leaves to messages (Note [codec and
/// message path]).
class Codec final : public valuecodec::Encoder {
    py::object other(py::handle v) override {
        py::object dt = new_datatype();
        // Passing `true` skips the lookup of `serialize`; `encode` has already checked that it is
        // the module's own before it builds a Codec.
        write_element(v, dt, true);
        return dt;
    }
    py::object space_entry(py::handle v) override {
        py::object dt = new_datatype();
        // Uses the same rule as a map entry, so a space comes back inside a DataType, wrapped in
        // its envelope.
        write_entry(dt, v, true);
        return dt;
    }
    // Looked up once per call of the codec, at the first array and the first dict.
    int own_array_ = -1, own_map_ = -1;
    bool own_array() override {
        if (own_array_ < 0) own_array_ = D.own(M_array);
        return own_array_;
    }
    bool own_map() override {
        if (own_map_ < 0) own_map_ = D.own(M_dictionary);
        return own_map_;
    }
    py::object array_override(py::handle a) override { return D.call(M_array, a); }
    py::object map_override(py::handle d) override { return D.call(M_dictionary, d); }
    py::object custom_payload(py::handle arr) override { return write_array_pickle(arr); }
    py::object serialize_value(py::handle v) override { return D.call(M_serialize, v); }
};

/// The DataType wire bytes of `v` through the codec; null when the codec leaves it to messages.
py::object encode(py::handle v) {
    // The null result sends the caller to the message path, where a replaced `serialize` is called
    // for nested values too.
    if (!D.own(M_serialize)) return py::object();
    try {
        Codec codec;
        return codec.encode(v);
    } catch (valuecodec::Decline&) {
        // Any partial output is dropped and the caller starts again from the value. Other
        // exceptions, such as a refused key, are not caught and reach the user.
        return py::object();
    }
}

py::object serialize_message(py::handle v) {
    py::object dt = new_datatype();
    // When this returns false, `dt` is discarded, because `serialize_other` supplies a message of
    // its own.
    if (write_value(v, dt)) return dt;
    return serialize_other(v);
}

/// A DataType read from the codec's bytes; the message path for what the codec leaves.
py::object serialize(py::handle v) {
    if (py::object wire = encode(v)) {
        // The bound `FromString` is looked up on the first call, and its reference is deliberately
        // released from the wrapper, so the pointer stays valid for later calls.
        static PyObject* from_string =
            py::object(protos().DataType.attr("FromString"_n)).release().ptr();
        return steal(PyObject_CallOneArg(from_string, wire.ptr()));
    }
    return serialize_message(v);
}

/// Wire bytes of `serialize(v)` for the transports.
py::object to_wire(py::handle v) {
    // Bytes from the codec are handed on without building a message at all, which is the
    // difference from `serialize`.
    if (py::object wire = encode(v)) return wire;
    // The message returned by `D.call` is a temporary that lives until the end of this statement,
    // so its pointer stays valid during the call to `SerializeToString`.
    return steal(PyObject_CallMethodNoArgs(D.call(M_serialize, v).ptr(),
                                           "SerializeToString"_n.ptr()));
}

/// Wire bytes of a request or response message of class `cls` holding `values`, one per field
/// (Note [messages of values]): value fields as `serialize` writes them.
py::object message_to_wire(py::handle cls, py::handle values) {
    const valuecodec::MessageLayout& layout = valuecodec::message_layout(cls);
    Codec codec;
    // Unlike `encode`, this uses the codec even when `serialize` has been replaced, and passes
    // that fact along as a flag.
    return codec.encode_message(layout, values, D.own(M_serialize));
}

py::object serialize_dictionary(py::handle d) {
    py::object dt = new_datatype();
    // Goes straight to the map writer without testing the type. `write_map` needs only an
    // `items()` method.
    write_map(d, dt);
    return dt;
}

py::object serialize_array(py::handle a) {
    py::object dt = new_datatype();
    // Input that is not exactly an ndarray, including a list or a scalar, is converted by numpy
    // inside `write_array`.
    write_array(a, dt);
    return dt;
}

py::object serialize_list_of_ndarrays(py::handle items) {
    kit::arg_list(items, "items");
    py::object dt = new_datatype();
    py::object tup = get(dt, S->f_tuple);
    present(tup);
    py::object values = get(tup, S->f_values);
    // Each item stays an array of its own. Two arrays of shape (3,) give a tuple of two here,
    // while `serialize` on the same list would stack them into one array of shape (2, 3).
    for (py::handle item : items) call1(values, S->f_append, D.call(M_array, item));
    return dt;
}

py::object serialize_stringify(py::handle data) {
    return protos().Stringified(py::arg("value") = S->dumps_json(data));
}

py::object serialize_ndarray(py::handle arr) {
    py::object dtype = get(arr, S->f_dtype);
    // The buffer of an object array holds references to Python objects, which mean nothing outside
    // this process, so raw bytes are refused.
    if (py::cast<bool>(dtype.attr("hasobject"_n))) wiremsg::raise(PyExc_ValueError, kObjectArray);
    py::bytes values = call0(arr, S->f_tobytes);
    long itemsize = py::cast<long>(dtype.attr("itemsize"_n));
    Py_ssize_t len = PyBytes_GET_SIZE(values.ptr());
    // Pads with zero bytes to a whole number of elements: 20 bytes with an item size of 8 would
    // gain 4 and become 24. The test for a positive size comes first because an item size of 0
    // would make the remainder undefined.
    if (itemsize > 0 && len % itemsize != 0)
        values = py::bytes(std::string(values) + std::string(itemsize - len % itemsize, '\0'));
    // The element type is numpy's own text for it, and raw bytes are used for booleans too. This
    // differs from the array member of a DataType, where types without a numeric name are pickled.
    return protos().NumpyArray(py::arg("dtype") = py::str(dtype), py::arg("shape") = arr.attr("shape"_n),
                               py::arg("values") = values);
}

// ---------------------------------------------------------------------------------------------
// Space envelope and seed

py::object serialize_space_wrap_in_space(py::handle space) {
    for (int i = 0; i < wiremsg::kEnvelopeCount; ++i) {
        // Takes kind messages, not gymnasium spaces. The table row gives both the class to match
        // and the name of the Space member to fill, and the protobuf constructor copies the
        // message into it.
        if (is_a(space, S->envelope_classes[i])) {
            py::dict kw;
            kw[wiremsg::kEnvelope[i].name] = space;
            return protos().Space(**kw);
        }
    }
    // Logged before raising, because the exception names only the type and the log keeps the value
    // itself.
    S->logger.attr("info"_n)(space);
    wiremsg::raise(PyExc_ValueError, kUnsupportedSpace + wiremsg::type_text(space));
}

/// Marks the message as describing a seeded space. The space's own generator is left as it is:
/// no reader takes a seed from the message.
py::object serialize_space_generic(py::handle msg, py::handle shape) {
    // Reads the private attribute on purpose: gymnasium's public `np_random` property creates a
    // generator when there is none, which would change the space and make it look seeded.
    py::object rng = kit::getattr_or(shape, "_np_random", py::none());
    if (!rng.is_none()) set(msg, S->f_seed, py::int_(0));
    return py::borrow<py::object>(msg);
}

// `serialize` yields the kind message and the wrap step puts it in an envelope. Both go through
// the class, so replacements of either apply to member spaces too.
py::object wrapped(py::handle space) { return D.call(M_wrap, D.call(M_serialize, space)); }

// ---------------------------------------------------------------------------------------------
// Space kind writers

py::object serialize_space_box(py::handle space) {
    py::object msg = D.call(M_generic, protos().SpaceBox(), space);
    for (const char* bound : {"low", "high"}) {
        // Both bounds are sent as flat float64 lists whatever the dtype of the space. Its real
        // dtype and shape are written separately below so that a reader can restore them.
        py::object values = S->np_asarray(space.attr(bound), py::arg("dtype") = S->float64);
        call1(msg.attr(bound).attr("values"_n), S->f_extend, values.attr("ravel"_n)().attr("tolist"_n)());
    }
    py::object shape = space.attr("shape"_n);
    // A space without a shape is described as 1 by 1.
    py::object dims = shape.is_none() ? py::object(py::make_tuple(1, 1)) : shape;
    call1(get(msg, S->f_shape), S->f_extend, dims);
    py::object dtype = space.attr("dtype"_n);
    // Passing the type through `numpy.dtype` normalizes the text: the class `numpy.float32` gives
    // "float32" and not the repr of a class.
    if (!dtype.is_none()) set(msg, S->f_dtype, py::str(S->np_dtype(dtype)));
    return msg;
}

py::object serialize_space_discrete(py::handle space) {
    py::object msg = D.call(M_generic, protos().SpaceDiscrete(), space);
    // Turns numpy integers into plain Python ints before the field is assigned.
    msg.attr("n"_n) = py::int_(space.attr("n"_n));
    msg.attr("start"_n) = py::int_(space.attr("start"_n));
    return msg;
}

py::object serialize_space_flagvector(py::handle space) {
    py::object n = space.attr("n"_n);
    py::list dims;
    // `n` may be a number or a shape: 5 gives [5] and (2, 3) gives [2, 3]. The sequence test is
    // needed because a numpy array also offers the index protocol and would otherwise be treated
    // as a single number.
    if (PyIndex_Check(n.ptr()) && !PySequence_Check(n.ptr()))
        dims.append(py::int_(n));
    else
        for (py::handle d : n) dims.append(py::int_(py::borrow<py::object>(d)));
    return protos().SpaceMultiBinary(py::arg("n") = dims);
}

py::object serialize_space_choicevector(py::handle space) {
    py::object msg = protos().SpaceMultiDiscrete();
    py::object nvec = space.attr("nvec"_n);
    call1(msg.attr("nvec"_n), S->f_extend, S->np_asarray(nvec).attr("tolist"_n)());
    py::object start = kit::getattr_or(space, "start", py::none());
    // `start` is written only when some entry is nonzero, so a space that starts at zero
    // everywhere gives the same message as one without the attribute.
    if (!start.is_none() && py::cast<bool>(S->np.attr("any"_n)(start)))
        call1(msg.attr("start"_n), S->f_extend, S->np_asarray(start).attr("tolist"_n)());
    py::object dtype = kit::getattr_or(space, "dtype", py::none());
    if (!dtype.is_none()) set(msg, S->f_dtype, py::str(S->np_dtype(dtype)));
    return msg;
}

py::object serialize_space_text(py::handle space) {
    return protos().SpaceText(py::arg("max_length") = space.attr("max_length"_n),
                              py::arg("min_length") = space.attr("min_length"_n),
                              py::arg("charset") = space.attr("characters"_n));
}

py::object serialize_space_tuple(py::handle space) {
    py::object msg = D.call(M_generic, protos().SpaceTuple(), space);
    py::object spaces = msg.attr("spaces"_n);
    // Each member is appended in the order of the space, which is the only record of its position.
    for (py::handle sub : space.attr("spaces"_n)) call1(spaces, S->f_append, wrapped(sub));
    return msg;
}

py::object serialize_space_dict(py::handle space) {
    py::object msg = protos().SpaceDict();
    py::object spaces = msg.attr("spaces"_n);
    // Protobuf maps do not keep insertion order, so the keys are also listed in the order of the
    // space.
    py::object keys = msg.attr("keys"_n);
    for (py::handle item : call0(space.attr("spaces"_n), S->f_items)) {
        py::object key = item[py::int_(0)];
        py::object env = wrapped(item[py::int_(1)]);
        // Indexing creates the entry. The envelope is finished on the line before, so a member
        // that fails to encode raises before its key is added.
        call1(spaces[key], S->f_copy, env);
        call1(keys, S->f_append, key);
    }
    return msg;
}

py::object serialize_space_sequence(py::handle space) {
    py::object msg = protos().SpaceSequence();
    // A null object marks a missing attribute here; only then is `space` read, and that raises if
    // it is missing too.
    py::object element = kit::getattr_or(space, "feature_space", py::object());
    if (!element) element = space.attr("space"_n);
    call1(msg.attr("space"_n), S->f_copy, wrapped(element));
    py::object max_length = kit::getattr_or(space, "max_length", py::none());
    // Left unset when the space gives no maximum, so that "no limit stated" differs from a number.
    if (!max_length.is_none()) msg.attr("max_length"_n) = max_length;
    py::object stack = kit::getattr_or(space, "stack", py::bool_(false));
    msg.attr("stack"_n) = py::bool_(kit::truthy(stack));
    // The result is already in its Space envelope, unlike the writers for Box or Discrete, which
    // return the bare kind message.
    return protos().Space(py::arg("sequence") = msg);
}

void extend_names(py::handle field, py::handle names) {
    // A string is itself iterable, so extending with "obs" would add "o", "b" and "s" as three
    // names.
    if (PyUnicode_Check(names.ptr()))
        call1(field, S->f_append, names);
    else
        call1(field, S->f_extend, names);
}

py::object serialize_space_graph(py::handle space) {
    py::object msg = protos().SpaceGraph();
    py::object node_space = kit::getattr_or(space, "node_space", py::object());
    // With a `node_space`, the list of nodes is optional. Without one, `nodes` is the only
    // description of the graph, so a missing attribute raises.
    py::object nodes = node_space ? kit::getattr_or(space, "nodes", py::none())
                                  : py::object(space.attr("nodes"_n));
    if (!nodes.is_none()) {
        py::object out = msg.attr("nodes"_n);
        for (py::handle entry : nodes) {
            py::object node = protos().GraphNode();
            node.attr("name"_n) = entry[py::str("name")];
            extend_names(node.attr("input_spaces"_n), entry[py::str("input_spaces")]);
            extend_names(node.attr("output_spaces"_n), entry[py::str("output_spaces")]);
            py::object kwargs = node.attr("kwargs"_n);
            py::object space_kwargs = node.attr("space_kwargs"_n);
            // Arguments are split by type: spaces go to `space_kwargs` in envelopes and everything
            // else goes to `kwargs` as text. The number 3 is stored as "3", so its type is not
            // kept.
            for (py::handle item : call0(entry[py::str("kwargs")], S->f_items)) {
                py::object key = item[py::int_(0)];
                py::object value = item[py::int_(1)];
                if (is_a(value, S->gym_space_base))
                    call1(space_kwargs[key], S->f_copy, wrapped(value));
                else
                    kwargs[key] = PyUnicode_Check(value.ptr()) ? value : py::str(value);
            }
            // Appending copies the node into the message, so it has to come after all fields of
            // the node are filled.
            call1(out, S->f_append, node);
        }
    }
    if (node_space) {
        call1(msg.attr("node_space"_n), S->f_copy, wrapped(node_space));
        py::object edge_space = kit::getattr_or(space, "edge_space", py::none());
        // Edges are optional, and the envelope is copied only when the graph has an edge space.
        if (!edge_space.is_none()) call1(msg.attr("edges"_n), S->f_copy, wrapped(edge_space));
    }
    return protos().Space(py::arg("graph") = msg);
}

py::object serialize_space_constant(py::handle constant) {
    py::object msg = protos().SpaceConstant(py::arg("constant") = D.call(M_serialize, constant));
    return protos().Space(py::arg("constant") = msg);
}

py::object serialize_scenario_dict(py::handle arg) {
    py::object map = protos().DataTypeMap();
    py::object values = map.attr("values"_n);
    for (py::handle item : call0(arg.attr("state"_n), S->f_items)) {
        py::object name = item[py::int_(0)];
        py::object r = D.call(M_serialize, item[py::int_(1)].attr("space"_n));
        // Some writers, those for Sequence and Graph among them, already return a Space, so only
        // bare kind messages are wrapped here.
        if (!is_a(r, protos().Space)) r = D.call(M_wrap, r);
        call1(values[name].attr("space"_n), S->f_copy, r);
    }
    return map;
}

void init_state() {
    // Has to run before any writer, because they all read the names and types through `S`.
    S = new State();
    S->np = kit::import("numpy");
    py::object& np = S->np;
    S->ndarray = np.attr("ndarray"_n);
    S->np_bool = np.attr("bool_"_n);
    S->signedinteger = np.attr("signedinteger"_n);
    S->unsignedinteger = np.attr("unsignedinteger"_n);
    S->timedelta64 = np.attr("timedelta64"_n);  // a signed integer to numpy, but not a number
    S->float32 = np.attr("float32"_n);
    S->float64 = np.attr("float64"_n);
    S->np_array = np.attr("array"_n);
    S->np_asarray = np.attr("asarray"_n);
    S->np_dtype = np.attr("dtype"_n);
    // Keeps the order of `wiremsg::kNumeric`, since `numeric_name` uses an index into that table.
    for (int i = 0; i < wiremsg::kNumericCount; ++i) {
        S->numeric_names[i] = intern(wiremsg::kNumeric[i]);
    }
    S->custom_name = intern("custom");
    S->gym_space_base = wiremsg::gym("Space");
    for (int i = 0; i < kKindCount; ++i) S->kinds[i] = wiremsg::gym(kSpaceKinds[i][0]);
    S->dumps_pickle = kit::import("cloudpickle").attr("dumps"_n);
    S->dumps_json = kit::import("json").attr("dumps"_n);
    for (int i = 0; i < wiremsg::kEnvelopeCount; ++i)
        S->envelope_classes[i] = protos().*wiremsg::kEnvelope[i].cls;
    // The names from here on must match the protobuf fields and Python methods exactly. A misspelt
    // one shows up only when the writer that uses it runs.
    S->f_bool = intern("bool");
    S->f_uint32 = intern("uint32");
    S->f_int32 = intern("int32");
    S->f_int64 = intern("int64");
    S->f_uint64 = intern("uint64");
    S->f_float = intern("float");
    S->f_double = intern("double");
    S->f_string = intern("string");
    S->f_bytes = intern("bytes");
    S->f_none = intern("none");
    S->f_tuple = intern("tuple");
    S->f_map = intern("map");
    S->f_array = intern("array");
    S->f_space = intern("space");
    S->f_values = intern("values");
    S->f_dtype = intern("dtype");
    S->f_shape = intern("shape");
    S->f_seed = intern("seed");
    S->f_add = intern("add");
    S->f_extend = intern("extend");
    S->f_append = intern("append");
    S->f_copy = intern("CopyFrom");
    S->f_set_in_parent = intern("SetInParent");
    S->f_tobytes = intern("tobytes");
    S->f_itemsize = intern("itemsize");
    S->f_items = intern("items");
}

}  // namespace

KIT_MODULE(serializer, m) {
    alloctune::apply();  // Note [allocator settings]
    m.doc() = "Values, arrays and spaces written as the package's protobuf messages.";
    m.attr("json"_n) = kit::import("json");
    m.attr("cloudpickle"_n) = kit::import("cloudpickle");
    m.attr("gym_space"_n) = kit::import("gymnasium.spaces");
    m.attr("np"_n) = kit::import("numpy");
    py::object env_spec = kit::import("gymnasium.envs.registration").attr("EnvSpec"_n);
    m.attr("EnvSpec"_n) = env_spec;
    m.attr("proto"_n) = protos().mod;
    py::object logger = kit::logger(PyModule_GetName(m.ptr()));
    m.attr("logger"_n) = logger;
    init_state();
    // These two follow `init_state` because that call creates the State they are stored in.
    S->env_spec = env_spec;
    S->logger = logger;

    kit::Class c(m, "Serializer");
    c.doc("Writes values, arrays and spaces as protobuf messages; every operation is called on "
          "the class.");
    c.def_static("serialize", [](py::object data) { return serialize(data); }, py::arg("data"),
                 kit::doc("Encode `data` as a protobuf message: plain values, tuples, lists, "
                          "dicts, numpy arrays and scalars, None and gymnasium "
                          "EnvSpec objects as a DataType, gymnasium spaces as their space kind "
                          "message, and objects with `to_proto` as what it returns.\n\n"
                          "Raises ValueError \"[Serializer] Unsupported Type: ...\" for any "
                          "other value, at any depth."));
    c.def_static("serialize_dictionary", [](py::object d) { return serialize_dictionary(d); },
                 py::arg("d"),
                 kit::doc("A DataType whose map holds every value of `d` encoded, under its "
                          "key; gymnasium space values are wrapped in a Space envelope."));
    c.def_static("serialize_array", [](py::object a) { return serialize_array(a); }, py::arg("a"),
                 kit::doc("A DataType whose array member holds `a` (an array, or anything "
                          "numpy turns into one): dtype, shape and raw bytes, pickled for "
                          "object arrays."));
    c.def_static("serialize_list_of_ndarrays",
                 [](py::object items) { return serialize_list_of_ndarrays(items); },
                 py::arg("items"),
                 kit::doc("A DataType whose tuple holds one array value per item of `items`, "
                          "in order. Raises TypeError when `items` is not exactly a list."));
    c.def_static("serialize_stringify", [](py::object data) { return serialize_stringify(data); },
                 py::arg("data"),
                 kit::doc("A Stringified message holding `data` as JSON text; JSON's own "
                          "error for values it cannot hold."));
    c.def_static("serialize_ndarray", [](py::object arr) { return serialize_ndarray(arr); },
                 py::arg("arr"),
                 kit::doc("A NumpyArray message for the numpy array `arr`: dtype, shape and "
                          "raw bytes."));
    c.def_static("serialize_space_generic",
                 [](py::object msg, py::object shape) { return serialize_space_generic(msg, shape); },
                 py::arg("msg"), py::arg("shape"),
                 kit::doc("Set `msg.seed` from the random generator of the space `shape`, "
                          "when it has one; returns `msg`, changed in place."));
    c.def_static("serialize_space_wrap_in_space",
                 [](py::object space) { return serialize_space_wrap_in_space(space); },
                 py::arg("space"),
                 kit::doc("A new Space envelope whose matching member holds a copy of the "
                          "space kind message `space`. Raises for any other value (logged)."));
    // The kind writers are plain functions of the class body, called on the class.
    auto plain = [&](const char* name, py::object (*f)(py::handle), const char* param,
                     const char* doc) {
        // The callable is given the module name and the qualified name "Serializer.<name>", so it
        // presents itself as a member of the class.
        c.attr(name, kit::function(c.module_name(), name, c.qualname() + "." + name,
                                   [f](py::object v) { return f(v); }, py::arg(param),
                                   kit::doc(doc)));
    };
    plain("serialize_space_box", serialize_space_box, "space",
          "A SpaceBox message for the Box `space`: bounds, shape, dtype and seed.");
    plain("serialize_space_discrete", serialize_space_discrete, "space",
          "A SpaceDiscrete message for the Discrete `space`: n, start and seed.");
    plain("serialize_space_tuple", serialize_space_tuple, "space",
          "A SpaceTuple message for the Tuple `space`: its members, each encoded and wrapped in "
          "a Space envelope, and its seed.");
    plain("serialize_space_dict", serialize_space_dict, "space",
          "A SpaceDict message for the Dict `space`: its members under their keys, each encoded "
          "and wrapped in a Space envelope.");
    plain("serialize_scenario_dict", serialize_scenario_dict, "dict",
          "A DataTypeMap holding the space of every variable of the scenario's `state`, in a "
          "Space envelope, under the variable's name.");
    plain("serialize_space_flagvector", serialize_space_flagvector, "space",
          "A SpaceMultiBinary message for the MultiBinary `space`: its n.");
    plain("serialize_space_choicevector", serialize_space_choicevector, "space",
          "A SpaceMultiDiscrete message for the MultiDiscrete `space`: its nvec.");
    plain("serialize_space_text", serialize_space_text, "space",
          "A SpaceText message for the Text `space`: its lengths and character set.");
    plain("serialize_space_sequence", serialize_space_sequence, "space",
          "A Space envelope holding a SpaceSequence for the Sequence `space`: its member "
          "space (wrapped), maximum length and stack flag.");
    plain("serialize_space_graph", serialize_space_graph, "space",
          "A Space envelope holding a SpaceGraph for the Graph `space`: its nodes, or its "
          "node and edge spaces (wrapped).");
    plain("serialize_space_constant", serialize_space_constant, "constant",
          "A Space envelope holding a SpaceConstant: `constant` encoded as a value.");
    py::object cls = c.finish();
    // Internal: DataType wire bytes of a value, for transports that carry them as they are.
    kit::def(m, "_to_wire", [](py::object data) { return to_wire(data); }, py::arg("data"));
    // Internal: a simulator request or response message's wire bytes from its field values.
    kit::def(
        m, "_message_to_wire",
        [](py::object cls, py::object values) { return message_to_wire(cls, values); },
        py::arg("cls"), py::arg("values"));

    // Registration takes the finished class, so it follows `c.finish()`. Until it is done, the
    // `M_` handles are null and no operation may be called.
    D.init(m.attr("__dict__"_n), "Serializer");
    M_serialize = D.add(cls, "serialize", serialize);
    M_dictionary = D.add(cls, "serialize_dictionary", serialize_dictionary);
    M_array = D.add(cls, "serialize_array", serialize_array);
    M_generic = D.add(cls, "serialize_space_generic", serialize_space_generic);
    M_wrap = D.add(cls, "serialize_space_wrap_in_space", serialize_space_wrap_in_space);
    // Kind writers in kSpaceKinds order.
    const Dispatch::Impl1 kinds[kKindCount] = {
        serialize_space_box,          serialize_space_discrete, serialize_space_flagvector,
        serialize_space_choicevector, serialize_space_text,     serialize_space_dict,
        serialize_space_tuple,        serialize_space_sequence, serialize_space_graph};
    // Pairs each writer with the method name in the same row of `kSpaceKinds`. Reordering one
    // table without the other would send a space to the wrong writer.
    for (int i = 0; i < kKindCount; ++i) M_kind[i] = D.add(cls, kSpaceKinds[i][1], kinds[i]);
}
