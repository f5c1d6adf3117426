// Scenario variables as seen from native code: their classes and the sampling that both the
// variable module and the scenario module run (the scenario samples its variables without a
// Python-level method call per variable when they are the module's own classes).
#pragma once
#include <kit/kit.hpp>
#include <kit/private_api.hpp>

namespace scenariovars {
namespace py = kit::py;
using namespace kit::literals;

inline constexpr const char* kModule = "tarvo_core.agent.scenario.setupknob";

/// The variable module's classes, numpy's ndarray, numpy.random and its own `choice`; fixed for
/// the process (leaked, as static Python objects must be: nothing may free them after
/// finalisation).
struct Types {
    py::object variable, box, discrete, ndarray, random, choice;

    static Types*& slot() {
        static Types* t = nullptr;
        return t;
    }
    /// Called by the variable module's body once its classes exist.
    static void install(py::object variable, py::object box, py::object discrete) {
        py::module_ np = kit::import("numpy");
        py::object random = kit::import("numpy.random");
        py::object choice = random.attr("choice"_n);
        slot() = new Types{std::move(variable), std::move(box), std::move(discrete),
                           np.attr("ndarray"), std::move(random), std::move(choice)};
    }
    static const Types& get() {
        if (!slot()) {
            py::module_ m = kit::import(kModule);
            install(m.attr("ScenarioVariable"), m.attr("TarvoBox"), m.attr("TarvoDiscrete"));
        }
        return *slot();
    }
};

/// numpy.random.<name>(args...), looked up at each call.
template <class... A>
py::object numpy_random(py::handle name, A... args) {
    PyObject* argv[] = {Types::get().random.ptr(), py::handle(args).ptr()...};
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, sizeof...(A) + 1, nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// f(arg), through vectorcall.
inline py::object call_one(py::handle f, py::handle arg) {
    PyObject* r = PyObject_CallOneArg(f.ptr(), arg.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// TarvoBox.sample: numpy's uniform draw in [low, high) as a plain float.
inline py::object sample_box(py::object self) {
    py::object r = numpy_random("uniform"_n, self.attr("low"_n), self.attr("high"_n));
    if (PyFloat_CheckExact(r.ptr())) return r;
    PyObject* f = PyNumber_Float(r.ptr());
    if (!f) throw py::python_error();
    return py::steal<py::object>(f);
}

// Note [choice array]: numpy's choice turns a list into an array at every draw (np.array of the
// list), then draws an index and returns that element of the array. While the space is an exact
// TarvoDiscrete, its `choices` an exact list of exact floats, ints and texts (objects that
// cannot change) and numpy.random.choice still numpy's own, the array is kept on the space (in
// `_choice_array`, with the elements it was made from) and a draw hands numpy that array: the
// array the list would have given, so the same draw, value and type. It is made again whenever
// an element is not the very object it was made from (the list changed in place or was
// replaced); anything else (a subclass, another sequence, other elements, an empty list, a
// replaced choice) goes to numpy.random.choice with `choices` as it is.

/// True when the exact list `choices` holds exactly the objects of `made_from` (a tuple).
inline bool same_items(PyObject* choices, PyObject* made_from) {
    Py_ssize_t n = PyList_GET_SIZE(choices);
    if (!PyTuple_CheckExact(made_from) || PyTuple_GET_SIZE(made_from) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(choices, i) != PyTuple_GET_ITEM(made_from, i)) return false;
    return true;
}

/// True when every element of the exact list `choices` is an exact float, int or str.
inline bool plain_items(PyObject* choices) {
    Py_ssize_t n = PyList_GET_SIZE(choices);
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(choices, i);
        if (!PyFloat_CheckExact(v) && !PyLong_CheckExact(v) && !PyUnicode_CheckExact(v))
            return false;
    }
    return true;
}

/// TarvoDiscrete.sample: one choice with equal weights, the numpy scalar numpy's choice gives.
inline py::object sample_discrete(py::object self) {
    py::object choices = self.attr("choices"_n);
    const Types& t = Types::get();
    if (!PyList_CheckExact(choices.ptr()) ||
        reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) != t.discrete.ptr())
        return numpy_random("choice"_n, choices);
    py::object choice = t.random.attr("choice"_n);
    if (!choice.is(t.choice)) return call_one(choice, choices);
    // Note [choice array]: (elements the array was made from, the array).
    PyObject* kept = nullptr;
    if (kit::lookup_attr(self.ptr(), "_choice_array"_n.ptr(), &kept) < 0)
        throw py::python_error();
    py::object cache = py::steal<py::object>(kept);
    if (cache && PyTuple_CheckExact(cache.ptr()) && PyTuple_GET_SIZE(cache.ptr()) == 2 &&
        same_items(choices.ptr(), PyTuple_GET_ITEM(cache.ptr(), 0)))
        return call_one(choice, py::handle(PyTuple_GET_ITEM(cache.ptr(), 1)));
    if (!plain_items(choices.ptr())) return call_one(choice, choices);
    PyObject* made_from = PyList_AsTuple(choices.ptr());
    if (!made_from) throw py::python_error();
    py::object items = py::steal<py::object>(made_from);
    py::object array = kit::module_attr(kit::import("numpy"), "array"_n)(choices);
    self.attr("_choice_array"_n) = py::make_tuple(items, array);
    return call_one(choice, array);
}

/// ScenarioVariable.sample: the constant, or a draw from the space.
inline py::object sample_variable(py::object self) {
    py::object space = self.attr("space"_n);
    if (space.is_none()) return self.attr("value"_n);
    const Types& t = Types::get();
    PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(space.ptr()));
    if (tp == t.box.ptr()) return sample_box(space);
    if (tp == t.discrete.ptr()) return sample_discrete(space);
    return space.attr("sample"_n)();
}

/// One variable's sample; the module's own variable class is sampled without a method call.
inline py::object sample_any(py::handle variable) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(variable.ptr())) == Types::get().variable.ptr())
        return sample_variable(py::borrow<py::object>(variable));
    return variable.attr("sample"_n)();
}

}  // namespace scenariovars
