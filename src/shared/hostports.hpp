// Host ports that a container publishes. A port drawn free was free only when it was drawn:
// another program may bind it, or the engine may publish it for another container, before the
// engine publishes it for ours. The engine then refuses to start the container; a caller that
// drew the port draws another and starts again, a caller given the port refuses it. On the host
// network the engine publishes nothing and the container's server binds the port itself: the
// target refuses the port when another program answers there.
#pragma once
#include <kit/kit.hpp>

#include <cerrno>
#include <string>

#include "pyerrors.hpp"

namespace hostports {
namespace py = kit::py;
using namespace kit::literals;

/// Starts of one container on drawn host ports that were taken before the engine published them.
inline constexpr int kDrawnPortTries = 5;

/// Whether the OSError `e` is a target's own refusal of a port that another program holds.
inline bool refusal(const py::python_error& e) {
    PyObject* no = PyObject_GetAttrString(e.value().ptr(), "errno");
    if (!no) {
        PyErr_Clear();
        return false;
    }
    bool in_use = PyLong_Check(no) && PyLong_AsLong(no) == EADDRINUSE;
    if (PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(no);
    return in_use;
}

/// Whether `e`, raised by the engine's start of a container, is its refusal to publish a host
/// port that is taken: bound by another program ("address already in use") or published for
/// another container ("port is already allocated"); or a target's refusal of such a port.
inline bool taken(const py::python_error& e) {
    if (!e.matches(kit::import("docker.errors").attr("APIError"_n)))
        return e.matches(PyExc_OSError) && refusal(e);
    PyObject* text = PyObject_Str(e.value().ptr());
    if (!text) {  // an error without text says nothing about ports
        PyErr_Clear();
        return false;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) PyErr_Clear();
    std::string t = s ? std::string(s, static_cast<std::size_t>(n)) : std::string();
    Py_DECREF(text);
    return t.find("address already in use") != std::string::npos ||
           t.find("port is already allocated") != std::string::npos;
}

/// The refusal of a host port that the caller gave and another program or container holds.
inline std::string taken_text(py::handle port) {
    return "Host port " + std::string(py::str(port)) + " is already in use";
}

/// Raises OSError(EADDRINUSE, taken_text(port)): the refusal of a host port that another program
/// holds where a container's server was to listen, with `cause` (if any) as its __context__.
[[noreturn]] inline void refuse(py::handle port, py::python_error* cause = nullptr) {
    py::object error = py::handle(PyExc_OSError)(EADDRINUSE, taken_text(port));
    if (cause) {
        cause->restore();
        PyException_SetContext(error.ptr(), pyerrors::fetch_exception());  // steals it
    }
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw py::python_error();
}

}  // namespace hostports
