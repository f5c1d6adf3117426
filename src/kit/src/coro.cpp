

#include "internal.hpp"

#include <structmember.h>

#include <source_location>
#include <stdexcept>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif
#include "kit/coro.hpp"

namespace kit {
namespace detail {

using Handle = std::coroutine_handle<Promise>;

void Promise::unhandled_exception() {
#ifdef __GLIBCXX__
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // Note [forced unwind]
    } catch (...) {
    }
#endif
    error = std::current_exception();
}

// initial-exec: one load, where the default model of a shared library calls __tls_get_addr on
// every resume.
static thread_local Promise* g_running_frame __attribute__((tls_model("initial-exec"))) = nullptr;

Promise*& running_frame() noexcept { return g_running_frame; }

/// Resumes `h`, the running frame for kit::Held while it runs.
static inline void resume_frame(Handle h) {
    Promise*& running = g_running_frame;
    Promise* outer = running;
    running = &h.promise();
    h.resume();
    running = outer;
}

static constexpr const char* kReuse = "cannot reuse already awaited coroutine";
static constexpr const char* kRunning = "coroutine already executing";
static constexpr const char* kNonNone = "can't send non-None value to a just-started coroutine";

static inline Handle handle_of(CoroObject* c) { return Handle::from_address(c->frame); }
static inline CoroObject* object_of(void* frame) {
    return reinterpret_cast<CoroObject*>(static_cast<char*>(frame) - kFrameOffset);
}
static inline void* tail_of(CoroObject* c) { return reinterpret_cast<char*>(c) + kFrameOffset; }

/// The frame size objects are made with: `n` rounded up to its size class.
static inline Py_ssize_t class_size(std::size_t n) {
    constexpr std::size_t g = CoroFreeList::kGrain;
    return (Py_ssize_t)((n + g - 1) / g * g);
}

/// A kept object whose frame holds `size` bytes (a class size), initialised as new; null when
/// none is kept.
static CoroObject* reuse_object(Types& t, Py_ssize_t size) {
    CoroFreeList& fl = t.free_coros;
    Py_ssize_t i = size / CoroFreeList::kGrain;
    if (i >= CoroFreeList::kClasses || !fl.count[i]) return nullptr;
    PyObject* o = fl.items[i][--fl.count[i]];
    return reinterpret_cast<CoroObject*>(
        PyObject_InitVar(reinterpret_cast<PyVarObject*>(o), t.coroutine, size));
}

/// Keeps a finished, untracked object for reuse; false when there is no room.
static bool keep_object(PyObject* o) {
    CoroFreeList& fl = types().free_coros;
    Py_ssize_t i = Py_SIZE(o) / CoroFreeList::kGrain;
    if (i >= CoroFreeList::kClasses || fl.count[i] == CoroFreeList::kDepth) return false;
    fl.items[i][fl.count[i]++] = o;
    return true;
}

/// A coroutine object with room for a frame of `size` bytes (a finished one reused when one of
/// that class is kept), its fields cleared; null with an error set when memory runs out.
static CoroObject* new_object(Py_ssize_t size) {
    Types& t = types();
    CoroObject* c = reuse_object(t, size);
    if (!c) c = PyObject_GC_NewVar(CoroObject, t.coroutine, size);
    if (!c) return nullptr;
    c->frame = nullptr;
    c->inner = nullptr;
    c->owner = nullptr;
    c->weakrefs = nullptr;
    c->more = nullptr;
    c->nargs = 0;
    c->running = 0;
    c->finalized = 0;
    return c;
}

void* Promise::operator new(std::size_t n) {
    CoroObject* c = new_object(class_size(n));
    if (!c) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    c->state = kBuilding;
    return tail_of(c);
}

void Promise::operator delete(void* p) noexcept {
    // A frame that never got its object (its construction threw) frees the object; otherwise
    // the object owns the memory and frees it in its dealloc.
    CoroObject* c = object_of(p);
    if (c->state == kBuilding) PyObject_GC_Del(c);
}

void frame_born(void* frame) noexcept {
    CoroObject* c = object_of(frame);
    if (tail_of(c) != frame) Py_FatalError("kit: coroutine frame not at its allocation");
    c->frame = frame;
    c->state = kCreated;
}

void discard_frame(void* frame) noexcept {
    CoroObject* c = object_of(frame);
    c->state = kFinished;  // never a Python object: nothing to warn about
    Py_DECREF(c);
}

// The last error an await raised in a body on this thread: the error (borrowed: compared,
// never used), the frame it was raised in and the await's place. Kept here, not in the frames,
// so that a frame pays nothing for it until an await fails.
struct PassedError {
    PyObject* error;
    Promise* frame;
    std::source_location at;
};
static thread_local PassedError g_passed = {};

void error_passed(const py::python_error& e, const std::source_location& at) noexcept {
    g_passed = {e.value().ptr(), g_running_frame, at};
}

static void destroy_frame(CoroObject* c) {
    if (c->frame) {
        Handle h = handle_of(c);
        c->frame = nullptr;
        h.destroy();
    }
}

static PyObject* wrap_frame(Handle h) {
    CoroObject* c = object_of(h.address());
    PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
    return reinterpret_cast<PyObject*>(c);
}

void attach_args(CoroObject* c, PyObject* const* args, Py_ssize_t n) {
    if (c->state != kCreated || c->nargs || c->more) return;  // not fresh from this call
    if (n <= kInlineArgs) {
        for (Py_ssize_t i = 0; i < n; ++i) c->args[i] = Py_NewRef(args[i]);
        c->nargs = (int)n;
        return;
    }
    PyObject* t = PyTuple_New(n);
    if (!t) {
        PyErr_Clear();  // the frame holds its own references; only visibility is lost
        return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(args[i]));
    c->more = t;
}

static void clear_args(CoroObject* c) {
    int n = c->nargs;
    c->nargs = 0;
    for (int i = 0; i < n; ++i) Py_CLEAR(c->args[i]);
    Py_CLEAR(c->more);
}

PyObject* make_deferred(PyObject* fn, PyObject* const* args, Py_ssize_t n) {
    CoroObject* c = new_object(0);
    if (!c) return nullptr;
    if (n <= kInlineArgs) {
        for (Py_ssize_t i = 0; i < n; ++i) c->args[i] = Py_NewRef(args[i]);
        c->nargs = (int)n;
    } else {
        c->state = kCreated;
        attach_args(c, args, n);
        if (!c->more) {
            // The body needs its arguments: no room for them is a failed call.
            c->state = kFinished;
            PyObject_GC_Del(c);
            return PyErr_NoMemory();
        }
    }
    c->owner = Py_NewRef(fn);
    c->state = kDeferred;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
    return reinterpret_cast<PyObject*>(c);
}


/// Sets `exc` (an exception instance) as the pending error as it is: unlike PyErr_SetObject,
/// this neither chains the exception being handled into its __context__ nor drops its traceback.
static void restore_exception(PyObject* exc) {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                  PyException_GetTraceback(exc));
}

