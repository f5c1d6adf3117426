// The port a server is given to listen on. A port is an int from 0 to 65535 (0: one the system
// picks): anything operator.index takes (an int subclass such as an IntEnum member, numpy's
// integers), but a bool, which would listen on port 1 for True. A float is refused rather than
// truncated (8080.5 is no port), and so is text ("8080"): the caller meant something else.
#pragma once
#include <kit/kit.hpp>

#include <string>

namespace portnumber {
namespace py = kit::py;

/// The end of the refusal of an int out of range.
inline constexpr const char* kNotAPort = "not a port number from 0 to 65535";

/// The most characters of a refused value's repr that a refusal quotes.
inline constexpr Py_ssize_t kShownChars = 60;

/// "Cannot listen on port <shown>: " with `shown` the repr of `port`, cut to kShownChars
/// characters (a long text given as a port is not copied whole into the error); a value whose
/// repr fails (an int of more digits than the interpreter writes, say) is named by its type.
inline std::string refusal_head(py::handle port) {
    PyObject* r = PyObject_Repr(port.ptr());
    if (!r) {
        PyErr_Clear();
        return std::string("Cannot listen on port <") + Py_TYPE(port.ptr())->tp_name +
               " object>: ";
    }
    py::object text = py::steal(r);
    if (PyUnicode_GET_LENGTH(r) > kShownChars) {
        PyObject* cut = PyUnicode_Substring(r, 0, kShownChars);
        if (!cut) throw py::python_error();
        text = py::steal(PyUnicode_Concat(cut, py::str("...").ptr()));
        Py_DECREF(cut);
        if (!text.ptr()) throw py::python_error();
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::python_error();
    return "Cannot listen on port " + std::string(s, static_cast<std::size_t>(n)) + ": ";
}

/// `port` as an int (exactly int) when a server can listen on it.
///
/// Raises TypeError "Cannot listen on port <repr>: a port number is an int, not <type>" for a
/// bool or a value operator.index does not take, and ValueError "Cannot listen on port <n>: not
/// a port number from 0 to 65535" for any other int.
inline py::object listen_port(py::handle port) {
    PyObject* p = port.ptr();
    if (PyBool_Check(p) || !PyIndex_Check(p)) {
        std::string text = refusal_head(port) + "a port number is an int, not " +
                           Py_TYPE(p)->tp_name;
        PyErr_SetString(PyExc_TypeError, text.c_str());
        throw py::python_error();
    }
    py::object n = py::steal(PyNumber_Index(p));
    if (!n.ptr()) throw py::python_error();
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(n.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::python_error();
    if (overflow || value < 0 || value > 65535) {
        std::string text = refusal_head(n) + kNotAPort;
        PyErr_SetString(PyExc_ValueError, text.c_str());
        throw py::python_error();
    }
    return n;
}

}  // namespace portnumber
