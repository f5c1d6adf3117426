/*
 * Object conversions that follow the CPython convention (a new reference, or null with the error
 * set), beside helpers for C++ callers that throw instead.
 */
#include "kit/py.hpp"

namespace kit::pyobj::detail {

PyObject* to_bool(PyObject* o) {
    int r = PyObject_IsTrue(o);
    if (r < 0) return nullptr;
    return Py_NewRef(r ? Py_True : Py_False);
}

PyObject* to_dict(PyObject* o) { return PyObject_CallOneArg((PyObject*)&PyDict_Type, o); }

PyObject* not_bytes(PyObject* o) {
    PyErr_Format(PyExc_TypeError, "Object of type '%.200s' is not an instance of 'bytes'",
                 Py_TYPE(o)->tp_name);
    return nullptr;
}

}  // namespace kit::pyobj::detail

namespace kit::py {

// Stricter than Python's truth test: None is false and the int 2 is true through nb_bool, but a
// str or list, which has only a length, raises TypeError.
bool to_cpp_bool(handle o) {
    PyObject* p = o.ptr();
    if (p == Py_True) return true;
    if (p == Py_False || p == Py_None) return false;
    PyNumberMethods* nb = Py_TYPE(p)->tp_as_number;
    if (nb && nb->nb_bool) {
        int r = nb->nb_bool(p);
        if (r < 0) nanobind::detail::raise_python_error();
        return r == 1;
    }
    PyErr_Format(PyExc_TypeError, "expected a bool, got %.200s", Py_TYPE(p)->tp_name);
    nanobind::detail::raise_python_error();
}

void raise_from(python_error& e, PyObject* type, const char* message) {
    // Passed as an argument, so a percent sign in `message` stays plain text.
    nanobind::raise_from(e, type, "%s", message);
}

}  // namespace kit::py
