// Interpreter-internal state the kit reads; compiled as C, as the interpreter's own headers are.
#pragma once
#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Nonzero when the Python frame running on `ts` made this call with `args` (n of them,
/// keywords included) from its own call instruction, and awaits the result at once
/// (`await f(...)`): nothing runs between such a call and the first send of what it returned.
int kit_awaited_at_call(PyThreadState* ts, PyObject* const* args, Py_ssize_t n);

#ifdef __cplusplus
}
#endif
