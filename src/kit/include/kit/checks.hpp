// Exact argument and result type checks with the messages compiled modules give.
//
//   kit::arg_exact(v, "name", &PyDict_Type);            // exactly dict
//   kit::arg_exact(v, "name", &PyUnicode_Type, true);   // exactly str, or None
//   py::int_ n = kit::arg_int(v, "amount");             // int, other numbers truncated
//   kit::result_exact(v, &PyUnicode_Type);              // "Expected str, got float"
//
// Type names are the interpreter's tp_name of the type (a user class prints as its __name__).
#pragma once
#include "kit/py.hpp"

namespace kit {

/// Sentence appended (after ". ") when the value's type is a subclass of the expected built-in.
inline constexpr const char* kSubclassNote =
    "Note that this module is deliberately stricter than PEP-484 and rejects subclasses of "
    "builtin types.";

/// Raises TypeError "Argument '<name>' has incorrect type (expected <t>, got <T>)" unless
/// type(value) is exactly `type` (or value is None and none_ok).
KIT_API void arg_exact(py::handle value, const char* name, PyTypeObject* type, bool none_ok = false);

inline void arg_str(py::handle v, const char* name, bool none_ok = false) {
    arg_exact(v, name, &PyUnicode_Type, none_ok);
}
inline void arg_dict(py::handle v, const char* name, bool none_ok = false) {
    arg_exact(v, name, &PyDict_Type, none_ok);
}
inline void arg_list(py::handle v, const char* name, bool none_ok = false) {
    arg_exact(v, name, &PyList_Type, none_ok);
}
inline void arg_bytes(py::handle v, const char* name, bool none_ok = false) {
    arg_exact(v, name, &PyBytes_Type, none_ok);
}

/// An int argument: ints pass unchanged, other numbers go through int(); anything else raises
/// the argument TypeError. None passes (as None) only when none_ok.
KIT_API py::object arg_int(py::handle value, const char* name, bool none_ok = false);

/// Raises TypeError "Expected <t>, got <T>" unless value is None or exactly of `type`.
/// Returns the value for chaining.
KIT_API py::object result_exact(py::object value, PyTypeObject* type);

/// As result_exact for int results: another number is converted with int() first.
KIT_API py::object result_int(py::object value);

/// The message texts, for modules that raise them from elsewhere.
KIT_API std::string arg_type_message(const char* name, PyTypeObject* expected, py::handle value);
KIT_API std::string result_type_message(PyTypeObject* expected, py::handle value);

}  // namespace kit
