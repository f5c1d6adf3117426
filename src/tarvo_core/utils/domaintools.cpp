// Space utilities: observation space assembly, sim sensor mapping, numeric array coercion,
// action masks, action unsquashing and flattening.
#include <kit/numpy.hpp>

#include <kit/kit.hpp>
#include <kit/plumbing.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.utils.domaintools";
// Module that space_kind searches for its space classes; it is also imported when this module
// loads.
constexpr const char* kPackage = "tarvo_core.spaces";
constexpr const char* kProbetools = "tarvo_core.utils.probetools";
constexpr const char* kModuleDoc =
    "Converts gymnasium spaces into one generic form that the system works with: numeric arrays "
    "of any value, so that the datapoints can be iterated over and mapped as needed. Such an "
    "array may also hold a single dictionary.";
constexpr const char* kSpaceInfoDoc =
    "Generates the enriched space: takes the base simulator sensor space (Box, Dict, "
    "MultiDiscrete, MultiBinary, Tuple) and adds perceptors, skill groups and the like, giving a "
    "dictionary of sensor, perceptor and skill-group names to spaces. The keys still have to be "
    "filtered according to the skill being trained.";

constexpr const char* kEmptyList = "Cannot convert empty list to gym space!";
constexpr const char* kNoneLeaf = "flatten_object_numpy: None is not a valid leaf value";
constexpr const char* kUnsupportedObject = "Unsupported object type: ";
constexpr const char* kUnsupportedMask = "Unsupported mask type: ";
// Upper bound on text length given to each Text space that value_to_space builds; the length of
// the string itself plays no part.
constexpr long kTextMaxLength = 100000;

// ---------------------------------------------------------------------------------------------
// Cached objects (imported modules and their attributes only).

struct State {
    // These fields are filled once by init_state and read through S everywhere else, so no
    // function below may run before it. A null object here would only show up later, as a failed
    // call.
    py::object np_array, np_zeros, np_concatenate, np_multiply, np_clip, np_issubdtype;
    py::object ndarray, float32, float64, int8, np_integer, np_floating, np_bool;
    // primitive_types is the tuple (int, float) and goes straight to isinstance checks. A bool
    // passes too, because bool is a subclass of int.
    py::object ordered_dict, deepcopy, map_structure, primitive_types;
    py::object map_fn;  // unsquash_action's leaf mapper
    // Attribute names kept as ready Python strings, so that lookups made on each step do not build
    // a new string every time.
    py::str s_dtype, s_astype, s_items, s_spaces, s_sample, s_name, s_shape, s_low, s_high;
    py::object neg_inf, pos_inf;
};
State* S = nullptr;  // leaked with the module: Python objects must not die after finalisation

// Sets the Python error first and then throws, because python_error stands for the error that is
// pending in the interpreter. The C++ stack unwinds and the caller in Python sees the given type
// and message.
[[noreturn]] void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::python_error();
}

// Takes ownership of a new reference returned by a C API call and turns a null result into the
// exception that call has set. It must not be given a borrowed reference, which would then be
// released once too often.
py::object steal(PyObject* o) {
    if (!o) throw py::python_error();
    return py::steal<py::object>(o);
}

// The C call answers 1, 0 or -1, and -1 means that the check itself raised, so it must not be read
// as true. The type may also be a tuple of classes, as with primitive_types.
bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}
// True for subclasses of ndarray as well. Code that reads the array struct directly asks
// exact_ndarray instead.
bool is_ndarray(py::handle v) {
    return PyObject_TypeCheck(v.ptr(), py::npy::array_type()) != 0;
}

// Python's `in` operator: a dict is asked for a key, while a list is scanned by equality. The
// filter functions pass a list of keys, so each lookup there takes time in proportion to that
// list.
bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

using kit::format_text;

/// callable(kw_value) with one keyword argument, through vectorcall.
py::object call_kw(py::handle fn, py::handle arg, const char* kw, py::handle value) {
    PyObject* args[2] = {arg.ptr(), value.ptr()};
    py::tuple names = py::make_tuple(py::str(kw));
    // The count 1 covers only the positional argument. The keyword's value follows it in args, and
    // names gives its name, so the order of the array and of the tuple must agree.
    return steal(PyObject_Vectorcall(fn.ptr(), args, 1, names.ptr()));
}

// The returned class serves two ends: value_to_space and its helpers call it to build a space, and
// the mask and unsquash code uses it as the target of isinstance checks.
py::object space_kind(const char* name) { return kit::lazy(kPackage, name).get(); }

/// (key, value) of one item, unpacked as `k, v = item` would.
std::pair<py::object, py::object> unpack2(py::handle item) {
    // Shortcut for what dict.items() yields. The tuple only lends its members, so each one is
    // borrowed into an owning object before the tuple can go away.
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {py::borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                py::borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))};
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        // Only a TypeError is reworded as an unpacking error. Anything else raised by the object's
        // own __iter__ reaches the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError,
              std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name +
                  " object");
    }
    py::object iter = steal(it);
    std::vector<py::object> parts;
    while (PyObject* v = PyIter_Next(iter.ptr())) {
        parts.push_back(py::steal<py::object>(v));
        // A third value already proves that there are too many, so reading stops there and an
        // endless iterator cannot hang the loop.
        if (parts.size() > 2) break;
    }
    // PyIter_Next returns null both at the end and on failure. This check has to come before the
    // counts are judged, or an iterator that fails after one value would be reported as having too
    // few.
    if (PyErr_Occurred()) throw py::python_error();
    if (parts.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (parts.size() < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                    std::to_string(parts.size()) + ")");
    return {parts[0], parts[1]};
}

/// The (key, value) pairs of a mapping: an exact dict through its storage (snapshot), anything
/// else through its items().
std::vector<std::pair<py::object, py::object>> items_of(py::handle mapping, bool dict_direct) {
    // The pairs hold their own references, so callers can replace values in the mapping, or run
    // Python code that changes it, while they walk the returned vector.
    std::vector<std::pair<py::object, py::object>> out;
    // Dict subclasses, and calls with dict_direct false, take the items() route below, so an
    // overridden items() is respected.
    if (dict_direct && PyDict_CheckExact(mapping.ptr())) {
        out.reserve(PyDict_GET_SIZE(mapping.ptr()));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        // PyDict_Next lends its references and needs the dict to stay the same size during the
        // walk. The loop body runs no Python code, which keeps that condition.
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v))
            out.emplace_back(py::borrow<py::object>(k),
                             py::borrow<py::object>(v));
        return out;
    }
    py::object items = mapping.attr(S->s_items)();
    for (py::handle item : items) out.push_back(unpack2(item));
    return out;
}



// Note [numpy fast paths]: the per-step coercions call numpy's C API for exact ndarrays and plain
// values; the results equal those of np.array(x, dtype=...) and arr.astype(dtype). Anything else
// (array subclasses, non-contiguous arrays) goes through the Python calls.
bool exact_ndarray(py::handle v) { return Py_TYPE(v.ptr()) == py::npy::array_type(); }
PyArrayObject* as_array(py::handle v) { return reinterpret_cast<PyArrayObject*>(v.ptr()); }

/// len(arr.shape)
Py_ssize_t ndim(py::handle arr) {
    if (exact_ndarray(arr)) return PyArray_NDIM(as_array(arr));
    return py::len(arr.attr(S->s_shape));
}

