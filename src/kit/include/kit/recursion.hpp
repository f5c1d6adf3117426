// Depth guard of recursive native walks: Python's own recursion limit, so a deep or
// self-containing input raises RecursionError instead of overflowing the C stack.
#pragma once
#include <Python.h>
#include "kit/py.hpp"

namespace kit {

/// Holds one level of the interpreter's recursion count for its lifetime; `where` completes the
/// message ("maximum recursion depth exceeded" + where).
class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where = "") {
        if (Py_EnterRecursiveCall(where)) throw py::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace kit