// The getter of a native coroutine's `cr_await` (what it is suspended in, or None), taken from
// the type's descriptor once: the public way to ask whether it is being awaited already.
// Filled under the GIL on first use (no Python code runs).
static getter g_cr_await = nullptr;
static bool g_cr_await_read = false;
static getter cr_await_getter() {
    if (!g_cr_await_read) {
        PyObject* d = PyDict_GetItemWithError(PyCoro_Type.tp_dict, kit::name<"cr_await">().ptr());
        if (d && PyObject_TypeCheck(d, &PyGetSetDescr_Type))
            g_cr_await = reinterpret_cast<PyGetSetDescrObject*>(d)->d_getset->get;
        PyErr_Clear();
        g_cr_await_read = true;
    }
    return g_cr_await;
}

// 1 when the native coroutine `o` is suspended in an await, 0 when not, -1 with an error set.
static int coro_awaiting(PyObject* o) {
    getter get = cr_await_getter();
    PyObject* yf = get ? get(o, nullptr) : PyObject_GetAttr(o, kit::name<"cr_await">().ptr());
    if (!yf) return -1;
    int r = yf != Py_None;
    Py_DECREF(yf);
    return r;
}

// The generator type's `gi_code` member, found once in its own member descriptor: reading it
// through PyMember_GetOne spares each await an attribute look-up, and the audit event that
// reading `gi_code` as an attribute raises (an `async def` await raises none). Filled under the
// GIL on first use (no Python code runs); null where `gi_code` is not a plain object member.
static PyMemberDef* g_gi_code = nullptr;
static bool g_gi_code_looked_up = false;
static PyMemberDef* gi_code_member() {
    if (!g_gi_code_looked_up) {
        g_gi_code_looked_up = true;
        PyObject* d = PyDict_GetItemWithError(PyGen_Type.tp_dict, kit::name<"gi_code">().ptr());
        if (d && Py_IS_TYPE(d, &PyMemberDescr_Type)) {
            PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
            if (m->type == T_OBJECT || m->type == T_OBJECT_EX) g_gi_code = m;
        }
        PyErr_Clear();
    }
    return g_gi_code;
}

