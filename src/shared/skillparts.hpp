// Small pieces shared by the skill and its description records: text forms, fixed-text errors,
// keyword spreading, text prefixes and list snapshots.
#pragma once
#include <kit/kit.hpp>

#include <string>

namespace skillparts {
namespace py = kit::py;

/// str(v) as UTF-8.
inline std::string text_of(py::handle v) {
    PyObject* s = PyObject_Str(v.ptr());
    if (!s) throw py::python_error();
    return py::cast<std::string>(py::steal<py::str>(s));
}

/// Raises a plain Exception with `text`.
[[noreturn]] inline void raise_exception(const std::string& text) {
    PyErr_SetString(PyExc_Exception, text.c_str());
    throw py::python_error();
}

/// cls(**kwargs) for a dict of keyword arguments.
inline py::object spread(py::handle cls, py::handle kwargs) {
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// Whether a text begins with `prefix`; any other value answers through its own `startswith`.
inline bool starts_with(py::handle v, const char* prefix) {
    if (PyUnicode_Check(v.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(v.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::python_error();
        return r == 1;
    }
    return kit::truthy(v.attr("startswith")(prefix));
}

/// A new list of the items, to walk while calling back into Python.
inline py::list snapshot(py::handle items) {
    PyObject* l = PySequence_List(items.ptr());
    if (!l) throw py::python_error();
    return py::steal<py::list>(l);
}

/// The JSON document in the file at `path`; the file is closed also when parsing fails.
inline py::object load_json_file(py::handle path) {
    py::object file = kit::builtin("open")(path, "r");
    py::object data;
    try {
        data = kit::lazy("json", "load")(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return data;
}

}  // namespace skillparts
