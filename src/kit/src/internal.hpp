// Private to the kit: the shared C types and their registry.
#pragma once
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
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
    int min_pos = 0;                    // fewest positional arguments that need no keywords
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

/// A kit coroutine object; its C++ frame lives in the same allocation, right after this header
/// (Note [frame lifetime]).
struct CoroObject {
    PyObject_VAR_HEAD
    void* frame;      // std::coroutine_handle<Promise> address; null once finished or closed
    PyObject* inner;  // iterator of the awaitable the frame waits on
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    PyObject* args[6];  // the call's arguments (owned; the frame may borrow them)
    PyObject* more;     // tuple of all arguments when there are more than fit in `args`
    PyObject* ready;    // what a body run at its call returned or raised (an exception)
    int nargs;
    int state;  // a CoroState
    int running;
};
/// Note [run at the call]: `await f(...)` of a kit coroutine function runs the body inside the
/// call, as nothing can happen between the call and the first send. A body that finishes there
/// leaves only its outcome (kReturned / kRaised), taken by that send; one that awaits stops at
/// its first await with the awaitable not yet started (kParked), which that send starts.
enum CoroState : int {
    kBuilding = -1,  // frame being built
    kCreated = 0,
    kSuspended = 1,  // started; waits on `inner`
    kFinished = 2,
    kReturned = 3,
    kRaised = 4,
    kParked = 5,
};
inline constexpr Py_ssize_t kInlineArgs = 6;
/// Offset of the frame in its coroutine object.
inline constexpr std::size_t kFrameOffset =
    (sizeof(CoroObject) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

/// Py_EnterRecursiveCall / Py_LeaveRecursiveCall, inline on the common path.
inline PyThreadState* enter_recursive(const char* where) {
    PyThreadState* ts = _PyThreadState_UncheckedGet();
    if (ts->recursion_remaining-- > 0) return ts;
    ++ts->recursion_remaining;
    return Py_EnterRecursiveCall(where) == 0 ? ts : nullptr;
}
inline void leave_recursive(PyThreadState* ts) { ++ts->recursion_remaining; }

/// Gives the coroutine object made by a kit function call the call's arguments.
void attach_args(CoroObject* c, PyObject* const* args, Py_ssize_t n);

/// Runs the body of a coroutine object fresh from a call that awaits it at once (Note [run at
/// the call]), then gives the object the call's arguments if the body still needs them.
void run_at_call(CoroObject* c, PyObject* const* args, Py_ssize_t n);

/// Finished coroutine objects kept for reuse, by frame size rounded up to kGrain bytes (a body's
/// frame size is fixed, so each hot body reuses the objects of its own earlier calls, however
/// many bodies a process has). Untracked, unreferenced memory of the coroutine type; touched
/// with the GIL held only.
struct CoroFreeList {
    static constexpr int kGrain = 16, kClasses = 128, kDepth = 8;
    int count[kClasses];
    PyObject* items[kClasses][kDepth];
};

/// Process-wide types, created once by tarvo_core._kit and shared through a capsule.
/// Note [shared kit types]: every extension module links its own copy of the kit; the type
/// objects (and so the slot functions that run) are those of the first copy, tarvo_core._kit.
/// All copies are built from the same source, so object layouts agree.
struct Types {
    PyTypeObject* function;
    PyTypeObject* coroutine;
    CoroFreeList free_coros;
};
Types& types();
void install(pybind11::module_& m);  // called by tarvo_core._kit only

PyTypeObject* create_function_type(PyObject* module);
PyTypeObject* create_coroutine_type(PyObject* module);


}  // namespace kit::detail
