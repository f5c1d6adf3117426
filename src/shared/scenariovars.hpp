// Scenario variables as seen from native code: their classes and the sampling that both the
// variable module and the scenario module run (the scenario samples its variables without a
// Python-level method call per variable when they are the module's own classes).
#pragma once
#include <kit/kit.hpp>

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace scenariovars {
namespace py = kit::py;
using namespace kit::literals;

inline constexpr const char* kModule = "tarvo_core.agent.scenario.setupknob";

/// The variable module's classes, numpy's ndarray and numpy.random; fixed for the process
/// (leaked, as static Python objects must be: nothing may free them after finalisation).
struct Types {
    py::object variable, box, discrete, ndarray, random;
    py::object array, choice;  // numpy.array and numpy.random's own choice

    static Types*& slot() {
        static Types* t = nullptr;
        return t;
    }
    /// Called by the variable module's body once its classes exist.
    static void install(py::object variable, py::object box, py::object discrete) {
        py::module_ np = kit::import("numpy");
        py::object random = kit::import("numpy.random");
        py::object choice = random.attr("choice");
        slot() = new Types{std::move(variable), std::move(box), std::move(discrete),
                           np.attr("ndarray"), std::move(random), np.attr("array"),
                           std::move(choice)};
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

/// TarvoBox.sample: numpy's uniform draw in [low, high) as a plain float.
inline py::object sample_box(py::object self) {
    py::object r = numpy_random("uniform"_n, self.attr("low"_n), self.attr("high"_n));
    if (PyFloat_CheckExact(r.ptr())) return r;
    PyObject* f = PyNumber_Float(r.ptr());
    if (!f) throw py::python_error();
    return py::steal<py::object>(f);
}

/// The array numpy's choice makes from a space's `choices` list, made once per space and used
/// while the list holds the very items it was made from, each an exact float, int or str (so
/// the array, values and dtype, is the one choice would make again). Kept beside the spaces,
/// not in them: a space's attributes stay `n` and `choices`. An entry knows its space through a
/// weak reference, so a space freed and another made at its address never share one; entries of
/// freed spaces are dropped when the table has doubled since its last sweep.
class ChoiceArrays {
  public:
    /// The array for `choices` (borrowed), or null when the list is not one to keep an array
    /// for (not an exact list, empty, or holding other items).
    PyObject* get(PyObject* space, PyObject* choices) {
        if (!PyList_CheckExact(choices) || PyList_GET_SIZE(choices) == 0) return nullptr;
        auto at = entries_.find(space);
        if (at != entries_.end()) {
            Entry& e = at->second;
            if (PyWeakref_GET_OBJECT(e.ref.ptr()) == space && same_items(e.items, choices))
                return e.array.ptr();
            entries_.erase(at);
        }
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(choices); i < n; ++i)
            if (!kept_kind(PyList_GET_ITEM(choices, i))) return nullptr;
        PyObject* ref = PyWeakref_NewRef(space, nullptr);
        if (!ref) {
            PyErr_Clear();  // a space that takes no weak reference draws from its list
            return nullptr;
        }
        Entry e{py::steal(ref), py::steal(PyList_AsTuple(choices)), py::object()};
        if (!e.items) throw py::python_error();
        e.array = Types::get().array(py::handle(choices));
        if (entries_.size() >= sweep_at_) sweep();
        return entries_.insert_or_assign(space, std::move(e)).first->second.array.ptr();
    }

  private:
    struct Entry {
        py::object ref, items, array;
    };
    static bool kept_kind(PyObject* o) {
        return PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o);
    }
    static bool same_items(const py::object& items, PyObject* list) {
        Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        if (PyList_GET_SIZE(list) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GET_ITEM(items.ptr(), i) != PyList_GET_ITEM(list, i)) return false;
        return true;
    }
    void sweep() {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = PyWeakref_GET_OBJECT(it->second.ref.ptr()) == Py_None ? entries_.erase(it)
                                                                       : std::next(it);
        sweep_at_ = std::max<std::size_t>(64, 2 * entries_.size());
    }
    std::unordered_map<PyObject*, Entry> entries_;
    std::size_t sweep_at_ = 64;
};

/// The table of the process (leaked with the Python objects it holds, as Types).
inline ChoiceArrays& choice_arrays() {
    static ChoiceArrays* t = new ChoiceArrays;
    return *t;
}

/// TarvoDiscrete.sample: one choice with equal weights, the numpy scalar numpy's choice gives.
/// numpy's own choice is handed the array it would make from the list (the same draw from the
/// same generator); a replacement bound in numpy.random gets the list itself.
inline py::object sample_discrete(py::object self) {
    py::object choices = self.attr("choices"_n);
    const Types& t = Types::get();
    py::object choice = t.random.attr("choice"_n);
    PyObject* arg = choices.ptr();
    if (choice.is(t.choice))
        if (PyObject* array = choice_arrays().get(self.ptr(), arg)) arg = array;
    PyObject* r = PyObject_Vectorcall(choice.ptr(), &arg, 1, nullptr);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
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
