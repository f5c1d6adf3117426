// Scenario variables as seen from native code: their classes and the sampling that both the
// variable module and the scenario module run (the scenario samples its variables without a
// Python-level method call per variable when they are the module's own classes).
#pragma once
#include <kit/kit.hpp>

namespace scenariovars {
namespace py = kit::py;
using namespace kit::literals;

inline constexpr const char* kModule = "tarvo_core.agent.scenario.setupknob";

/// The variable module's classes, numpy's ndarray and numpy.random; fixed for the process
/// (leaked, as static Python objects must be: nothing may free them after finalisation).
struct Types {
    py::object variable, box, discrete, ndarray, random;

    static Types*& slot() {
        static Types* t = nullptr;
        return t;
    }
    /// Called by the variable module's body once its classes exist.
    static void install(py::object variable, py::object box, py::object discrete) {
        py::module_ np = kit::import("numpy");
        slot() = new Types{std::move(variable), std::move(box), std::move(discrete),
                           np.attr("ndarray"), kit::import("numpy.random")};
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

/// TarvoDiscrete.sample: one choice with equal weights, the numpy scalar numpy's choice gives.
inline py::object sample_discrete(py::object self) {
    return numpy_random("choice"_n, self.attr("choices"_n));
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
