// Small helpers for raising Python errors from C++.
#pragma once
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace pyerrors {
namespace py = pybind11;

/// Raises `type(message)` with the caught error `cause` as its __context__, as a Python
/// `raise` inside an `except` block does.
[[noreturn]] inline void raise_in_context(py::error_already_set& cause, PyObject* type,
                                          const std::string& message) {
    cause.restore();
    PyObject *ct, *cv, *ctb;
    PyErr_Fetch(&ct, &cv, &ctb);
    PyErr_NormalizeException(&ct, &cv, &ctb);
    if (ctb) PyException_SetTraceback(cv, ctb);
    Py_XDECREF(ct);
    Py_XDECREF(ctb);
    PyErr_SetString(type, message.c_str());
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyException_SetContext(v, cv);  // steals cv
    PyErr_Restore(t, v, tb);
    throw py::error_already_set();
}

}  // namespace pyerrors
