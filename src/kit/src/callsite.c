// Reads the calling Python frame's next instruction; needs the interpreter's own frame layout,
// which is CPython 3.11's (elsewhere no call counts as awaited at once).
#define Py_BUILD_CORE 1
#include <Python.h>

#include "callsite.h"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#include <internal/pycore_frame.h>
#pragma GCC visibility push(hidden)
#define NEED_OPCODE_TABLES
#include <internal/pycore_opcode.h>
#pragma GCC visibility pop

int kit_awaited_at_call(PyThreadState* ts, PyObject* const* args, Py_ssize_t n) {
    _PyInterpreterFrame* f = ts->cframe->current_frame;
    if (!f || !args) return 0;
    // The arguments lie on that frame's value stack only when its own call instruction passed
    // them: a C function in between (functools.partial, a native caller) builds its own array.
    PyObject** base = _PyFrame_Stackbase(f);
    if (args < base || args + n > base + f->f_code->co_stacksize) return 0;
    _Py_CODEUNIT* at = f->prev_instr;
    int op = _PyOpcode_Deopt[_Py_OPCODE(*at)];
    if (op == PRECALL) {  // a specialized PRECALL may make the call itself
        at += 1 + _PyOpcode_Caches[PRECALL];
        op = _PyOpcode_Deopt[_Py_OPCODE(*at)];
    }
    if (op != CALL) return 0;
    at += 1 + _PyOpcode_Caches[CALL];
    return _PyOpcode_Deopt[_Py_OPCODE(*at)] == GET_AWAITABLE;
}
#else
int kit_awaited_at_call(PyThreadState* ts, PyObject* const* args, Py_ssize_t n) {
    (void)ts;
    (void)args;
    (void)n;
    return 0;
}
#endif
