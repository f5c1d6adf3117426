// The one-line error reports of the Docker and historian commands.
#pragma once
#include <kit/py.hpp>

#include <string>

namespace faultline {
namespace py = kit::py;

/// True for errors derived from Exception (not exit requests or interrupts).
inline bool ordinary(py::python_error& e) { return e.matches(PyExc_Exception); }

/// "Error (<class 'T'>): text" for a caught error.
inline std::string error_text(py::python_error& e) {
    return "Error (" + std::string(py::str(e.type())) + "): " + std::string(py::str(e.value()));
}

/// The same in red markup: "[red]Error (<class 'T'>): text[/red]".
inline std::string red_error(py::python_error& e) {
    return "[red]" + error_text(e) + "[/red]";
}

/// Raises Exception(message), the class Python code raises with a bare `raise Exception(...)`.
[[noreturn]] inline void raise_exception(const std::string& message) {
    PyErr_SetString(PyExc_Exception, message.c_str());
    throw py::python_error();
}

}  // namespace faultline
