// Private to the kit: the shared C types and their registry.
#pragma once
#include <Python.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "kit/coro.hpp"
#include "kit/function.hpp"

namespace kit::detail {

/// Parameter table of a fast-path function.
struct FastSpec {
    FastCall* call = nullptr;           // owned
    std::vector<PyObject*> names;       // interned, owned
    std::vector<PyObject*> defaults;    // owned or null
    int n = 0;                          // parameter count
    int kw_from = 0;                    // first keyword-only parameter
    int posonly = 0;                    // positional-only count
    ~FastSpec();
};

struct FunctionObject {
    PyObject_HEAD
    PyObject* impl;      // the pybind11 function doing argument parsing and the work, or null
    FastSpec* fast;      // set instead of impl for the fast path
    PyObject* name;      // __name__
    PyObject* qualname;  // __qualname__
    PyObject* dict;      // __dict__: __module__, __doc__, __code__, defaults, markers
    PyObject* weakrefs;
    vectorcallfunc vectorcall;
    int is_coroutine;
};

struct CoroObject {
    PyObject_HEAD
    void* frame;      // std::coroutine_handle<Promise> address; null once finished or closed
    PyObject* inner;  // iterator of the awaitable the frame waits on
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    int state;  // 0 created, 1 started, 2 finished
    int running;
};

/// Process-wide types, created once by tarvo_core._kit and shared through a capsule.
/// Note [shared kit types]: every extension module links its own copy of the kit; the type
/// objects (and so the slot functions that run) are those of the first copy, tarvo_core._kit.
/// All copies are built from the same source, so object layouts agree.
struct Types {
    PyTypeObject* function;
    PyTypeObject* coroutine;
};
Types& types();
void install(pybind11::module_& m);  // called by tarvo_core._kit only

PyTypeObject* create_function_type(PyObject* module);
PyTypeObject* create_coroutine_type(PyObject* module);

PyObject* new_coroutine(std::coroutine_handle<Promise> h);  // new reference

}  // namespace kit::detail