// True for a generator made a coroutine by types.coroutine (awaitable as itself).
static int iterable_coroutine(PyObject* gen) {
    if (PyMemberDef* m = gi_code_member()) {
        PyObject* code = PyMember_GetOne(reinterpret_cast<const char*>(gen), m);
        if (!code) return -1;
        int r = PyCode_Check(code) &&
                (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE);
        Py_DECREF(code);
        return r;
    }
    PyObject* code = PyObject_GetAttr(gen, kit::name<"gi_code">().ptr());
    if (!code) return -1;
    int r = PyCode_Check(code) &&
            (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE);
    Py_DECREF(code);
    return r;
}

/// The iterator to drive for an awaitable (what `await` would use), or null with an error set.
static PyObject* awaitable_iter(PyObject* o) {
    if (!o) {
        PyErr_SetString(PyExc_SystemError, "kit::await of a null object");
        return nullptr;
    }
    PyTypeObject* t = Py_TYPE(o);
    if (t == types().coroutine) {
        if (reinterpret_cast<CoroObject*>(o)->inner) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if (PyCoro_CheckExact(o)) {
        int awaiting = coro_awaiting(o);
        if (awaiting < 0) return nullptr;
        if (awaiting) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if (PyGen_CheckExact(o)) {
        // generator-based coroutines (types.coroutine) are awaitable as themselves
        int it = iterable_coroutine(o);
        if (it < 0) return nullptr;
        if (it) return Py_NewRef(o);
    }
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(o);
        if (!it) return nullptr;
        int gen_coro = PyGen_CheckExact(it) ? iterable_coroutine(it) : 0;
        if (gen_coro < 0) {
            Py_DECREF(it);
            return nullptr;
        }
        if (PyCoro_CheckExact(it) || gen_coro) {
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            Py_DECREF(it);
            return nullptr;
        }
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 t->tp_name);
    return nullptr;
}

/// Stores the pending Python error into the frame's awaiter.
static void feed_error(Promise& p) {
    // (An iterator may fail without setting an error; python_error needs one.)
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "awaited object failed without setting an error");
    p.pending->error.emplace();  // fetches the current error
}
static void feed_value(Promise& p, PyObject* v /* stolen */) {
    p.pending->value = py::steal<py::object>(v);
}

/// As for Python coroutines: a StopIteration leaving a coroutine body becomes a RuntimeError
/// "coroutine raised StopIteration" caused by it.
static void stop_iteration_escaped() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    PyException_SetCause(v2, Py_NewRef(v));
    PyException_SetContext(v2, v);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
}

/// Runs a kit::now body (first send): the call's arguments in slot order.
static PyObject* run_deferred(CoroObject* c) {
    PyObject* const* args = c->more ? &PyTuple_GET_ITEM(c->more, 0) : c->args;
    PyObject* r = call_deferred(c->owner, args);
    if (!r) stop_iteration_escaped();
    return r;
}

/// Turns the frame's uncaught C++ exception into the pending Python error, with the traceback
/// entry of the coroutine's function: at the await that raised it, or where the function is
/// defined.
static void raise_frame_error(CoroObject* c, Promise* frame, std::exception_ptr e) {
    bool from_await = false;
    std::source_location at = g_passed.at;
    try {
        std::rethrow_exception(e);
    } catch (py::python_error& pe) {
        from_await = g_passed.frame == frame && pe.value().ptr() == g_passed.error;
        set_error_from_current_exception();
    } catch (...) {
        set_error_from_current_exception();
    }
    if (PyObject* owner = c->owner) {
        auto* f = reinterpret_cast<FunctionObject*>(owner);
        if (from_await)
            traceback_here(owner, at.file_name(), at.line());
        else
            traceback_here(owner, f->def_file, f->def_line);
    }
    stop_iteration_escaped();  // the body's entry stays with the StopIteration, as in Python
}

