// Small helpers for raising Python errors from C++.
#pragma once
#include <Python.h>
#include <kit/private_api.hpp>
#include <kit/plumbing.hpp>
#include <kit/py.hpp>

#include <string>

namespace pyerrors {
namespace py = kit::py;

using kit::str_text;
/// str() of a caught error's exception object.
inline std::string err_text(const py::python_error& e) { return py::str(e.value()); }
/// An ordinary exception: its class derives from Exception (a cancellation does not).
inline bool is_exception(const py::python_error& e) { return e.matches(PyExc_Exception); }

/// Raises `type(msg)` as a Python error, so the caller's own handler sees it.
[[noreturn]] inline void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::python_error();
}

/// A new plain dict with the entries of `d` (py::dict(d) would share a dict argument).
inline py::dict copy_dict(py::handle d) {
    PyObject* c = PyDict_New();
    if (!c || PyDict_Update(c, d.ptr()) < 0) {
        Py_XDECREF(c);
        throw py::python_error();
    }
    return py::steal<py::dict>(c);
}

/// type(v).__name__.
inline py::str type_name(py::handle v) {
    PyObject* n = PyType_GetName(Py_TYPE(v.ptr()));
    if (!n) throw py::python_error();
    return py::steal<py::str>(n);
}

/// The pending error taken as an exception object, its traceback attached as __traceback__
/// (the error indicator is left clear).
inline PyObject* fetch_exception() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return v;
}

/// Raises `type(message)` with the caught error `cause` as its __context__, as a Python
/// `raise` inside an `except` block does.
[[noreturn]] inline void raise_in_context(py::python_error& cause, PyObject* type,
                                          const std::string& message) {
    cause.restore();
    PyObject* cv = fetch_exception();
    PyErr_SetString(type, message.c_str());
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyException_SetContext(v, cv);  // steals cv
    PyErr_Restore(t, v, tb);
    throw py::python_error();
}

}  // namespace pyerrors

namespace pyerrors {

/// The caught exception object, with its traceback attached as __traceback__.
inline py::object caught(py::python_error& e) {
    py::object v = py::borrow(e.value());
    py::object tb = e.traceback();
    if (tb && !tb.is_none()) PyException_SetTraceback(v.ptr(), tb.ptr());
    return v;
}

/// Raises the exception object `exc` with `cause` (the caught error) as its __context__.
[[noreturn]] inline void raise_object_in_context(py::python_error& cause, py::handle exc) {
    py::object ctx = caught(cause);
    if (!ctx.is(exc)) PyException_SetContext(exc.ptr(), ctx.release().ptr());  // steals
    PyErr_Restore(py::type_of(exc).inc_ref().ptr(), py::borrow<py::object>(exc)
                                                         .release().ptr(),
                  nullptr);
    throw py::python_error();
}

/// "".join(traceback.format_exception(exc)): the text traceback.format_exc() gives while the
/// exception is handled.
inline py::str format_trace(py::handle exc) {
    py::list lines = py::module_::import_("traceback").attr("format_exception")(exc);
    return py::str("").attr("join")(lines);
}

/// str(exc) as a traceback shows it: "<exception str() failed>" when str() fails with an
/// Exception (a __str__ that raises or returns no text); any other error travels on.
inline py::str exception_text(py::handle exc) {
    PyObject* s = PyObject_Str(exc.ptr());
    if (s) return py::steal<py::str>(s);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::python_error();
    PyErr_Clear();
    return py::str("<exception str() failed>");
}

}  // namespace pyerrors
