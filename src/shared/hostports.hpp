// Host ports that a container publishes. A port drawn free was free only when it was drawn:
// another program may bind it, or the engine may publish it for another container, before the
// engine publishes it for ours. The engine then refuses to start the container; a caller that
// drew the port draws another and starts again, a caller given the port refuses it.
#pragma once
#include <kit/kit.hpp>

#include <string>

namespace hostports {
namespace py = kit::py;
using namespace kit::literals;

/// Starts of one container on drawn host ports that were taken before the engine published them.
inline constexpr int kDrawnPortTries = 5;

/// Whether `e`, raised by the engine's start of a container, is its refusal to publish a host
/// port that is taken: bound by another program ("address already in use") or published for
/// another container ("port is already allocated").
inline bool taken(const py::python_error& e) {
    if (!e.matches(kit::import("docker.errors").attr("APIError"_n))) return false;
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

}  // namespace hostports