/// Sends (or throws) into the inner iterator. Returns the send result; on PYGEN_ERROR the
/// Python error is set.
static PySendResult inner_send(PyObject* inner, PyObject* value, PyObject* exc,
                               PyObject** out) {
    if (!exc) return PyIter_Send(inner, value, out);
    PyObject* meth = PyObject_GetAttrString(inner, "throw");
    if (!meth) {
        // No throw(): the error is raised where the frame waits, as for `yield from`.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        restore_exception(exc);
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        PyObject* val = v ? PyObject_GetAttrString(v, "value") : Py_NewRef(Py_None);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        if (!val) return PYGEN_ERROR;
        *out = val;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

/// Closes the iterator a frame waits on, as closing a `yield from` does. Returns -1 with the
/// error of its close() set.
static int close_iter(PyObject* it) {
    PyObject* meth = PyObject_GetAttrString(it, "close");
    if (!meth) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(it);
        return 0;
    }
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

/// Resumes the frame (its awaiter already fed) until it suspends on an awaitable that does not
/// finish at once (PYGEN_NEXT, the value it yields in *out), returns or raises.
static PySendResult run_frame(CoroObject* c, Handle h, Promise& p, PyObject** out,
                              bool resume = true) {
    for (;; resume = true) {
        if (resume) resume_frame(h);
        if (h.done()) {
            std::exception_ptr err = std::move(p.error);
            PyObject* result = p.result;
            p.result = nullptr;
            destroy_frame(c);
            clear_args(c);
            c->state = kFinished;
            c->running = 0;
            if (err) {
                Py_XDECREF(result);
                raise_frame_error(c, &p, err);  // (`p` only compared: the frame is gone)
                return PYGEN_ERROR;
            }
            *out = result ? result : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // Suspended on an awaitable that yielded when it started (start_await): hand that on.
        AwaitSlot* s = p.pending;
        c->inner = std::exchange(s->started, nullptr);
        c->running = 0;
        *out = std::exchange(s->yielded, nullptr);
        return PYGEN_NEXT;
    }
}

bool start_await(AwaitSlot& s) noexcept {
    PyObject* it = awaitable_iter(s.awaitable.ptr());
    if (!it) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "awaited object failed without setting an error");
        s.error.emplace();
        return true;
    }
    PyObject* r = nullptr;
    PySendResult sr = PyIter_Send(it, Py_None, &r);
    if (sr == PYGEN_NEXT) {
        s.started = it;
        s.yielded = r;
        return false;
    }
    Py_DECREF(it);
    if (sr == PYGEN_RETURN) {
        s.value = py::steal(r);
    } else {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "awaited object failed without setting an error");
        s.error.emplace();
    }
    return true;
}

/// One step of the coroutine: the heart of the delegation protocol.
/// `exc` non-null means throw(exc) instead of send(value).
static PySendResult step_guarded(CoroObject* c, PyObject* value, PyObject* exc,
                                 PyObject** out) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, kRunning);
        return PYGEN_ERROR;
    }
    int state = c->state;
    if (state == kFinished) {
        PyErr_SetString(PyExc_RuntimeError, kReuse);
        return PYGEN_ERROR;
    }
    if (state == kDeferred) {
        if (value && value != Py_None && !exc) {
            PyErr_SetString(PyExc_TypeError, kNonNone);
            return PYGEN_ERROR;
        }
        c->running = 1;
        PyObject* r = exc ? nullptr : run_deferred(c);
        c->state = kFinished;
        clear_args(c);
        c->running = 0;
        if (exc) {
            // Thrown in before the body started: it never runs.
            restore_exception(exc);
            return PYGEN_ERROR;
        }
        if (!r) return PYGEN_ERROR;
        *out = r;
        return PYGEN_RETURN;
    }
    if (state == kCreated) {
        if (value && value != Py_None && !exc) {
            PyErr_SetString(PyExc_TypeError, kNonNone);
            return PYGEN_ERROR;
        }
        if (exc) {
            // Thrown in before the body started: it never runs.
            c->running = 1;
            destroy_frame(c);
            c->state = kFinished;
            c->running = 0;
            clear_args(c);
            restore_exception(exc);
            return PYGEN_ERROR;
        }
    }
    Handle h = handle_of(c);
    Promise& p = h.promise();
    c->running = 1;
    if (state == kCreated) {
        c->state = kSuspended;
        return run_frame(c, h, p, out);
    }
    if (exc && PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // As for `yield from`: the awaited iterator is closed, then GeneratorExit (or the
        // error that closing it raised) is raised in the frame.
        PyObject* inner = c->inner;
        c->inner = nullptr;
        int err = close_iter(inner);
        Py_DECREF(inner);
        if (err == 0) restore_exception(exc);
        feed_error(p);
        p.pending = nullptr;
    } else {
        PyObject* r = nullptr;
        PySendResult sr = inner_send(c->inner, value ? value : Py_None, exc, &r);
        if (sr == PYGEN_NEXT) {
            c->running = 0;
            *out = r;
            return PYGEN_NEXT;
        }
        Py_CLEAR(c->inner);
        if (sr == PYGEN_RETURN)
            feed_value(p, r);
        else
            feed_error(p);
        p.pending = nullptr;
    }
    return run_frame(c, h, p, out);
}

