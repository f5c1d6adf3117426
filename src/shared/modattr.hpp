// Reading a module's attribute at call time without the generic attribute machinery.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

namespace modattr {
namespace py = kit::py;

/// module.<name> for a module object, read from its namespace dictionary (what attribute access
/// on a module finds first); a name not there goes through ordinary attribute access, so a
/// module-level __getattr__ and the usual AttributeError behave as for `module.name`.
inline py::object get(py::handle module, py::handle name) {
    if (PyModule_CheckExact(module.ptr())) {
        PyObject* ns = PyModule_GetDict(module.ptr());  // borrowed; never fails for a module
        PyObject* v = PyDict_GetItemWithError(ns, name.ptr());
        if (v) return py::borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::python_error();
    }
    return module.attr(name);
}

}  // namespace modattr
