// Routes the exceptions of decorated methods to a handler method of their object.
#include <kit/kit.hpp>

#include "pyattr.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "tarvo_core.decorators.faulttrap";

/// Calls handler(exc, name) with `exc` as the exception being handled, as inside an `except`
/// block: sys.exc_info() shows it, and an error the handler raises has it as __context__.
void call_handler(py::handle handler, py::handle exc, py::handle name) {
    PyObject* saved = PyErr_GetHandledException();
    PyErr_SetHandledException(exc.ptr());
    try {
        handler(exc, name);
    } catch (...) {
        PyErr_SetHandledException(saved);
        Py_XDECREF(saved);
        throw;
    }
    PyErr_SetHandledException(saved);
    Py_XDECREF(saved);
}

py::object faulttrap(py::object method) {
    return kit::function(
        py::str(kModule), "decorator", "faulttrap.<locals>.decorator",
        [method](py::object func) {
            return kit::function(
                py::str(kModule), "wrapped", "faulttrap.<locals>.decorator.<locals>.wrapped",
                [method, func](py::object self, py::args args, py::kwargs kwargs) -> py::object {
                    try {
                        return func(self, *args, **kwargs);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        if (!shared::has_attr(self, method)) throw;
                        py::object handler = py::getattr(self, method);
                        call_handler(handler, e.value(), func.attr("__name__"));
                        return py::none();
                    }
                },
                py::arg("self"));
        },
        py::arg("func"));
}

}  // namespace

PYBIND11_MODULE(faulttrap, m) {
    m.doc() = "A decorator that hands the exceptions of a method to a handler of its object.";
    kit::def(m, "faulttrap", &faulttrap, py::arg("method") = py::str("handle_exception"));
}