static PySendResult step(CoroObject* c, PyObject* value, PyObject* exc, PyObject** out) {
    *out = nullptr;
    // A chain of coroutines awaiting each other resumes one inside the other.
    if (!enter_recursive(" in coroutine")) return PYGEN_ERROR;
    PySendResult r = step_guarded(c, value, exc, out);
    leave_recursive();
    return r;
}

static PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return step(reinterpret_cast<CoroObject*>(self), arg, nullptr, out);
}

static PyObject* set_stop_iteration(PyObject* result /* stolen */) {
    if (!PyTuple_Check(result) && !PyExceptionInstance_Check(result)) {
        // Instantiation is delayed until someone looks at the exception, as for generators.
        PyErr_SetObject(PyExc_StopIteration, result);
        Py_DECREF(result);
        return nullptr;
    }
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (e) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
    return nullptr;
}

static PyObject* finish_call(PySendResult sr, PyObject* r) {
    if (sr == PYGEN_NEXT) return r;
    if (sr == PYGEN_RETURN) return set_stop_iteration(r);
    return nullptr;
}

static PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* r;
    PySendResult sr = step(reinterpret_cast<CoroObject*>(self), arg, nullptr, &r);
    return finish_call(sr, r);
}

static PyObject* coro_iternext(PyObject* self) {
    PyObject* r;
    PySendResult sr = step(reinterpret_cast<CoroObject*>(self), Py_None, nullptr, &r);
    if (sr == PYGEN_RETURN && r == Py_None) {
        Py_DECREF(r);
        return nullptr;  // plain StopIteration
    }
    return finish_call(sr, r);
}

static PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError,
                     nargs < 1 ? "throw expected at least 1 argument, got %zd"
                               : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // As the interpreter normalises (type, value): the value is kept when its class is a
        // subclass of the type; any other value is the argument of the type, and the class of
        // the exception made is checked again. A check that raises is the error of the throw.
        int is_instance = val && PyExceptionInstance_Check(val)
                              ? PyObject_IsSubclass((PyObject*)Py_TYPE(val), typ)
                              : 0;
        if (is_instance < 0) return nullptr;
        if (!val || val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (is_instance)
            exc = Py_NewRef(val);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
        if (!is_instance && PyObject_IsSubclass((PyObject*)Py_TYPE(exc), typ) < 0) {
            Py_DECREF(exc);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, "
                     "not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject* r;
    PySendResult sr = step(reinterpret_cast<CoroObject*>(self), nullptr, exc, &r);
    Py_DECREF(exc);
    return finish_call(sr, r);
}

static PyObject* coro_close(PyObject* self, PyObject*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, kRunning);
        return nullptr;
    }
    if (c->state != kSuspended) {
        // Not started (or finished): the frame is destroyed without running.
        c->running = 1;  // its destructors may run Python code
        destroy_frame(c);
        c->state = kFinished;
        c->running = 0;
        clear_args(c);
        Py_RETURN_NONE;
    }
    // Suspended: GeneratorExit is raised where the frame waits (see step), as Python does.
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* r;
    PySendResult sr = step(c, nullptr, exc, &r);
    Py_DECREF(exc);
    if (sr == PYGEN_NEXT) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (sr == PYGEN_RETURN) {
        Py_DECREF(r);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

static PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

static int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->inner);
    for (int i = 0; i < c->nargs; ++i) Py_VISIT(c->args[i]);
    Py_VISIT(c->more);
    Py_VISIT(c->owner);
    if (c->frame) {
        // Note [frame references] (coro.hpp).
        Promise& p = handle_of(c).promise();
        if (AwaitSlot* s = p.pending) {
            Py_VISIT(s->awaitable.ptr());
            Py_VISIT(s->value.ptr());
        }
        for (int i = 0; i < p.nparams; ++i) Py_VISIT(p.params[i]->ptr());
        for (Held* h = p.held; h; h = h->next_in_frame()) Py_VISIT(h->ptr());
    }
    return 0;
}

