// The interpreter's private (underscored) calls that the package uses, all of them here.
//
// Note [private calls]: Python 3.11 is the one version the package is built and tested for
// (pinned in pyproject.toml and CMakeLists.txt); none of these has a public form there, and the
// public routes cost something on paths run once per message or call. Moving to another Python
// version starts here.
//   lookup_attr: 3.13 offers it as PyObject_GetOptionalAttr; the public route (PyObject_GetAttr,
//     then matching AttributeError) builds and discards an exception on every miss.
//   method_lookup: finds a method on the type without binding it; PyObject_GetAttr allocates a
//     bound method on every hit.
//   presized_dict: a dict whose table is sized for its entries up front; PyDict_New's table holds
//     five, so a larger reply (a simulator step's eight fields) pays a resize while it is filled.
#pragma once
#include <Python.h>
#include "kit/py.hpp"

namespace kit {

/// getattr(obj, name) with a missing attribute as an answer: 1 and a new reference in `*out`
/// when found, 0 and null when AttributeError was raised (it is cleared), -1 on other errors.
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** out) {
    return _PyObject_LookupAttr(obj, name, out);
}

/// obj.<name> as a call would find it: 1 when `*found` is the type's method itself, to be called
/// with `obj` first; 0 when `*found` is the attribute's value (already bound, or the instance's
/// own); `*found` is null, with the error set, when the look-up failed.
inline int method_lookup(PyObject* obj, PyObject* name, PyObject** found) {
    return _PyObject_GetMethod(obj, name, found);
}

/// A new empty dict with room for `n` entries, so that filling it never resizes it.
inline py::dict presized_dict(Py_ssize_t n) {
    PyObject* d = _PyDict_NewPresized(n);
    if (!d) throw py::python_error();
    return py::steal<py::dict>(d);
}

}  // namespace kit
