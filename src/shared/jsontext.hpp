// JSON text in the standard encoder's default form, and the epoch clock as the interpreter reads it.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/kit.hpp>
#include <kit/once.hpp>

#include <chrono>
#include <string>

#include "jsonwrite.hpp"

namespace jsontext {
namespace py = kit::py;
using namespace kit::literals;

/// An imported module, kept for the life of the process.
template <kit::Lit Name>
inline py::handle cached_import() {
    return kit::module<Name>();
}

/// json.dumps(obj) with default settings, written natively (the same text; a value JSON cannot
/// hold goes to the standard encoder's default, which refuses it as json.dumps does).
inline py::object dumps(py::handle obj) {
    py::object deflt = cached_import<"json">().attr("_default_encoder"_n).attr("default"_n);
    std::string s = jsonwrite::Writer(deflt).dump(obj);
    PyObject* text = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
    if (!text) throw py::python_error();
    return py::steal<py::object>(text);
}

/// json.loads(text).
inline py::object loads(py::handle text) { return cached_import<"json">().attr("loads"_n)(text); }

/// time.time(): the wall clock in seconds since the epoch.
inline double epoch_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return static_cast<double>(ns) / 1e9;
}

/// str(float(v)): the shortest text that reads back as the same double.
inline py::str float_text(double v) { return py::str(py::float_(v)); }

}  // namespace jsontext