static int coro_clear(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->running) return 0;
    Py_CLEAR(c->inner);
    c->running = 1;
    destroy_frame(c);  // before the arguments it may borrow
    c->running = 0;
    c->state = kFinished;
    clear_args(c);
    return 0;
}

static PyObject* coro_get_qualname(PyObject* self, void*);

/// Warns of a coroutine dropped before it started, as the interpreter warns of an `async def`
/// one: through warnings._warn_unawaited_coroutine (the warnings machinery: filters, -W error,
/// PYTHONWARNINGS), else a plain RuntimeWarning; an error of the warning itself (a filter that
/// makes it an error) is unraisable. The pending error is kept.
static void warn_unawaited(PyObject* self) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    bool warned = false;
    PyObject* warnings = PyImport_GetModule(kit::name<"warnings">().ptr());
    if (!warnings && !PyErr_Occurred()) warnings = PyImport_Import(kit::name<"warnings">().ptr());
    if (!warnings && PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
    if (warnings) {
        PyObject* fn = PyObject_GetAttr(warnings, kit::name<"_warn_unawaited_coroutine">().ptr());
        Py_DECREF(warnings);
        if (!fn && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        if (fn) {
            PyObject* r = PyObject_CallOneArg(fn, self);
            Py_DECREF(fn);
            if (r || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = true;
            Py_XDECREF(r);
        }
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned) {
        PyObject* q = coro_get_qualname(self, nullptr);
        if (!q || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                                   q) < 0)
            PyErr_WriteUnraisable(self);
        Py_XDECREF(q);
    }
    PyErr_Restore(t, v, tb);
}

static inline bool never_started(CoroObject* c) {
    return c->state == kCreated || c->state == kDeferred;
}

static void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    c->finalized = 1;
    if (never_started(c)) warn_unawaited(self);
}

static void coro_dealloc_held(PyObject* self);

// Flattened: the release build would call an outlined copy of each Py_DECREF here, the hot path
// of every finished call.
[[gnu::flatten]] static void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->state == kFinished && !c->frame && !c->nargs && !c->more && !c->inner &&
        !c->weakrefs && !c->finalized) {
        // Finished: nothing held but its owner; the memory serves the next call. (A finalized
        // object keeps the collector's mark for life: its next one would never be finalized.)
        PyTypeObject* tp = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        if (PyObject* owner = std::exchange(c->owner, nullptr)) Py_DECREF(owner);
        if (!keep_object(self)) tp->tp_free(self);
        Py_DECREF(tp);
        return;
    }
    coro_dealloc_held(self);
}