/// np.array(x, dtype=dtype) (or x.astype(dtype) for a C-contiguous exact ndarray).
py::object from_any(py::handle x, py::handle dtype, bool ensure_array) {
    PyObject* descr = py::npy::descr_from(dtype.ptr());
    // ENSURECOPY makes the result own its data even when the dtype already matches. FORCECAST
    // permits casts that lose information, such as float64 to float32, as astype does by default.
    int flags = NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST;
    // With this flag an input that is an array subclass comes back as a plain ndarray.
    if (ensure_array) flags |= NPY_ARRAY_ENSUREARRAY;
    return steal(py::npy::from_any(x.ptr(), descr, flags));  // steals descr
}

// Lets a value through only when its type is exactly dict. A subclass such as OrderedDict is
// refused, so callers can rely on plain dict behaviour.
py::object as_dict_result(py::object v) { return kit::result_exact(std::move(v), &PyDict_Type); }

// ---------------------------------------------------------------------------------------------
// Numeric array coercion.

py::object wrap_0d(py::handle arr) {
    if (exact_ndarray(arr)) {
        // A (1,)-shaped view, copied: a new one-element array of the same dtype.
        Py_ssize_t dim = 1;
        // The reshape shares memory with the sensor's own array. Without the copy on the next
        // step, writing to the result would change the source.
        py::object view = steal(py::npy::reshape(arr.ptr(), 1, &dim));
        return steal(py::npy::copy(view.ptr()));
    }
    // Array subclasses take the Python route: a list holding one 0-d array becomes an array of
    // shape (1,), with the dtype passed on so that numpy does not choose another.
    py::list one;
    one.append(arr);
    return call_kw(S->np_array, one, "dtype", arr.attr(S->s_dtype));
}

py::object convert_sensor(py::handle sensor) {
    // Counts the nesting depth, so that a dict which contains itself ends in a Python error
    // instead of overflowing the C stack.
    kit::RecursionGuard guard(" while walking a nested value");
    if (PyDict_Check(sensor.ptr())) {
        // A new plain dict is built even for a dict subclass, so the sensor's own dictionary is
        // never changed.
        py::dict out;
        for (auto& [k, v] : items_of(sensor, true)) out[k] = convert_sensor(v);
        return out;
    }
    if (is_ndarray(sensor)) {
        // An array that already has axes is returned as the same object with its dtype kept. Only
        // a 0-d array is replaced, because the code downstream expects at least one dimension.
        if (ndim(sensor) == 0) return wrap_0d(sensor);
        return py::borrow<py::object>(sensor);
    }
    if (PyUnicode_Check(sensor.ptr())) return py::borrow<py::object>(sensor);
    // Wrapping adds a leading axis: the number 3.5 becomes a float32 array of shape (1,), and a
    // list of three numbers one of shape (1, 3).
    py::list one;
    one.append(sensor);
    return from_any(one, S->float32, true);
}

