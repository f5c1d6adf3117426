/*
 * Checks the type of values passed between Python and C++ and words the errors. The arg_ functions
 * test an argument and let None through only with none_ok; the result_ ones let None through
 * always. A misfit raises a TypeError whose text is built here, while an error raised by an int
 * conversion itself passes on unchanged.
 */
#include "kit/checks.hpp"

#include <cstdio>
#include <string>

namespace kit {

// A null `s` gives an empty string, and the limit counts bytes, not characters.
static std::string cut(const char* s, std::size_t n = 200) {
    std::string r(s ? s : "");
    if (r.size() > n) r.resize(n);
    return r;
}

std::string arg_type_message(const char* name, PyTypeObject* expected, py::handle value) {
    PyTypeObject* got = Py_TYPE(value.ptr());
    std::string msg = "Argument '" + cut(name) + "' has incorrect type (expected " +
                      cut(expected->tp_name) + ", got " + cut(got->tp_name) + ")";
    // Since callers demand the exact type, a subclass instance fails too: True checked against int
    // gets the note, "x" does not.
    if (value.ptr() != Py_None && PyType_IsSubtype(got, expected)) {
        msg += ". ";
        msg += kSubclassNote;
    }
    return msg;
}

std::string result_type_message(PyTypeObject* expected, py::handle value) {
    return "Expected " + std::string(expected->tp_name) + ", got " +
           cut(Py_TYPE(value.ptr())->tp_name);
}

void arg_exact(py::handle value, const char* name, PyTypeObject* type, bool none_ok) {
    PyObject* v = value.ptr();
    if (Py_IS_TYPE(v, type)) return;
    if (none_ok && v == Py_None) return;
    throw py::type_error(arg_type_message(name, type, value));
}

py::object arg_int(py::handle value, const char* name, bool none_ok) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v)) return py::borrow<py::object>(value);
    if (none_ok && v == Py_None) return py::none();
    // Testing nb_int first keeps strings out, which PyNumber_Long would parse: 2.9 gives 2 and
    // True gives 1, but "12" is a TypeError.
    if (v != Py_None && Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_int) {
        PyObject* r = PyNumber_Long(v);
        if (!r) throw py::python_error();
        return py::steal<py::object>(r);
    }
    throw py::type_error(arg_type_message(name, &PyLong_Type, value));
}

py::object result_exact(py::object value, PyTypeObject* type) {
    if (value.is_none() || Py_IS_TYPE(value.ptr(), type)) return value;
    throw py::type_error(result_type_message(type, value));
}

py::object result_int(py::object value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return value;
    PyObject* v = value.ptr();
    if (Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_int) {
        PyObject* r = PyNumber_Long(v);
        if (!r) throw py::python_error();
        return py::steal<py::object>(r);
    }
    throw py::type_error(result_type_message(&PyLong_Type, value));
}

}  // namespace kit
