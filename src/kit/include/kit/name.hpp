// Interned attribute and keyword names, one per literal for the life of the process.
//
//   obj.attr(kit::name<"spaces">())            // or: obj.attr("spaces"_n)
//   PyObject_GetAttr(o, kit::name<"shape">().ptr())
//
// A fresh str per call costs an allocation and a hash and misses the type attribute cache, which
// serves interned names only; these are created once, on first use (with the GIL held), and never
// freed.
#pragma once
#include <Python.h>
#include "kit/py.hpp"

#include <algorithm>
#include <cstddef>
#include <new>

namespace kit {

/// A string literal usable as a template argument.
template <std::size_t N>
struct Lit {
    char value[N]{};
    constexpr Lit(const char (&s)[N]) { std::copy_n(s, N, value); }
};

/// The interned str for literal S (borrowed; lives for the process).
template <Lit S>
inline py::handle name() {
    static PyObject* const s = [] {
        PyObject* o = PyUnicode_InternFromString(S.value);
        if (!o) throw py::python_error();
        return o;
    }();
    return s;
}

/// The keyword-name tuple of a vectorcall for literals Names (borrowed; lives for the process):
/// kit::kwnames<"run_id", "sim_id">().
template <Lit... Names>
inline py::handle kwnames() {
    static PyObject* const t = [] {
        PyObject* tup = PyTuple_New(sizeof...(Names));
        if (!tup) throw py::python_error();
        Py_ssize_t i = 0;
        ((PyTuple_SET_ITEM(tup, i++, Py_NewRef(name<Names>().ptr()))), ...);
        return tup;
    }();
    return t;
}

inline namespace literals {
/// "spaces"_n is kit::name<"spaces">().
template <Lit S>
inline py::handle operator""_n() {
    return name<S>();
}
}  // namespace literals

}  // namespace kit