py::object make_np(py::handle x, py::handle dtype) {
    kit::RecursionGuard guard(" while walking a nested value");
    // The direct route always copies, so the result shares no memory with x even when its dtype is
    // already right. Other arrays go through astype on the next branch.
    if (exact_ndarray(x) && (PyArray_FLAGS(as_array(x)) & NPY_ARRAY_C_CONTIGUOUS))
        return from_any(x, dtype, false);
    if (is_ndarray(x))
        return steal(PyObject_CallMethodOneArg(x.ptr(), S->s_astype.ptr(), dtype.ptr()));
    if (PyDict_Check(x.ptr())) {
        py::dict out;
        for (auto& [k, v] : items_of(x, true)) out[k] = make_np(v, dtype);
        return out;
    }
    if (PyTuple_Check(x.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(x.ptr());
        // The result is a plain tuple whatever tuple subclass came in, so a named tuple loses its
        // field names here.
        py::tuple out(n);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = make_np(PyTuple_GET_ITEM(x.ptr(), i), dtype);
        return out;
    }
    if (PyUnicode_Check(x.ptr()))
        return py::borrow<py::object>(x);
    // Scalars and lists are left to numpy in one piece; lists are not walked. A bare number
    // becomes a 0-d array, which is why the sensor code runs give_dims after this function.
    return call_kw(S->np_array, x, "dtype", dtype);
}

// Changes the given dictionary and returns that same object, unlike convert_sensor and make_np,
// which build new ones. Text, numbers and arrays that already have axes are left alone.
py::object give_dims(py::handle sensors) {
    kit::RecursionGuard guard(" while walking a nested value");
    if (PyDict_CheckExact(sensors.ptr())) {
        // Values of existing keys are replaced in place; the dict never changes size.
        for (auto& [k, v] : items_of(sensors, true)) {
            // This test also admits dict subclasses. Such a nested value is processed and then
            // refused by the exact check at the end of its own call, so the error leaves later
            // keys of the outer dict untouched.
            if (PyDict_Check(v.ptr())) {
                py::object r = give_dims(v);
                if (PyDict_SetItem(sensors.ptr(), k.ptr(), r.ptr()) < 0)
                    throw py::python_error();
            } else if (is_ndarray(v) && ndim(v) == 0) {
                if (PyDict_SetItem(sensors.ptr(), k.ptr(), wrap_0d(v).ptr()) < 0)
                    throw py::python_error();
            }
        }
    } else {
        // For a subclass or another mapping, both reading and writing go through its Python
        // methods, so overridden item access is respected.
        for (auto& [k, v] : items_of(sensors, false)) {
            if (PyDict_Check(v.ptr()))
                sensors[k] = give_dims(v);
            else if (is_ndarray(v) && ndim(v) == 0)
                sensors[k] = wrap_0d(v);
        }
    }
    return as_dict_result(py::borrow<py::object>(sensors));
}

// A Box of shape (n,) with no limits on either side. No dtype is passed, so the class's default
// applies.
py::object unbounded_box(py::handle n) {
    return space_kind("Box")(py::arg("low") = S->neg_inf, py::arg("high") = S->pos_inf,
                             py::arg("shape") = py::make_tuple(n));
}

// Infers a space from one sample value. Only the kind and size of the value matter, so a sample
// has to have the same layout as the values that will come later.
py::object value_to_space(py::handle value) {
    kit::RecursionGuard guard(" while walking a nested value");
    if (PyDict_Check(value.ptr())) {
        py::dict sub;
        for (auto& [k, v] : items_of(value, true)) sub[k] = value_to_space(v);
        return space_kind("Dict")(sub);
    }
    // Arrays must be tested before the module-name check further down: the type ndarray also lives
    // in numpy, and every array would otherwise be described as a single number.
    if (is_ndarray(value)) {
        // Only the first dimension counts: trained models' input sizes rest on it.
        py::tuple shape = py::tuple(value.attr(S->s_shape));
        // A 0-d array counts as one number, which agrees with wrap_0d. With axes present, shape
        // (4, 3) gives a Box of shape (4,).
        if (shape.size() == 0) return unbounded_box(py::int_(1));
        return unbounded_box(shape[0]);
    }
    // Numpy scalars such as np.float32(2) are recognised by the module name of their type, since
    // many of them are not instances of int or float.
    std::string type_module = py::str(py::type_of(value).attr("__module__"));
    if (type_module.find("numpy") != std::string::npos || is_instance(value, S->primitive_types))
        return unbounded_box(py::int_(1));
    if (PyUnicode_Check(value.ptr()))
        return space_kind("Text")(py::arg("max_length") = py::int_(kTextMaxLength));
    if (PyList_Check(value.ptr())) {
        if (PyList_GET_SIZE(value.ptr()) == 0) raise(PyExc_ValueError, kEmptyList);
        // The first element decides for the whole list. [0.1, 0.2, 0.3] gives a Box of shape (3,),
        // while a list whose first item is an array of length 4 gives (4,), however many arrays
        // follow.
        py::handle first = PyList_GET_ITEM(value.ptr(), 0);
        if (is_ndarray(first)) return unbounded_box(py::int_(py::len(first)));
        if (is_instance(first, S->primitive_types)) return unbounded_box(py::int_(py::len(value)));
    }
    // Reached by None, by tuples, and by lists that start with something other than an array or a
    // number, such as a string or another list.
    raise(PyExc_NotImplementedError, "Unable to convert value (" + format_text(value) +
                                         ") to gym space!, got type " +
                                         format_text(py::type_of(value)));
}

// ---------------------------------------------------------------------------------------------
// Observation space assembly.

py::object probe(const char* fn, py::handle sensors) {
    return kit::lazy(kProbetools, fn)(sensors);
}

/// Entry names of a Dict space: its `spaces` mapping, not the space's own membership test
/// (which answers for samples).
bool has_entry(py::handle space, py::handle name) {
    return contains(space.attr(S->s_spaces), name);
}

// Uses the general item protocol, so the same helper writes to dicts, to lists by index and to
// Dict spaces through their own __setitem__. A list index out of range raises IndexError.
void set_item(py::handle target, py::handle key, py::handle value) {
    if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
}

// Runs each perceptor on a random sample of the space and infers a space from every value it
// returns. The results are gathered in a separate dict, so a perceptor here does not see the
// outputs of those before it.
kit::Async perceptor_space(py::object perceptors, py::object space) {
    kit::Held out = py::dict();
    // A private copy of the list, so that changes made to the caller's list while an await is
    // suspended do not disturb the loop.
    kit::Held all = py::list(perceptors);
    for (py::handle p_handle : kit::by_index(all)) {
        kit::Held perceptor = py::borrow<py::object>(p_handle);
        kit::Held output;
        kit::HeldError failed;
        try {
            // perceptor.perceive is looked up before the space is sampled, as a Python call
            // evaluates it.
            kit::Held perceive = perceptor.attr("perceive");
            kit::Held sample = space.attr(S->s_sample)();
            output = co_await kit::await(perceive(space, sample));
        } catch (py::python_error& e) {
            // Errors outside Exception, such as KeyboardInterrupt or the cancellation of an
            // asyncio task, must end the run and not start the fallback.
            if (!e.matches(PyExc_Exception)) throw;
            // C++ does not allow co_await inside a catch block. The error is therefore kept, and
            // the fallback is awaited after the handler has ended.
            failed.keep(e);
        }
        if (failed) {
            // With no compute to fall back on, the first error is raised again, so the caller sees
            // the real cause. A missing perceive attribute also arrives here, because its lookup
            // sits inside the try.
            if (!kit::has_attr(perceptor, py::str("compute"))) failed.rethrow();
            kit::Held compute = perceptor.attr("compute");
            // A new sample is drawn for the second attempt; the one given to perceive is not used
            // again.
            kit::Held sample = space.attr(S->s_sample)();
            output = co_await kit::await(compute(space, sample));
        }
        for (auto& [key, value] : items_of(output, true)) {
            // Catches two perceptors that return the same key. A clash between a perceptor and a
            // sensor is found later, in space_info.
            if (contains(out, key))
                raise(PyExc_Exception, "Perceptor " + format_text(perceptor.attr("get_name")()) +
                                           " has a key " + format_text(key) +
                                           " that already exists in the sensor space "
                                           "dictionary! " +
                                           std::string(py::str(out)));
            // The entry's space comes from the value just produced, not from any declaration by
            // the perceptor.
            out[key] = value_to_space(value);
        }
    }
    co_return out;
}

/// getattr(obj, name) when present and callable, else a null object.
py::object callable_attr(py::handle obj, const char* name) {
    py::object v = kit::getattr_or(obj, name, py::object());
    if (v && PyCallable_Check(v.ptr())) return v;
    return py::object();
}

kit::Async space_info(py::object sensor_space_spec, py::object sensors, py::object perceptors,
                      py::object skill_processors) {
    // Starts from an empty Dict space, which stays in use when there are no unmapped sensors.
    // Otherwise the converted simulator space takes its place, and all later entries are added to
    // that object.
    kit::Held tarvo_space = space_kind("Dict")(py::dict());
    kit::Held non_mapped = probe("get_unmapped_sensors", sensors);
    if (kit::truthy(non_mapped))
        tarvo_space = sensor_space_spec.attr("convert_to_tarvo_space")(non_mapped);
    kit::Held mapped = probe("get_mapped_sensors", sensors);
    for (py::handle sensor : mapped) {
        py::object sense = sensor.attr("sense");
        // The sensor is run on a random sample of the simulator space just to learn the form of
        // its output, so sense has to cope with any value that the space allows.
        py::object value = sense(sensor_space_spec.attr(S->s_sample)());
        // Conversion comes first so that a bare number is already an array of shape (1,) when its
        // space is inferred, giving a Box of one element.
        value = convert_sensor(value);
        py::object name = sensor.attr(S->s_name);
        if (has_entry(tarvo_space, name))
            raise(PyExc_Exception, "Sensor " + format_text(name) +
                                       " already exists in the tarvo_space dictionary!");
        set_item(tarvo_space, name, value_to_space(value));
    }
    // Perceptors are run after all sensors are in the space, since the samples they receive must
    // hold every sensor entry. Skill entries are added afterwards, so perceptors do not find them
    // in those samples.
    kit::Held percepts = co_await kit::await(perceptor_space(perceptors, tarvo_space));
    for (auto& [key, space] : items_of(percepts, true)) {
        if (has_entry(tarvo_space, key))
            raise(PyExc_Exception, "Perceptor " + format_text(key) +
                                       " already exists in the tarvo_space dictionary!");
        set_item(tarvo_space, key, space);
    }
    kit::Held all = py::list(skill_processors);
    for (py::handle sp_handle : kit::by_index(all)) {
        kit::Held sp = py::borrow<py::object>(sp_handle);
        kit::Held skill_name = sp.attr("get_skill_name")();
        // A skill that can state its action space is asked for it, and its _execute is not run.
        if (py::object get_space = callable_attr(sp, "get_action_space")) {
            set_item(tarvo_space, skill_name, get_space());
            continue;
        }
        kit::Held execute = callable_attr(sp, "_execute");
        // Neither method was found as a callable attribute. The direct call below gives
        // get_action_space one more chance before _execute is demanded.
        if (!execute) {
            bool fallback = false;
            try {
                set_item(tarvo_space, skill_name, sp.attr("get_action_space")());
            } catch (py::python_error& e) {
                // A missing attribute raises AttributeError and a value that cannot be called
                // raises TypeError. These two lead to the fallback; any other error is passed on.
                if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
                fallback = true;
            }
            if (!fallback) continue;
            // If _execute is missing too, this lookup raises, and the caller gets an error that
            // names _execute.
            execute = sp.attr("_execute");
        }
        // The skill really runs once, on a random sample, while the space is being built. The
        // space is then inferred from what it returns.
        py::object result =
            co_await kit::await([&] { return execute(sensor_space_spec.attr(S->s_sample)()); });
        set_item(tarvo_space, skill_name, value_to_space(result));
    }
    co_return tarvo_space;
}

py::object filter_space(py::handle space, py::handle keys) {
    py::dict kept;
    // Walking the space and asking keys only for membership is what keeps the space's order and
    // makes unknown keys harmless.
    for (auto& [k, v] : items_of(space.attr(S->s_spaces), true))
        if (contains(keys, k)) kept[k] = v;
    return space_kind("Dict")(kept);
}

// The dict is new but the values are the same objects, so changing an array in the result also
// changes it in the sample.
py::object filter_sample(py::handle sample, py::handle keys) {
    py::dict kept;
    for (auto& [k, v] : items_of(sample, true))
        if (contains(keys, k)) kept[k] = v;
    return kept;
}

// ---------------------------------------------------------------------------------------------
// Sim sensor mapping.

py::object plain_if_ordered(py::object obs) {
    // dict(obs): the OrderedDict's own order.
    if (is_instance(obs, S->ordered_dict))
        return py::borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(obs);
    // Anything that is not an OrderedDict goes on as the same object, not as a copy, so callers
    // should treat it as read-only.
    return obs;
}

// Builds the sensor dictionary in three steps: unmapped sensors, then mapped ones, then casting
// and shaping. A mapped sensor is written later, so it replaces an unmapped entry of the same
// name.
py::object map_sim_sensors(py::object sim_sensors, py::object agent_sensors, py::object spec) {
    sim_sensors = plain_if_ordered(std::move(sim_sensors));
    py::object result = py::dict();
    py::object unmapped = probe("get_unmapped_sensors", agent_sensors);
    py::object mapped = probe("get_mapped_sensors", agent_sensors);
    if (kit::truthy(unmapped)) {
        // With a spec, the space object does the mapping and must return a plain dict, because
        // more entries are written into it below.
        if (!spec.is_none()) {
            result = kit::result_exact(
                spec.attr("get_sample_as_tarvo_sensors")(sim_sensors, unmapped), &PyDict_Type);
        } else if (PyDict_Check(sim_sensors.ptr())) {
            for (py::handle sensor : unmapped) {
                py::object name = sensor.attr(S->s_name);
                // A sensor whose name is not in the observation is left out without an error. If
                // there is no spec and the observation is not a dict, no unmapped sensor gets a
                // value.
                if (contains(sim_sensors, name)) set_item(result, name, sim_sensors[name]);
            }
        }
    }
    for (py::handle sensor : mapped)
        set_item(result, sensor.attr(S->s_name),
                 convert_sensor(sensor.attr("sense")(sim_sensors)));
    // The cast must come before give_dims. A bare 0.5 first becomes a 0-d array and only then an
    // array of shape (1,); in the reverse order it would not yet be an array and would stay 0-d.
    result = as_dict_result(make_np(result, S->float32));
    return as_dict_result(give_dims(result));
}

kit::Async convert_sim_sensors(py::object sim_sensors, py::object spec, py::object agent_sensors,
                               py::object perceptors, py::object skill_processors,
                               bool already_tarvo_format) {
    sim_sensors = plain_if_ordered(std::move(sim_sensors));
    // Both branches yield a dictionary separate from the caller's. Perceptor and skill outputs are
    // added to it below, so without the deep copy they would show up in the observation that was
    // passed in.
    kit::Held sensors = already_tarvo_format ? S->deepcopy(sim_sensors)
                                              : map_sim_sensors(sim_sensors, agent_sensors, spec);
    kit::Held all = py::list(perceptors);
    for (py::handle p_handle : kit::by_index(all)) {
        kit::Held perceptor = py::borrow<py::object>(p_handle);
        kit::Held output;
        kit::HeldError failed;
        try {
            // The perceptor receives the dictionary being filled, so it sees the outputs of
            // earlier perceptors. The order of the list therefore matters here, unlike in
            // perceptor_space.
            output = co_await kit::await(perceptor.attr("perceive")(spec, sensors));
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Same scheme as in perceptor_space: the error is kept, and compute is tried once the
            // handler has ended.
            failed.keep(e);
        }
        if (failed) {
            if (!kit::has_attr(perceptor, py::str("compute"))) failed.rethrow();
            output = co_await kit::await(perceptor.attr("compute")(spec, sensors));
        }
        for (auto& [key, value] : items_of(output, false)) {
            // Rejects a key already taken by a sensor or by an earlier perceptor, so no output
            // silently replaces another. Keys of the same output written before the clash stay in
            // the dictionary, which is dropped with the error.
            if (contains(sensors, key))
                raise(PyExc_Exception, "Perceptor " + format_text(perceptor.attr("get_name")()) +
                                           " has a key " + format_text(key) +
                                           " that already exists in the sensor space dictionary!");
            set_item(sensors, key, value);
        }
    }
    // Casting happens before the skills run, so it covers sensors and perceptors only. Skill
    // outputs added later keep their own dtype and are touched just by give_dims at the end.
    sensors = as_dict_result(make_np(sensors, S->float32));
    // The processors as a loop over them would take them, one at a time; the iterator and the
    // current one are held across the awaits.
    kit::Held walk = py::steal<py::object>(PyObject_GetIter(skill_processors.ptr()));
    if (!walk) throw py::python_error();
    for (;;) {
        kit::Held sp = py::steal<py::object>(PyIter_Next(walk.ptr()));
        // A null here means either the end of the iterable or an error raised by it; only the
        // pending error tells the two apart.
        if (!sp) {
            if (PyErr_Occurred()) throw py::python_error();
            break;
        }
        // Skill processors get the simulator observation, not the sensor dictionary built above,
        // so they do not see perceptor outputs through this argument.
        py::object value = co_await kit::await(sp.attr("_execute")(sim_sensors));
        py::object name = sp.attr("get_skill_name")();
        set_item(sensors, name, value);
    }
    co_return as_dict_result(give_dims(sensors));
}

// ---------------------------------------------------------------------------------------------
// Action masks.

/// int(v); a one-element numpy array gives its element (numpy refuses int() of arrays with axes).
py::object to_int(py::handle v) {
    // An array of shape (1,) or (1, 1) is reshaped to no axes and passed through again. The second
    // pass finds 0 axes, so the recursion stops there. Arrays with more elements go on to int(),
    // which raises.
    if (is_ndarray(v) && ndim(v) > 0 && py::cast<long>(py::int_(v.attr("size"))) == 1)
        return to_int(v.attr("reshape")(py::tuple()));
    return steal(PyNumber_Long(v.ptr()));
}

py::object selector_mask(py::handle previous_action, py::handle skill) {
    // Counts the children through a list, so get_children may return any iterable.
    Py_ssize_t n = py::len(py::list(skill.attr("get_children")()));
    if (!kit::truthy(skill.attr("is_fixed_order")())) {
        py::list ones;
        for (Py_ssize_t i = 0; i < n; ++i) ones.append(py::int_(1));
        return ones;
    }
    py::list mask;
    for (Py_ssize_t i = 0; i < n; ++i) mask.append(py::int_(0));
    py::int_ one(1);
    if (previous_action.is_none()) {
        // Before any child has acted only index 0 is open. With no children the mask is empty, and
        // this write raises IndexError.
        set_item(mask, py::int_(0), one);
    } else {
        py::object p = to_int(previous_action);
        // The last child is always allowed to continue. Used as an index before the remainder is
        // taken, a value beyond the mask raises IndexError here, which also keeps n from being 0
        // in the division.
        set_item(mask, p, one);
        // With three children, a previous action of 0 gives next 1 and the mask [1, 1, 0]. A
        // previous action of 2 gives (2 + 1) % 3 = 0, meaning the end of the order was reached.
        py::object next = steal(PyNumber_Remainder(steal(PyNumber_Add(p.ptr(), one.ptr())).ptr(),
                                                   py::int_(n).ptr()));
        if (py::cast<long long>(next) == 0) {
            // Wrapping round needs the selector's consent: with three children and the last one
            // active, the mask is [1, 0, 1] if it repeats and [0, 0, 1] if not.
            if (kit::truthy(skill.attr("is_repeat")())) set_item(mask, py::int_(0), one);
        } else {
            set_item(mask, next, one);
        }
    }
    return call_kw(S->np_array, mask, "dtype", S->int8);
}

py::object fits_mask(py::handle action, py::handle mask, py::handle space) {
    kit::RecursionGuard guard(" while walking a nested value");
    // The mask is not looked at for these kinds, so any placeholder may stand in its position.
    if (is_instance(space, space_kind("Box")) || is_instance(space, space_kind("MultiBinary")))
        return py::bool_(true);
    if (is_instance(space, space_kind("MultiDiscrete"))) {
        // Each element is checked as an action of its own sub-space. Action [1, 0] with mask [[0,
        // 1], [1, 1]] reads mask[0][1] and mask[1][0], both 1, so it fits.
        Py_ssize_t index = 0;
        for (py::handle element : py::borrow<py::iterable>(action)) {
            py::int_ i(index++);
            py::object sub_mask = mask[i];
            py::object sub_space = space[i];
            if (!kit::truthy(fits_mask(element, sub_mask, sub_space))) return py::bool_(false);
        }
        return py::bool_(true);
    }
    if (is_instance(space, space_kind("Discrete"))) {
        py::object a = to_int(action);
        // Returns whatever the comparison gives, which for a numpy mask is a numpy bool and not
        // Python's True. Only an entry equal to 1 allows the action; other nonzero values do not.
        return steal(PyObject_RichCompare(py::object(mask[a]).ptr(), py::int_(1).ptr(), Py_EQ));
    }
    if (is_instance(space, space_kind("Tuple"))) {
        py::object it_a = steal(PyObject_GetIter(action.ptr()));
        py::object it_m = steal(PyObject_GetIter(mask.ptr()));
        py::object it_s = steal(PyObject_GetIter(space.ptr()));
        while (true) {
            // zip: stops at the first exhausted iterable, in argument order.
            py::object a = py::steal<py::object>(PyIter_Next(it_a.ptr()));
            if (!a) break;
            py::object m = py::steal<py::object>(PyIter_Next(it_m.ptr()));
            if (!m) break;
            py::object s = py::steal<py::object>(PyIter_Next(it_s.ptr()));
            if (!s) break;
            if (!kit::truthy(fits_mask(a, m, s))) return py::bool_(false);
        }
        // The loop also ends when one of the iterators fails. Without this check such an error
        // would be taken for the end of the data and the action declared fitting.
        if (PyErr_Occurred()) throw py::python_error();
        return py::bool_(true);
    }
    if (is_instance(space, space_kind("Dict"))) {
        // The space's keys lead: a key missing from the action or the mask raises, while extra
        // entries in either are ignored.
        for (py::handle key : py::borrow<py::iterable>(space)) {
            py::object a = action[key];
            py::object m = mask[key];
            py::object s = space[key];
            if (!kit::truthy(fits_mask(a, m, s))) return py::bool_(false);
        }
        return py::bool_(true);
    }
    raise(PyExc_NotImplementedError,
          "Space of type '" + format_text(py::type_of(space)) + "' is not supported");
}

py::object combine(py::handle m1, py::handle m2) {
    kit::RecursionGuard guard(" while walking a nested value");
    if (is_ndarray(m1)) {
        // The elementwise product acts as a logical AND on masks of 0 and 1: [1, 0, 1] times [1,
        // 1, 0] gives [1, 0, 0]. The dtype argument fixes the result to int8 whatever the inputs
        // are.
        PyObject* args[3] = {m1.ptr(), m2.ptr(), S->int8.ptr()};
        py::tuple names = py::make_tuple(py::str("dtype"));
        return steal(PyObject_Vectorcall(S->np_multiply.ptr(), args, 2, names.ptr()));
    }
    if (PyDict_Check(m1.ptr())) {
        py::object k1 = m1.attr("keys")(), k2 = m2.attr("keys")();
        // Key views compare like sets, so the same keys in another order are accepted. The result
        // follows the order of the first mask.
        int eq = PyObject_RichCompareBool(k1.ptr(), k2.ptr(), Py_EQ);
        if (eq < 0) throw py::python_error();
        if (!eq)
            raise(PyExc_ValueError, "Cannot combine masks with different keys: " +
                                        std::string(py::str(k1)) + " and " +
                                        std::string(py::str(k2)));
        py::dict out;
        for (py::handle key : k1) out[key] = combine(m1[key], m2[key]);
        return out;
    }
    if (PyList_Check(m1.ptr()) || PyTuple_Check(m1.ptr())) {
        Py_ssize_t n1 = py::len(m1), n2 = py::len(m2);
        // Checked up front, since the loop indexes both by the first one's length and would
        // otherwise ignore the tail of a longer second mask.
        if (n1 != n2)
            raise(PyExc_ValueError, "Cannot combine masks with different lengths: " +
                                        std::to_string(n1) + " and " + std::to_string(n2));
        py::tuple out(n1);
        for (Py_ssize_t i = 0; i < n1; ++i) {
            py::int_ idx(i);
            out[i] = combine(py::object(m1[idx]), py::object(m2[idx]));
        }
        return out;
    }
    // The leaves of a nested mask have to be arrays. A list of bare numbers ends here, because
    // each number is itself treated as a mask.
    raise(PyExc_ValueError, kUnsupportedMask + format_text(py::type_of(m1)));
}

// ---------------------------------------------------------------------------------------------
// Action unsquashing and flattening.

py::object map_leaf(py::object a, py::object s) {
    // Leaves of any other space kind pass through untouched, which lets unsquash hand over whole
    // structures without sorting them first.
    if (!is_instance(s, space_kind("Box"))) return a;
    py::object dtype = s.attr(S->s_dtype);
    py::object low = s.attr(S->s_low), high = s.attr(S->s_high);
    auto eq = [](py::handle x, py::handle y) {
        int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
        if (r < 0) throw py::python_error();
        return r == 1;
    };
    // Only these two float types are rescaled; another float dtype, such as float16, falls through
    // and is returned as it came.
    if (eq(dtype, S->float32) || eq(dtype, S->float64)) {
        // Computes low + (a + 1) * (high - low) / 2. With low 0 and high 10, an action of -0.5
        // gives 0.5 * 10 / 2 = 2.5.
        py::object shifted = steal(PyNumber_Add(a.ptr(), py::float_(1.0).ptr()));
        py::object span = steal(PyNumber_Subtract(high.ptr(), low.ptr()));
        py::object prod = steal(PyNumber_Multiply(shifted.ptr(), span.ptr()));
        py::object half = steal(PyNumber_TrueDivide(prod.ptr(), py::float_(2.0).ptr()));
        py::object value = steal(PyNumber_Add(low.ptr(), half.ptr()));
        // Holds the result inside the range when the policy overshoots: for the range 0 to 10, an
        // action of 1.2 gives 11 and is cut to 10.
        return S->np_clip(value, low, high);
    }
    // Integer actions count up from zero, so the shift alone restores them: with low -2, action 0
    // becomes -2 and action 3 becomes 1. No clipping is done on this path.
    if (kit::truthy(S->np_issubdtype(dtype, S->np_integer)))
        return steal(PyNumber_Add(low.ptr(), a.ptr()));
    return a;
}

py::object unsquash(py::object action, py::object space) {
    kit::RecursionGuard guard(" while walking a nested value");
    // Tuples are walked here, element with sub-space, and stop at the shorter of the two. Each
    // element comes back through unsquash, so nested tuples and discrete parts get the same
    // treatment.
    if (is_instance(space, space_kind("Tuple"))) {
        py::list out;
        py::object it_a = steal(PyObject_GetIter(action.ptr()));
        py::object it_s = steal(PyObject_GetIter(space.ptr()));
        while (true) {
            py::object a = py::steal<py::object>(PyIter_Next(it_a.ptr()));
            if (!a) break;
            py::object s = py::steal<py::object>(PyIter_Next(it_s.ptr()));
            if (!s) break;
            out.append(unsquash(a, s));
        }
        if (PyErr_Occurred()) throw py::python_error();
        return py::tuple(out);
    }
    if (is_instance(space, space_kind("MultiDiscrete")) ||
        is_instance(space, space_kind("Discrete")))
        return action;
    // Walks the action and the space side by side and calls map_leaf on each matching pair. The
    // two must be nested alike, or tree raises an error.
    return S->map_structure(S->map_fn, action, space);
}

// Stands in for an empty container, since np.concatenate refuses an empty list. Being float64, it
// also widens the joined result when its neighbours are float32.
py::object empty_float64() { return call_kw(S->np_zeros, py::int_(0), "dtype", S->float64); }

py::object concat_flat(const py::list& parts) {
    // With axis None each part is flattened before joining, so shapes need not agree: parts of
    // shape (2, 2) and (1,) give five elements.
    return S->np_concatenate(parts, py::arg("axis") = py::none());
}

py::object flatten_object(py::handle obj) {
    kit::RecursionGuard guard(" while walking a nested value");
    // The array is handed back as it is, with its shape and without a copy. Flattening happens
    // only when an enclosing container joins its parts.
    if (is_ndarray(obj)) return py::borrow<py::object>(obj);
    if (PyDict_Check(obj.ptr())) {
        if (py::len(obj) == 0) return empty_float64();
        py::list parts;
        // Parts follow the dict's insertion order. Two dicts with equal content but different key
        // order give different vectors, so producers must keep the order stable.
        for (py::handle key : py::object(obj.attr("keys")()))
            parts.append(flatten_object(obj[key]));
        return concat_flat(parts);
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        if (py::len(obj) == 0) return empty_float64();
        py::list parts;
        for (py::handle item : obj) parts.append(flatten_object(item));
        return concat_flat(parts);
    }
    if (obj.is_none()) raise(PyExc_ValueError, kNoneLeaf);
    // Text is refused before anything tries to turn it into a number, and the message names its
    // type.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
        raise(PyExc_ValueError, kUnsupportedObject + format_text(py::type_of(obj)));
    if (PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) || is_instance(obj, S->np_integer) ||
        is_instance(obj, S->np_floating) || is_instance(obj, S->np_bool)) {
        // The one-element list gives a lone number the shape (1,), so the result has one dimension
        // even without a container around it. A bool is accepted as an integer, so True becomes
        // 1.0.
        py::list one;
        one.append(obj);
        return call_kw(S->np_array, one, "dtype", S->float64);
    }
    raise(PyExc_ValueError, kUnsupportedObject + format_text(py::type_of(obj)));
}

