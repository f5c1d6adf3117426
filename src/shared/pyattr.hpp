// Attribute access with the interpreter's own rules (hasattr / getattr with a default), for
// modules that test and read attributes named at run time.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace shared {
namespace py = pybind11;

/// Raises the interpreter's TypeError for an attribute name that is not a str.
inline void check_attr_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("attribute name must be string, not '") +
                             Py_TYPE(name.ptr())->tp_name + "'");
}

/// hasattr(obj, name): only AttributeError means "no"; other errors propagate.
inline bool has_attr(py::handle obj, py::handle name) {
    check_attr_name(name);
    PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

/// getattr(obj, name, fallback).
inline py::object get_attr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    throw py::error_already_set();
}

/// bool(obj), raising what __bool__ raises.
inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace shared