/// The dealloc of a coroutine object that still holds something (kept out of the common one).
[[gnu::noinline]] static void coro_dealloc_held(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    // One that never started warns first (as the collector would finalize it, still tracked).
    if (never_started(c) && !c->finalized && PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected by the warning (a kept warning message holds it)
    PyObject_GC_UnTrack(self);
    // Freeing a long chain of coroutines (each holding the next) is not a deep recursion.
    Py_TRASHCAN_BEGIN(self, coro_dealloc)
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(c->inner);
    if (c->frame) {
        // The frame may run destructors that touch Python; keep a pending error out of them.
        if (PyErr_Occurred()) {
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            destroy_frame(c);
            PyErr_Restore(t, v, tb);
        } else {
            destroy_frame(c);
        }
    }
    clear_args(c);
    Py_CLEAR(c->owner);
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

static PyObject* coro_repr(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->owner)
        return PyUnicode_FromFormat("<coroutine object %U at %p>",
                                    reinterpret_cast<FunctionObject*>(c->owner)->qualname, self);
    return PyUnicode_FromFormat("<coroutine object at %p>", self);
}

static PyObject* coro_get_name(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    return c->owner ? Py_NewRef(reinterpret_cast<FunctionObject*>(c->owner)->name)
                    : PyUnicode_FromString("coroutine");
}
static PyObject* coro_get_qualname(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    return c->owner ? Py_NewRef(reinterpret_cast<FunctionObject*>(c->owner)->qualname)
                    : PyUnicode_FromString("coroutine");
}
static PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->running);
}
static PyObject* coro_get_await(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    return c->inner ? Py_NewRef(c->inner) : Py_NewRef(Py_None);
}
// Where the coroutine was made is not tracked (sys.set_coroutine_origin_tracking_depth applies
// to the interpreter's own coroutines).
static PyObject* coro_get_origin(PyObject*, void*) { Py_RETURN_NONE; }

static PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_origin", coro_get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* create_coroutine_type(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_am_await, (void*)coro_await},
        {Py_am_send, (void*)coro_am_send},
        {Py_tp_iter, (void*)PyObject_SelfIter},
        {Py_tp_iternext, (void*)coro_iternext},
        {Py_tp_traverse, (void*)coro_traverse},
        {Py_tp_clear, (void*)coro_clear},
        {Py_tp_dealloc, (void*)coro_dealloc},
        {Py_tp_finalize, (void*)coro_finalize},
        {Py_tp_repr, (void*)coro_repr},
        {Py_tp_getset, coro_getset},
        {Py_tp_methods, coro_methods},
        {Py_tp_members, coro_members},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tarvo_core._kit.coroutine",
        (int)kFrameOffset,
        1,  // the frame's bytes
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    PyObject* t = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (!t) return nullptr;
    // Registered as a Coroutine so isinstance checks (and asyncio.iscoroutine) agree.
    try {
        py::module_::import_("collections.abc").attr("Coroutine").attr("register")(
            py::handle(t));
    } catch (py::python_error& e) {
        e.restore();
        Py_DECREF(t);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace detail

void Held::link() noexcept {
    detail::Promise* p = detail::running_frame();
    if (!p) return;
    // Only a Held that is part of the frame is the frame's: a copy made while the body runs but
    // kept elsewhere (a lambda's capture, a container, a called function's local) may outlive
    // the frame, and no suspended frame holds it.
    char* frame = static_cast<char*>(detail::Handle::from_promise(*p).address());
    char* at = reinterpret_cast<char*>(this);
    if (at < frame || at >= frame + Py_SIZE(detail::object_of(frame))) return;
    frame_ = p;
    next_ = p->held;
    if (next_) next_->prev_ = this;
    p->held = this;
}

void Held::unlink() noexcept {
    if (!frame_) return;
    if (prev_)
        prev_->next_ = next_;
    else
        frame_->held = next_;
    if (next_) next_->prev_ = prev_;
    frame_ = nullptr;
}

void HeldError::keep_current() {
    try {
        throw;
    } catch (py::python_error& e) {
        keep(e);
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;  // Note [forced unwind]
#endif
    } catch (...) {
        value_ = py::object();
        other_ = std::current_exception();
    }
}

py::python_error HeldError::error() const {
    PyObject* v = value_.ptr();
    if (!v) throw std::logic_error("HeldError::error(): no Python error is kept");
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(v))), Py_NewRef(v),
                  PyException_GetTraceback(v));
    return py::python_error();
}

void HeldError::rethrow() {
    if (value_.is_valid()) {
        py::python_error e = error();
        reset();
        throw e;
    }
    std::exception_ptr p = std::move(other_);
    reset();
    if (!p) throw std::logic_error("HeldError::rethrow(): no error is kept");
    std::rethrow_exception(p);
}

py::object Async::to_python() && {
    handle_type h = release();
    if (!h) throw std::runtime_error("empty coroutine");
    return py::steal<py::object>(detail::wrap_frame(h));
}

bool is_coroutine_object(py::handle obj) {
    return Py_IS_TYPE(obj.ptr(), detail::types().coroutine);
}

py::object run(py::object awaitable) {
    return py::module_::import_("asyncio").attr("run")(std::move(awaitable));
}

}  // namespace kit
