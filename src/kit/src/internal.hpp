// Private to the kit: the shared C types and their registry.
#pragma once
#include <Python.h>

#include <cstddef>
#include <vector>

#include "kit/coro.hpp"
#include "kit/function.hpp"

namespace kit::detail {

/// Parameter table of a kit-parsed function. Named parameters are numbered in order; slots are
/// the C++ parameters, which also hold *args (a tuple) and **kwargs (a dict) where present.
struct FastSpec {
    FastCall* call = nullptr;           // owned
    std::vector<PyObject*> names;       // interned, owned
    std::vector<PyObject*> defaults;    // owned or null
    int n = 0;                          // named parameter count
    int kw_from = 0;                    // first keyword-only parameter
    int posonly = 0;                    // positional-only count
    int min_pos = 0;                    // fewest positional arguments that need no keywords
    bool deferred = false;              // kit::now: the body runs at the coroutine's first send
    int args_slot = -1;                 // slot of *args, or -1
    int kwargs_slot = -1;               // slot of **kwargs, or -1
    int nslots = 0;
    bool plain = true;                  // no *args, no **kwargs: slot i is parameter i
    int slot(int i) const { return args_slot >= 0 && i >= args_slot ? i + 1 : i; }
    ~FastSpec();
};

struct FunctionObject {
    PyObject_HEAD
    PyObject* impl;      // the binding library's function doing argument parsing and the work, or null
    FastSpec* fast;      // set instead of impl for the fast path
    PyObject* name;      // __name__
    PyObject* qualname;  // __qualname__
    PyObject* dict;      // __dict__: __module__, __doc__, __code__, defaults, markers
    PyObject* weakrefs;
    vectorcallfunc vectorcall;
    int is_coroutine;
    int fast_deferred;  // kit::now: its calls make their coroutine objects complete
    PyObject* defaults;    // __defaults__: a tuple or None
    PyObject* kwdefaults;  // __kwdefaults__: a dict or None (handed out as copies)
    const char* def_file;  // where the function is defined (static storage), or null
    unsigned def_line;
    PyObject* tb_codes;    // {line: code object} of its traceback entries, made on first use
};

/// Adds a traceback entry for kit function `fn` at `file`:`line` to the pending error (the error
/// path only: the code objects are made there, once per place).
void traceback_here(PyObject* fn, const char* file, unsigned line) noexcept;

/// A kit coroutine object; its C++ frame lives in the same allocation, right after this header
/// (Note [frame lifetime]).
struct CoroObject {
    PyObject_VAR_HEAD
    void* frame;      // std::coroutine_handle<Promise> address; null once finished or closed
    PyObject* inner;  // iterator of the awaitable the frame waits on
    PyObject* owner;  // the kit function whose call made it (its names), or null
    PyObject* weakrefs;
    PyObject* args[6];  // the call's arguments (owned; the frame may borrow them)
    PyObject* more;     // tuple of all arguments when there are more than fit in `args`
    int nargs;
    int state;  // a CoroState
    int running;
    int finalized;  // its finalizer ran (the collector's mark, kept for life: never reused)
};
enum CoroState : int {
    kBuilding = -1,  // frame being built
    kCreated = 0,
    kSuspended = 1,  // started; waits on `inner`
    kFinished = 2,
    kDeferred = 3,  // a kit::now body (the owner's), run by the first send
};
inline constexpr Py_ssize_t kInlineArgs = 6;
/// Offset of the frame in its coroutine object.
inline constexpr std::size_t kFrameOffset =
    (sizeof(CoroObject) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

/// One level of the interpreter's recursion count (Py_EnterRecursiveCall); false with
/// RecursionError set at the limit.
inline bool enter_recursive(const char* where) { return Py_EnterRecursiveCall(where) == 0; }
inline void leave_recursive() { Py_LeaveRecursiveCall(); }

/// Gives the coroutine object made by a kit function call the call's arguments.
void attach_args(CoroObject* c, PyObject* const* args, Py_ssize_t n);

/// The coroutine object of a call of kit::now function `fn` (args: its n slots), owned by it, or
/// null with the error set.
PyObject* make_deferred(PyObject* fn, PyObject* const* args, Py_ssize_t n);
/// Runs the body of kit::now function `fn` with `args`; a new reference or null with the error.
PyObject* call_deferred(PyObject* fn, PyObject* const* args);

/// Finished coroutine objects kept for reuse, by frame size rounded up to kGrain bytes (a body's
/// frame size is fixed, so each hot body reuses the objects of its own earlier calls, however
/// many bodies a process has). Untracked, unreferenced memory of the coroutine type; touched
/// with the GIL held only.
struct CoroFreeList {
    static constexpr int kGrain = 16, kClasses = 128, kDepth = 8;
    int count[kClasses];
    PyObject* items[kClasses][kDepth];
};

/// Process-wide types, created when tarvo_core._kit (the kit's own library, which every module
/// links) is imported.
struct Types {
    PyTypeObject* function;
    PyTypeObject* coroutine;
    CoroFreeList free_coros;
};
Types& types();
void install(py::handle m);  // called by tarvo_core._kit only

PyTypeObject* create_function_type(PyObject* module);
PyTypeObject* create_coroutine_type(PyObject* module);


}  // namespace kit::detail