// The space is used only to find the sub-space for each part and never affects the numbers. Unlike
// flatten_object, an array given alone comes back as a flattened copy.
py::object flatten_unknown(py::handle space, py::handle x) {
    kit::RecursionGuard guard(" while walking a nested value");
    if (is_ndarray(x)) return x.attr("flatten")();
    if (PyDict_Check(x.ptr())) {
        py::list parts;
        // Order follows the value and not the space, while each sub-space is found by key, so a
        // key unknown to the space raises. An empty dict makes np.concatenate raise, where
        // flatten_object would return an empty array.
        for (auto& [k, v] : items_of(x, false)) parts.append(flatten_unknown(space[k], v));
        return S->np_concatenate(parts);
    }
    if (PyTuple_Check(x.ptr())) {
        py::list parts;
        py::object it_x = steal(PyObject_GetIter(x.ptr()));
        // Elements are paired with the space's own `spaces` sequence, and pairing ends with the
        // shorter one.
        py::object it_s = steal(PyObject_GetIter(py::object(space.attr(S->s_spaces)).ptr()));
        while (true) {
            py::object item = py::steal<py::object>(PyIter_Next(it_x.ptr()));
            if (!item) break;
            py::object sub = py::steal<py::object>(PyIter_Next(it_s.ptr()));
            if (!sub) break;
            parts.append(flatten_unknown(sub, item));
        }
        if (PyErr_Occurred()) throw py::python_error();
        return S->np_concatenate(parts);
    }
    // A bare number or string, or any other kind of value, has no flat form here and gives None.
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Module.

void init_state() {
    // Fills everything in State except map_fn, which needs the module's name and is set during
    // module setup. A failed import here throws, and the module does not load.
    S = new State();
    py::module_ np = kit::import("numpy");
    S->np_array = np.attr("array");
    S->np_zeros = np.attr("zeros");
    S->np_concatenate = np.attr("concatenate");
    S->np_multiply = np.attr("multiply");
    S->np_clip = np.attr("clip");
    S->np_issubdtype = np.attr("issubdtype");
    S->ndarray = np.attr("ndarray");
    S->float32 = np.attr("float32");
    S->float64 = np.attr("float64");
    S->int8 = np.attr("int8");
    S->np_integer = np.attr("integer");
    S->np_floating = np.attr("floating");
    S->np_bool = np.attr("bool_");
    S->ordered_dict = kit::import("collections").attr("OrderedDict");
    S->deepcopy = kit::import("copy").attr("deepcopy");
    S->map_structure = kit::import("tree").attr("map_structure");
    S->primitive_types = py::make_tuple(kit::builtin("int"), kit::builtin("float"));
    S->s_dtype = py::str("dtype");
    S->s_astype = py::str("astype");
    S->s_items = py::str("items");
    S->s_spaces = py::str("spaces");
    S->s_sample = py::str("sample");
    S->s_name = py::str("name");
    S->s_shape = py::str("shape");
    S->s_low = py::str("low");
    S->s_high = py::str("high");
    S->neg_inf = py::float_(-INFINITY);
    S->pos_inf = py::float_(INFINITY);
}

// Annotations are stored as plain strings, so naming a class here does not need that class to be
// imported.
void annotate(py::object fn, std::initializer_list<std::pair<const char*, const char*>> items) {
    py::dict ann = fn.attr("__annotations__");
    for (const auto& [k, v] : items) ann[py::str(k)] = py::str(v);
}

}  // namespace

