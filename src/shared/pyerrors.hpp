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

namespace pyerrors {

/// The caught exception object, with its traceback attached as __traceback__.
inline py::object caught(py::error_already_set& e) {
    py::object v = e.value();
    py::object tb = e.trace();
    if (tb && !tb.is_none()) PyException_SetTraceback(v.ptr(), tb.ptr());
    return v;
}

/// Raises the exception object `exc` with `cause` (the caught error) as its __context__.
[[noreturn]] inline void raise_object_in_context(py::error_already_set& cause, py::handle exc) {
    py::object ctx = caught(cause);
    if (!ctx.is(exc)) PyException_SetContext(exc.ptr(), ctx.release().ptr());  // steals
    PyErr_Restore(py::type::of(exc).inc_ref().ptr(), py::reinterpret_borrow<py::object>(exc)
                                                         .release().ptr(),
                  nullptr);
    throw py::error_already_set();
}

/// "".join(traceback.format_exception(exc)): the text traceback.format_exc() gives while the
/// exception is handled.
inline py::str format_trace(py::handle exc) {
    py::list lines = py::module_::import("traceback").attr("format_exception")(exc);
    return py::str("").attr("join")(lines);
}

}  // namespace pyerrors
