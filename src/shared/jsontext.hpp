// JSON text in the standard encoder's default form, and the epoch clock as the interpreter reads it.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/kit.hpp>
#include <kit/once.hpp>

#include <chrono>

namespace jsontext {
namespace py = kit::py;
using namespace kit::literals;

/// An imported module, kept for the life of the process.
template <kit::Lit Name>
inline py::handle cached_import() {
    return kit::module<Name>();
}

/// json.dumps(obj) with default settings. One-shot encodes go straight to the library's C
/// encoder (the path json.dumps itself takes), skipping its per-call Python set-up; without the
/// C encoder, json.dumps is called.
inline py::object dumps(py::handle obj) {
    py::handle enc = cached_import<"json.encoder">();
    py::object make = kit::getattr_or(enc, "c_make_encoder", py::none());
    if (make.is_none()) return cached_import<"json">().attr("dumps"_n)(obj);
    static PyObject* const key_sep = PyUnicode_InternFromString(": ");
    static PyObject* const item_sep = PyUnicode_InternFromString(", ");
    py::object deflt = cached_import<"json">().attr("_default_encoder"_n).attr("default"_n);
    py::object encoder = make(py::dict(), deflt, enc.attr("encode_basestring_ascii"_n), py::none(),
                              py::handle(key_sep), py::handle(item_sep), py::bool_(false),
                              py::bool_(false), py::bool_(true));
    py::object chunks = encoder(obj, py::int_(0));
    static PyObject* const empty = PyUnicode_InternFromString("");
    PyObject* text = PyUnicode_Join(empty, chunks.ptr());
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