KIT_MODULE(domaintools, m) {
    m.doc() = kModuleDoc;
    py::module_ typing = kit::import("typing");
    m.attr("warnings") = kit::import("warnings");
    m.attr("OrderedDict") = kit::import("collections").attr("OrderedDict");
    // These names become attributes of the module, so Python code can reach them through it as
    // with a module that imports them.
    for (const char* name : {"Any", "Dict", "List", "Optional", "Tuple", "Union"})
        m.attr(name) = typing.attr(name);
    py::module_ tarvo_spaces = kit::import(kPackage);
    m.attr("tarvo_spaces") = tarvo_spaces;
    m.attr("gym") = kit::import("gymnasium");
    m.attr("np") = kit::import("numpy");
    m.attr("tree") = kit::import("tree");
    m.attr("probetools") = kit::import(kProbetools);
    m.attr("cautiontools") = kit::import("tarvo_core.utils.cautiontools");
    // Must come before the first use of S: the lines below read primitive_types and ndarray from
    // it, and make_np_array takes float32 from it as a default when it is registered.
    init_state();
    m.attr("primitive_types") = S->primitive_types;
    m.attr("TypeTarvoSpace") = typing.attr("Dict")[py::make_tuple(kit::builtin("str"),
                                                                  tarvo_spaces.attr("Space"))];
    m.attr("TypeTarvoSensorValues") =
        typing.attr("Dict")[py::make_tuple(kit::builtin("str"), S->ndarray)];

    // This filter acts on the whole process, not just on this module: importing it silences
    // DeprecationWarning for other code too, unless a later filter overrides it.
    kit::import("warnings").attr("filterwarnings")(
        "ignore", py::arg("category") = kit::builtin("DeprecationWarning"));
    kit::import("tarvo_core.utils.cautiontools").attr("apply")();

    py::object mod_name = m.attr("__name__");
    // map_leaf is wrapped as a Python function because tree.map_structure needs a Python callable.
    // It is built once here and reused by every unsquash call.
    S->map_fn = kit::function(mod_name, "map_", "unsquash_action.<locals>.map_",
                              [](py::object a, py::object s) { return map_leaf(a, s); },
                              py::arg("a"), py::arg("s"));

    kit::def(m, "_convert_sensor_to_numpy_array",
             [](py::object sensor) { return convert_sensor(sensor); },
             py::arg("sensor"));
    kit::def(m, "_convert_value_to_gym_space",
             [](py::object value) { return value_to_space(value); },
             py::arg("value"));
    annotate(kit::def(
                 m, "_get_perceptor_space",
                 [](py::object perceptors, py::object space) -> kit::Async {
                     // The check runs in a plain function before the coroutine is created, so a
                     // wrong argument type fails at the call and not later, when the result is
                     // awaited.
                     kit::arg_list(perceptors, "perceptors");
                     return perceptor_space(perceptors, space);
                 },
                 py::arg("perceptors"), py::arg("sensor_space_spec")),
             {{"perceptors", "List['Perceptor']"},
              {"sensor_space_spec", "tarvo_spaces.Space"},
              {"return", "tarvo_spaces.Dict"}});
    annotate(kit::def(
                 m, "get_tarvo_space_info",
                 [](py::object spec, py::object sensors, py::object perceptors,
                    py::object skill_processors) -> kit::Async {
                     kit::arg_list(sensors, "sensors");
                     kit::arg_list(perceptors, "perceptors");
                     kit::arg_list(skill_processors, "skill_processors");
                     return space_info(spec, sensors, perceptors, skill_processors);
                 },
                 py::arg("sensor_space_spec"), py::arg("sensors"), py::arg("perceptors"),
                 py::arg("skill_processors"), kit::doc(kSpaceInfoDoc)),
             {{"sensor_space_spec", "tarvo_spaces.Space"},
              {"sensors", "List['Sensor']"},
              {"perceptors", "List['Perceptor']"},
              {"skill_processors", "List"},
              {"return", "TypeTarvoSpace"}});
    kit::def(
        m, "map_sim_sensors_to_tarvo_sensors",
        [](py::object sim_sensors, py::object agent_sensors, py::object spec) {
            kit::arg_list(agent_sensors, "agent_sensors");
            return map_sim_sensors(sim_sensors, agent_sensors, spec);
        },
        py::arg("sim_sensors"), py::arg("agent_sensors"),
        py::arg("sim_sensors_spec") = py::none(),
        kit::doc("Map a simulator observation to the agent's sensor values.\n\n"
                 "Unmapped sensors take their values from the observation space's\n"
                 "``get_sample_as_tarvo_sensors`` (or, without a space, from the\n"
                 "observation's entries of their names); mapped sensors take what their\n"
                 "``sense`` gives for the observation. Every value is then made a float32\n"
                 "array of at least one dimension (text stays text).\n\n"
                 "Args:\n"
                 "    sim_sensors: The raw observation.\n"
                 "    agent_sensors: The agent's ``Sensor`` list (exactly a list).\n"
                 "    sim_sensors_spec: The simulator's observation space, or None.\n\n"
                 "Returns:\n"
                 "    A dict from sensor name to value.\n\n"
                 "Raises:\n"
                 "    TypeError: If ``agent_sensors`` is not a list."));
    kit::def(
        m, "convert_sim_sensors_to_tarvo_sensors",
        [](py::object sim_sensors, py::object spec, py::object agent_sensors,
           py::object perceptors,
           py::object skill_processors, py::object already) -> kit::Async {
            // Only these two arguments must be lists. skill_processors is left unchecked, since it
            // is read through an iterator and a generator will do.
            kit::arg_list(agent_sensors, "agent_sensors");
            kit::arg_list(perceptors, "perceptors");
            // The truth value is taken at the call, so an object whose __bool__ raises fails here
            // and not inside the coroutine.
            bool already_tarvo = kit::truthy(already);
            return convert_sim_sensors(sim_sensors, spec, agent_sensors, perceptors,
                                       skill_processors, already_tarvo);
        },
        py::arg("sim_sensors"), py::arg("sim_sensors_spec"), py::arg("agent_sensors"),
        py::arg("perceptors"), py::arg("skill_processors"),
        py::arg("already_tarvo_format") = false,
        kit::doc("The full sensor dictionary of an observation: sensors, perceptors and skill "
                 "outputs.\n\n"
                 "The observation is mapped as ``map_sim_sensors_to_tarvo_sensors`` does\n"
                 "(or deep-copied when it is already in sensor form); each perceptor's\n"
                 "output, awaited in turn, is added to it, then each skill processor's\n"
                 "output under its skill's name. Values end up as numpy arrays of at least\n"
                 "one dimension.\n\n"
                 "Args:\n"
                 "    sim_sensors: The raw observation, or a sensor dictionary with\n"
                 "        ``already_tarvo_format``.\n"
                 "    sim_sensors_spec: The simulator's observation space, or None.\n"
                 "    agent_sensors: The agent's ``Sensor`` list (exactly a list).\n"
                 "    perceptors: Perceptor objects (exactly a list).\n"
                 "    skill_processors: An iterable of skill processors.\n"
                 "    already_tarvo_format: True when ``sim_sensors`` is already a sensor\n"
                 "        dictionary.\n\n"
                 "Returns:\n"
                 "    A coroutine whose value is the sensor dictionary.\n\n"
                 "Raises:\n"
                 "    TypeError: At the call, if ``agent_sensors`` or ``perceptors`` is not\n"
                 "        a list.\n"
                 "    Exception: When awaited, if a perceptor's key is already in the\n"
                 "        dictionary."));
    kit::def(m, "give_np_arrays_dimensions", [](py::object d) { return give_dims(d); },
             py::arg("tarvo_sensors"),
             kit::doc("Give every 0-dimensional array of a sensor dictionary one dimension, in "
                      "place.\n\n"
                      "Nested dictionaries are entered; other values are left as they are.\n\n"
                      "Args:\n"
                      "    tarvo_sensors: A sensor dict.\n\n"
                      "Returns:\n"
                      "    The same dict.\n\n"
                      "Raises:\n"
                      "    TypeError: If it (or a nested one) is not exactly a dict, after\n"
                      "        the changes."));
    annotate(kit::def(
                 m, "filter_space",
                 [](py::object space, py::object keys) {
                     kit::arg_list(keys, "keys");
                     return filter_space(space, keys);
                 },
                 py::arg("space"), py::arg("keys"),
                 kit::doc("The entries of a ``Dict`` space whose keys are listed, in the "
                          "space's order.\n\n"
                          "Args:\n"
                          "    space: A ``Dict`` space.\n"
                          "    keys: The keys to keep (exactly a list); missing ones are\n"
                          "        ignored.\n\n"
                          "Returns:\n"
                          "    A new ``Dict`` of the same subspace objects.\n\n"
                          "Raises:\n"
                          "    TypeError: If ``keys`` is not a list.")),
             {{"space", "tarvo_spaces.Dict"},
              {"keys", "List[str]"},
              {"return", "tarvo_spaces.Space"}});
    annotate(kit::def(
                 m, "filter_sample",
                 [](py::object sample, py::object keys) {
                     kit::arg_dict(sample, "sample");
                     kit::arg_list(keys, "keys");
                     return filter_sample(sample, keys);
                 },
                 py::arg("sample"), py::arg("keys"),
                 kit::doc("The entries of a sample whose keys are listed, in the sample's "
                          "order.\n\n"
                          "Args:\n"
                          "    sample: A sample dict (exactly a dict).\n"
                          "    keys: The keys to keep (exactly a list); missing ones are\n"
                          "        ignored.\n\n"
                          "Returns:\n"
                          "    A new dict of the same value objects.\n\n"
                          "Raises:\n"
                          "    TypeError: If ``sample`` is not a dict or ``keys`` is not a\n"
                          "        list.")),
             {{"sample", "Dict"}, {"keys", "List[str]"}, {"return", "Dict"}});
    kit::def(m, "_flatten_unknown",
             [](py::object space, py::object x) { return flatten_unknown(space, x); },
             py::arg("space"), py::arg("x"));
    annotate(kit::def(
                 m, "compute_selector_action_mask",
                 [](py::object previous_action, py::object skill) {
                     return selector_mask(previous_action, skill);
                 },
                 py::arg("previous_action"), py::arg("skill"),
                 kit::doc("The mask of the children a selector skill may choose next.\n\n"
                          "A selector that is not of fixed order may choose any child. A\n"
                          "fixed-order selector may keep the child that acted last or move\n"
                          "to the next one; after the last child it may go back to the\n"
                          "first only when it repeats; before any child has acted only the\n"
                          "first may act.\n\n"
                          "Args:\n"
                          "    previous_action: The index of the child chosen at the\n"
                          "        previous step, or None.\n"
                          "    skill: The ``SkillSelector``.\n\n"
                          "Returns:\n"
                          "    An int8 numpy array with one entry per child (a list of ones\n"
                          "    for a selector of variable order).")),
             {{"skill", "SkillSelector"}});
    // Ties the class names used in string annotations to a module and class given as text, so the
    // agent classes need no import statement in this function.
    kit::annotation_names(m.attr("__name__"),
                          {{"SkillSelector", "tarvo_core.agent.skill.abilitypicker:SkillSelector"},
                           {"Sensor", "tarvo_core.agent.sensors.sensor:Sensor"},
                           {"Perceptor", "tarvo_core.agent.perceptor.perceptor:Perceptor"}});
    kit::def(m, "unsquash_action",
             [](py::object action, py::object space) { return unsquash(action, space); },
             py::arg("action"), py::arg("action_space_struct"),
             kit::doc("Bring a policy's squashed action back to the action space's ranges.\n\n"
                      "Each float ``Box`` leaf in [-1, 1] is mapped linearly onto [low,\n"
                      "high] and clipped; an integer ``Box`` leaf is shifted by ``low``;\n"
                      "``Discrete`` and ``MultiDiscrete`` actions and other leaves are\n"
                      "returned as they are.\n\n"
                      "Args:\n"
                      "    action: The action, shaped like the space.\n"
                      "    action_space_struct: The action space.\n\n"
                      "Returns:\n"
                      "    The unsquashed action (a tuple for a ``Tuple`` space)."));
    kit::def(m, "action_fits_mask",
             [](py::object action, py::object mask, py::object space) {
                 return fits_mask(action, mask, space);
             },
             py::arg("action"), py::arg("action_mask"), py::arg("action_space"),
             kit::doc("Whether an action is allowed by an action mask.\n\n"
                      "``Box`` and ``MultiBinary`` actions always fit; a ``Discrete``\n"
                      "action fits when its mask entry is 1; composite and\n"
                      "``MultiDiscrete`` actions fit when every part fits.\n\n"
                      "Args:\n"
                      "    action: The action.\n"
                      "    action_mask: The mask, in the space's mask form.\n"
                      "    action_space: The action space (one of the package's space\n"
                      "        kinds).\n\n"
                      "Returns:\n"
                      "    A truth value.\n\n"
                      "Raises:\n"
                      "    NotImplementedError: For any other kind of space."));
    kit::def(m, "make_np_array", [](py::object x, py::object dtype) { return make_np(x, dtype); },
             py::arg("x"), py::arg("dtype") = S->float32,
             kit::doc("Cast a value, recursively, to numpy arrays of one dtype.\n\n"
                      "Arrays are cast, lists and scalars converted; dicts and tuples are\n"
                      "rebuilt with their entries converted; text stays text.\n\n"
                      "Args:\n"
                      "    x: The value.\n"
                      "    dtype: The numpy dtype (float32 by default).\n\n"
                      "Returns:\n"
                      "    An array, or a dict or tuple of converted values, or the text\n"
                      "    unchanged."));
    kit::def(m, "combine_masks", [](py::object m1, py::object m2) { return combine(m1, m2); },
             py::arg("mask1"), py::arg("mask2"),
             kit::doc("Combine two action masks entry by entry: an action is allowed when both "
                      "allow it.\n\n"
                      "Args:\n"
                      "    mask1: A mask: an array, a dict of masks or a list or tuple of\n"
                      "        masks; its form decides.\n"
                      "    mask2: A mask of the same form.\n\n"
                      "Returns:\n"
                      "    An int8 array, a new dict or a tuple, following the form of\n"
                      "    ``mask1``.\n\n"
                      "Raises:\n"
                      "    ValueError: If dict masks have different keys or sequences\n"
                      "        different lengths."));
    kit::def(m, "flatten_object_numpy", [](py::object obj) { return flatten_object(obj); },
             py::arg("object"),
             kit::doc("Flatten a nested value (dicts, lists, tuples of numbers and arrays) into "
                      "one array.\n\n"
                      "Arrays are taken as they are, numbers as float64; the parts are\n"
                      "joined in order.\n\n"
                      "Args:\n"
                      "    object: The value.\n\n"
                      "Returns:\n"
                      "    A one-dimensional numpy array (an array leaf given alone is\n"
                      "    returned itself).\n\n"
                      "Raises:\n"
                      "    ValueError: For None, text, bytes or any other unsupported leaf."));
}
