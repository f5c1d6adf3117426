// Element-type texts from outside (space and array messages, space descriptions): numpy parses
// only a plain type name, and the parsed type is checked before any array is made. Numpy's text
// parser accepts sub-array shapes, field lists and comma lists, whose parsing alone can take
// seconds and hundreds of megabytes, and a sub-array or string type multiplies every element
// into an allocation of its own size.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/kit.hpp>

#include <string>
#include <string_view>

namespace dtypetext {
namespace py = kit::py;
using namespace kit::literals;

/// Which element types a reader takes.
enum class Accept {
    kBoxScalar,  // what a Box holds: bool, signed and unsigned integers, floats
    kFixedSize,  // any plain fixed-size element: those, complex numbers, fixed-length strings
};

/// Longest text accepted ("longdouble", "<U1000000", "datetime64[ns]" all fit).
inline constexpr Py_ssize_t kMaxText = 32;

[[noreturn]] inline void refuse(std::string_view text, const char* what, const char* why) {
    std::string shown(text.substr(0, kMaxText));
    if (text.size() > static_cast<size_t>(kMaxText)) shown += "...";
    std::string msg = std::string("Unsupported dtype for ") + what + ": '" + shown + "' (" + why +
                      ")";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw py::python_error();
}

/// The numpy dtype that `text` names, for a reader of `what` (the subject of the error text);
/// ValueError for a text that is not a plain type name or names a type `accept` refuses, numpy's
/// own error for a plain name it does not know. A text is str or bytes (numpy reads both); a
/// type object, a dtype or None given in place of a name is read by numpy as it is. Anything
/// else (a number, a list or dict form, any other object) is refused before numpy sees it: its
/// list and dict forms hold texts numpy parses without these checks, and its error texts quote
/// the object's repr.
inline py::object parse(py::handle text, Accept accept, const char* what) {
    std::string shown;
    const char* s = nullptr;
    Py_ssize_t n = 0;
    if (PyUnicode_Check(text.ptr())) {
        s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!s) throw py::python_error();
    } else if (PyBytes_Check(text.ptr())) {
        s = PyBytes_AS_STRING(text.ptr());
        n = PyBytes_GET_SIZE(text.ptr());
    }
    if (s) {
        std::string_view t(s, static_cast<size_t>(n));
        if (n == 0 || n > kMaxText) refuse(t, what, "not a type name");
        // Letters, digits, a byte-order mark, '?' (bool) and a datetime unit in brackets.
        for (char c : t) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '<' || c == '>' || c == '=' || c == '|' ||
                      c == '?' || (accept == Accept::kFixedSize && (c == '[' || c == ']'));
            if (!ok) refuse(t, what, "not a plain type name");
        }
        shown = t;
    } else if (text.is_none() || PyType_Check(text.ptr()) ||
               py::isinstance(text, kit::import("numpy").attr("dtype"_n))) {
        // A type object or dtype given in place of its name: no text to parse.
        shown = py::cast<std::string>(py::repr(text));
    } else {
        PyErr_Format(PyExc_ValueError,
                     "Unsupported dtype for %s: an object of type '%.200s' (not a type name)",
                     what, Py_TYPE(text.ptr())->tp_name);
        throw py::python_error();
    }
    std::string_view t = shown;
    py::object dt = kit::import("numpy").attr("dtype"_n)(text);
    if (!dt.attr("subdtype"_n).is_none()) refuse(t, what, "sub-array types are not accepted");
    if (!dt.attr("fields"_n).is_none()) refuse(t, what, "structured types are not accepted");
    std::string kind = py::cast<std::string>(dt.attr("kind"_n));
    bool scalar = kind == "b" || kind == "i" || kind == "u" || kind == "f";
    bool fixed = scalar || kind == "c" || kind == "S" || kind == "U" || kind == "M" || kind == "m";
    if (accept == Accept::kBoxScalar && !scalar)
        refuse(t, what, "an integer, floating or bool type is required");
    if (!fixed) refuse(t, what, "a numeric, bool or fixed-length string type is required");
    return dt;
}

}  // namespace dtypetext
