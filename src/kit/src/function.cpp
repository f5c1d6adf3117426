
/*
 * Turns C++ callables, and existing Python callables, into Python function objects that behave
 * like ones written in Python. make_kit_function builds a FastSpec from the layout and extras, and
 * new_function puts it in a FunctionObject whose calls enter at fn_call_fast; make_function
 * supplies a Python implementation instead, and its calls enter at fn_vectorcall. A fast call
 * arranges its arguments as one pointer per C++ parameter, then either runs the callable or, for a
 * deferred function, checks the arguments and returns a coroutine object that later comes back
 * through call_deferred. The load functions convert single arguments, and C++ exceptions become
 * Python errors in set_error_from_current_exception. The remaining code gives the object its
 * attributes, its garbage collection support and its annotation namespace.
 */
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "internal.hpp"

#include <structmember.h>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif
#include "kit/function.hpp"

namespace kit {
namespace detail {

/// Names the coroutine object a coroutine function returned and gives it the call's arguments
/// (Note [frame lifetime]). `args` (n) are the parameters.
static inline void adopt_coroutine(FunctionObject* f, PyObject* r, PyObject* const* args,
                                   Py_ssize_t n) {
    // Deferred functions are left out because make_deferred, which gets the function and the
    // arguments itself, builds their coroutine object. A null result or an object of another type
    // passes through untouched.
    if (r && f->is_coroutine && !f->fast_deferred && Py_IS_TYPE(r, types().coroutine)) {
        auto* c = reinterpret_cast<CoroObject*>(r);
        if (c->owner) return;  // made by this call (kit::now) or by an earlier one
        // The coroutine holds its own reference to the function, and a set owner also marks it as
        // adopted, so a second pass through here changes nothing.
        c->owner = Py_NewRef(reinterpret_cast<PyObject*>(f));
        attach_args(c, args, n);
    }
}

// Note [traceback entries]: an error leaving a kit function's body (or a coroutine's, coro.cpp)
// gets a traceback entry as a Python function's frame would give it: the function's qualified
// name at a place in the C++ source (relative to the source tree). The entry is an empty code
// object of that name and place in a frame of its own (public API only). The code objects are
// made on the error path alone, once per function and place, and kept by the function.

/// `file` relative to the source tree (this file is <tree>/src/kit/src/function.cpp).
static const char* tree_relative(const char* file) {
    static constexpr std::string_view self = __FILE__;
    // Must stay equal to this file's place in the tree. If __FILE__ does not end with it, the root
    // cannot be worked out and paths are returned whole.
    static constexpr std::string_view tail = "src/kit/src/function.cpp";
    if (self.size() < tail.size() || self.substr(self.size() - tail.size()) != tail) return file;
    std::string_view root = self.substr(0, self.size() - tail.size());
    // With __FILE__ "/w/src/kit/src/function.cpp" the root is "/w/", so "/w/src/a.cpp" gives
    // "src/a.cpp". The root view has no terminator of its own, hence the bounded compare. The
    // result points into `file`, so nothing is allocated and it lives as long as `file` does.
    if (std::strncmp(file, root.data(), root.size()) == 0) return file + root.size();
    return file;
}

/// The code object of `f`'s entries at `file`:`line` (new reference), or null with an error set.
static PyObject* entry_code(FunctionObject* f, const char* file, unsigned line) {
    // Must be entered with no Python error set: the PyErr_Occurred tests below would take an older
    // error for one of their own. traceback_here fetches the pending error first for this reason.
    const char* rel = tree_relative(file);
    // The cache is created at the first error, so functions that never fail carry no dict.
    if (!f->tb_codes && !(f->tb_codes = PyDict_New())) return nullptr;
    PyObject* key = PyLong_FromUnsignedLong(line);
    if (!key) return nullptr;
    PyObject* code = PyDict_GetItemWithError(f->tb_codes, key);  // borrowed
    if (code) {
        auto* c = reinterpret_cast<PyCodeObject*>(code);
        // The key is the line alone, so a hit can belong to another file with the same line
        // number, or to the name the function had before __qualname__ was set. Both are compared,
        // and on a mismatch a new code object replaces the entry.
        int same = PyUnicode_Compare(c->co_name, f->qualname) == 0 &&
                   PyUnicode_CompareWithASCIIString(c->co_filename, rel) == 0;
        if (PyErr_Occurred()) {
            Py_DECREF(key);
            return nullptr;
        }
        if (same) {
            Py_DECREF(key);
            return Py_NewRef(code);
        }
    } else if (PyErr_Occurred()) {
        Py_DECREF(key);
        return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(f->qualname);
    code = name ? reinterpret_cast<PyObject*>(PyCode_NewEmpty(rel, name, (int)line)) : nullptr;
    // A code object that cannot be stored counts as a failure: it is dropped and null is returned
    // with the error of the dict.
    if (code && PyDict_SetItem(f->tb_codes, key, code) < 0) Py_CLEAR(code);
    Py_DECREF(key);
    return code;
}

// Adds one traceback entry for `fn` to the pending error. It does nothing when `file` is null or
// no error is set, so callers need not test either.
void traceback_here(PyObject* fn, const char* file, unsigned line) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(fn);
    if (!file || !PyErr_Occurred()) return;
    PyObject *t, *v, *tb;
    // Takes the pending error out of the thread state, because the calls below must start without
    // one. It is put back before the frame is added, since PyTraceBack_Here extends the traceback
    // of the current error.
    PyErr_Fetch(&t, &v, &tb);
    PyObject* code = entry_code(f, file, line);
    PyObject* globals = code ? PyDict_New() : nullptr;
    PyFrameObject* frame =
        globals ? PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                              globals, nullptr)
                : nullptr;
    // The frame holds its own references to the code and the globals, so ours go whether or not it
    // was made.
    Py_XDECREF(globals);
    Py_XDECREF(code);
    PyErr_Clear();  // an entry that cannot be made is left out; the error goes on as it is
    PyErr_Restore(t, v, tb);
    if (frame) {
        (void)PyTraceBack_Here(frame);  // on failure the error is kept (chained)
        Py_DECREF(frame);
    }
}

/// The traceback entry of an error that left the function's body (Note [traceback entries]).
[[gnu::cold, gnu::noinline]] static PyObject* body_failed(PyObject* self) {
    // Returns null in every case, so a caller can end with it directly. Errors raised while
    // arguments are being matched to parameters do not come here and get no entry for this
    // function.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    traceback_here(self, f->def_file, f->def_line);
    return nullptr;
}

// Entry point of functions made without a FastSpec: the arguments go to `impl` as they came, and
// matching them to parameters is left to it.
static PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!enter_recursive(" while calling a Python object")) return nullptr;
    PyObject* r = PyObject_Vectorcall(f->impl, args, nargsf, kwnames);
    leave_recursive();
    if (!r) return body_failed(self);
    // The vectorcall layout puts keyword values right after the positional ones: f(1, 2, k=3) has
    // 2 positional arguments and 1 keyword name, so n is 3 and all three values are handed on.
    Py_ssize_t n = PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    adopt_coroutine(f, r, args, n);
    return r;
}

// The spec owns the callable and one reference to each name and default. A parameter without a
// default has a null entry, hence the XDECREF.
FastSpec::~FastSpec() {
    delete call;
    for (PyObject* o : names) Py_XDECREF(o);
    for (PyObject* o : defaults) Py_XDECREF(o);
}

// Returns the index of the parameter named `key`, or -1. No error is left set, so -1 simply means
// unknown.
static int find_param(const FastSpec& s, PyObject* key) {
    // Parameter names are interned when the spec is built, and keywords written in Python source
    // normally are too, so comparing pointers usually settles it. The second loop catches equal
    // strings that are different objects.
    for (int i = 0; i < s.n; ++i)
        if (s.names[i] == key) return i;
    for (int i = 0; i < s.n; ++i) {
        int eq = PyUnicode_Compare(s.names[i], key);
        if (eq == 0) return i;
        // PyUnicode_Compare returns -1 both for "less than" and for failure, and only the error
        // indicator tells them apart.
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

// The call errors of the fast path, worded as Python words them for its own functions.

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
static PyObject* join_names(PyObject* names /* list of reprs */) {
    // The list must hold at least one name, since the last one is read by index n - 1.
    // missing_arguments calls this only for a list that is not empty.
    Py_ssize_t n = PyList_GET_SIZE(names);
    if (n == 1) return Py_NewRef(PyList_GET_ITEM(names, 0));
    if (n == 2)
        return PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0),
                                    PyList_GET_ITEM(names, 1));
    // Three or more names: for 'a', 'b', 'c' the slice holds the first two, which join to "'a',
    // 'b'", and the format then adds ", and 'c'".
    PyObject* head = PyList_GetSlice(names, 0, n - 1);
    if (!head) return nullptr;
    PyObject* sep = PyUnicode_FromString(", ");
    PyObject* joined = sep ? PyUnicode_Join(sep, head) : nullptr;
    Py_XDECREF(sep);
    Py_DECREF(head);
    if (!joined) return nullptr;
    PyObject* r = PyUnicode_FromFormat("%U, and %U", joined, PyList_GET_ITEM(names, n - 1));
    Py_DECREF(joined);
    return r;
}

/// "f() missing 2 required positional arguments: 'a' and 'b'" (then the keyword-only ones).
[[gnu::cold]] static PyObject* missing_arguments(FunctionObject* f, const FastSpec& s,
                                                 PyObject* const* buf) {
    for (int pass = 0; pass < 2; ++pass) {
        // Pass 0 covers the parameters before kw_from, pass 1 the keyword-only ones. The first
        // pass that finds a gap reports and returns, so missing keyword-only arguments are named
        // only when no positional one is missing.
        int from = pass == 0 ? 0 : s.kw_from, to = pass == 0 ? s.kw_from : s.n;
        PyObject* names = PyList_New(0);
        if (!names) return nullptr;
        for (int i = from; i < to; ++i) {
            // Defaults have already been filled in by parse_call, so a null entry is a parameter
            // with neither an argument nor a default.
            if (buf[i]) continue;
            PyObject* r = PyObject_Repr(s.names[i]);
            if (!r || PyList_Append(names, r) < 0) {
                Py_XDECREF(r);
                Py_DECREF(names);
                return nullptr;
            }
            Py_DECREF(r);
        }
        Py_ssize_t n = PyList_GET_SIZE(names);
        if (n) {
            PyObject* joined = join_names(names);
            if (joined)
                PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U",
                             f->qualname, n, pass == 0 ? "positional" : "keyword-only",
                             n == 1 ? "" : "s", joined);
            Py_XDECREF(joined);
            Py_DECREF(names);
            return nullptr;
        }
        Py_DECREF(names);
    }
    // Reached only if the caller reported a gap that neither pass finds. An error is set all the
    // same, because a null return without one breaks the calling convention.
    PyErr_SetString(PyExc_SystemError, "missing argument not found");
    return nullptr;
}

/// "f() takes from 1 to 2 positional arguments but 3 positional arguments (and 1 keyword-only
/// argument) were given".
[[gnu::cold]] static PyObject* too_many_positional(FunctionObject* f, const FastSpec& s,
                                                   PyObject* const* buf, Py_ssize_t given) {
    // `buf` must not hold defaults yet: each keyword-only entry that is set counts as given by the
    // caller. parse_call therefore calls this before it fills them in.
    Py_ssize_t kwonly_given = 0, defcount = 0;
    for (int i = s.kw_from; i < s.n; ++i)
        if (buf[i]) ++kwonly_given;
    for (int i = 0; i < s.kw_from; ++i)
        if (s.defaults[i]) ++defcount;
    // For f(a, b=1, *, c) called with three positional arguments and c, kw_from is 2 and defcount
    // 1, giving "from 1 to 2", while `given` is 3 and kwonly_given 1.
    PyObject* sig = defcount ? PyUnicode_FromFormat("from %zd to %d", s.kw_from - defcount,
                                                    s.kw_from)
                             : PyUnicode_FromFormat("%d", s.kw_from);
    if (!sig) return nullptr;
    PyObject* kwonly_sig =
        kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only "
                                            "argument%s)",
                                            given != 1 ? "s" : "", kwonly_given,
                                            kwonly_given != 1 ? "s" : "")
                     : PyUnicode_FromString("");
    // The noun after the first number is singular only for exactly one positional parameter
    // without a default; "was" is used only for one positional argument and no keyword-only ones.
    if (kwonly_sig)
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                     f->qualname, sig, (defcount || s.kw_from != 1) ? "s" : "", given,
                     kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
    Py_DECREF(sig);
    Py_XDECREF(kwonly_sig);
    return nullptr;
}

/// A keyword that names no parameter that can be given by keyword.
[[gnu::cold]] static PyObject* bad_keyword(FunctionObject* f, const FastSpec& s,
                                           PyObject* kwnames, PyObject* key) {
    // Named in parameter order, as Python names them.
    PyObject* posonly = PyList_New(0);
    // Only called when there is no **kwargs to take the keyword. If any keyword of the call names
    // a positional-only parameter, those are reported together, even if `key` itself is simply
    // unknown.
    if (!posonly) return nullptr;
    for (int i = 0; i < s.posonly; ++i) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
            // The outer loop runs over parameters and the inner one over the call's keywords, so
            // the names come out in definition order and not in call order.
            if (find_param(s, kw) == i && PyList_Append(posonly, kw) < 0) {
                Py_DECREF(posonly);
                return nullptr;
            }
        }
    }
    if (PyList_GET_SIZE(posonly)) {
        PyObject* sep = PyUnicode_FromString(", ");
        PyObject* names = sep ? PyUnicode_Join(sep, posonly) : nullptr;
        Py_XDECREF(sep);
        if (names)
            PyErr_Format(PyExc_TypeError,
                         "%U() got some positional-only arguments passed as keyword "
                         "arguments: '%U'",
                         f->qualname, names);
        Py_XDECREF(names);
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                     f->qualname, key);
    }
    Py_DECREF(posonly);
    return nullptr;
}

/// Parses a call that is not plain positional into `slot` (one entry per C++ parameter; *args
/// and **kwargs made here, new references in `made`). Returns false with the error set.
static bool parse_call(FunctionObject* f, const FastSpec& s, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, PyObject** slot,
                       PyObject** made /* [2]: *args, **kwargs */) {
    // Named parameters first, in `named` (by parameter index), then moved to their slots.
    PyObject* small[16];
    std::vector<PyObject*> big;
    PyObject** named = small;
    // The stack array serves up to 16 named parameters, which spares an allocation; the vector
    // takes over above that.
    if (s.n > 16) {
        big.resize(s.n);
        named = big.data();
    }
    // Positional arguments fill the parameters before kw_from, and everything else starts as null,
    // meaning "not given yet". The entries are borrowed from the call.
    for (int i = 0; i < s.n; ++i) named[i] = i < nargs && i < s.kw_from ? args[i] : nullptr;
    // In Python's order: the keywords are placed (and their errors raised) before too many
    // positional arguments are reported.
    if (nargs > s.kw_from && s.args_slot >= 0) {
        // For f(a, b, *args) called with four arguments, kw_from is 2, so args[2] and args[3] land
        // at places 0 and 1 of the tuple.
        made[0] = PyTuple_New(nargs - s.kw_from);
        if (!made[0]) return false;
        for (Py_ssize_t i = s.kw_from; i < nargs; ++i)
            PyTuple_SET_ITEM(made[0], i - s.kw_from, Py_NewRef(args[i]));
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int i = find_param(s, key);
        // find_param gives -1 for an unknown name, which is below posonly just as a
        // positional-only index is, so one test catches both.
        if (i < s.posonly) {
            // Unknown, or positional-only: **kwargs takes it when there is one.
            if (s.kwargs_slot >= 0) {
                // On a failure here or later, whatever `made` holds stays there, and call_parsed
                // releases it.
                if (!made[1] && !(made[1] = PyDict_New())) return false;
                if (PyDict_SetItem(made[1], key, args[nargs + k]) < 0) return false;
                continue;
            }
            bad_keyword(f, s, kwnames, key);
            return false;
        }
        // Defaults are not in place yet, so a non-null entry means the caller has already given
        // this parameter, by position or by keyword.
        if (named[i]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         f->qualname, key);
            return false;
        }
        named[i] = args[nargs + k];
    }
    if (nargs > s.kw_from && s.args_slot < 0) {
        too_many_positional(f, s, named, nargs);
        return false;
    }
    bool missing = false;
    // Defaults go in only after all given arguments are placed; earlier, they would look like
    // duplicates above and like given arguments in too_many_positional.
    for (int i = 0; i < s.n; ++i) {
        if (named[i]) continue;
        if (s.defaults[i])
            named[i] = s.defaults[i];
        else
            missing = true;
    }
    if (missing) {
        missing_arguments(f, s, named);
        return false;
    }
    // A declared *args or **kwargs slot is never null: without surplus arguments the callable gets
    // an empty tuple or an empty dict.
    if (s.args_slot >= 0 && !made[0] && !(made[0] = PyTuple_New(0))) return false;
    if (s.kwargs_slot >= 0 && !made[1] && !(made[1] = PyDict_New())) return false;
    // Slots follow the C++ parameter list, in which *args or **kwargs may sit between named
    // parameters, so the parameter index has to be mapped. The slots hold borrowed pointers; the
    // references stay with the caller's arguments, the spec and `made`.
    for (int i = 0; i < s.n; ++i) slot[s.slot(i)] = named[i];
    if (s.args_slot >= 0) slot[s.args_slot] = made[0];
    if (s.kwargs_slot >= 0) slot[s.kwargs_slot] = made[1];
    return true;
}

/// Sets "Argument '<name of slot>' has incorrect type (expected <expected>, got <type>)".
static void bad_argument(const FastSpec* s, int slot, const char* expected, PyObject* got) {
    // The name stays "?" when there is no spec or when the slot is not that of a named parameter,
    // such as the *args slot.
    const char* name = "?";
    if (s)
        for (int i = 0; i < s->n; ++i)
            if (s->slot(i) == slot) name = PyUnicode_AsUTF8(s->names[i]);
    if (!name) {
        PyErr_Clear();
        name = "?";
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got)->tp_name);
}

/// The checks of a kit::now function at its call, then its coroutine object.
static PyObject* defer_call(PyObject* self, const FastSpec& s, PyObject* const* args) {
    // Conversion errors show up at the call itself, as they do for a function that is not
    // deferred, and not at the first await. The body does not run here.
    try {
        s.call->check(args);
    } catch (const BadArgument& b) {
        // A bad argument is the caller's mistake, found before the body starts, so it gets no
        // traceback entry for this function; other exceptions do.
        bad_argument(&s, b.slot, b.expected, args[b.slot]);
        return nullptr;
    } catch (...) {
        set_error_from_current_exception();
        return body_failed(self);
    }
    return make_deferred(self, args, s.nslots);
}


/// Runs the C++ callable; its C++ exceptions become Python errors.
static inline PyObject* run_call(PyObject* self, const FastSpec& s, PyObject* const* args) {
    try {
        PyObject* r = s.call->call(args);
        // A null result means the callable has set a Python error itself. It falls through to
        // body_failed, like an exception just translated.
        if (__builtin_expect(r != nullptr, 1)) return r;
    } catch (const BadArgument& b) {
        bad_argument(&s, b.slot, b.expected, args[b.slot]);
        return nullptr;
    } catch (...) {
        set_error_from_current_exception();
    }
    return body_failed(self);
}

// Runs the body of a deferred function with the slot array of its call. `fn` must have a FastSpec,
// as it is read without a test.
PyObject* call_deferred(PyObject* fn, PyObject* const* args) {
    const FastSpec& s = *reinterpret_cast<FunctionObject*>(fn)->fast;
    return run_call(fn, s, args);  // the send that runs it counts the recursion level
}

/// A call that does not give exactly the parameters by position (defaults to fill in, keywords,
/// *args or **kwargs), kept out of line so that the common call's frame stays small.
static __attribute__((noinline)) PyObject* call_parsed(PyObject* self, const FastSpec& s,
                                                       PyObject* const* args, Py_ssize_t nargs,
                                                       PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* r;
    PyObject* small[16];
    std::vector<PyObject*> big;
    PyObject** buf = small;
    // Sized by slots and not by named parameters, because *args and **kwargs take a slot each.
    if (s.nslots > 16) {
        big.resize(s.nslots);
        buf = big.data();
    }
    if (!enter_recursive(" while calling a Python object")) return nullptr;
    // Taken only by functions of more than 8 parameters, since fn_call_fast handles the smaller
    // ones. Without *args and **kwargs the parameter index serves directly as the slot.
    if (s.plain && !kwnames && nargs >= s.min_pos && nargs <= s.kw_from) {
        // Positional arguments, the rest from their defaults.
        for (Py_ssize_t i = 0; i < nargs; ++i) buf[i] = args[i];
        for (int i = (int)nargs; i < s.n; ++i) buf[i] = s.defaults[i];
        r = s.deferred ? defer_call(self, s, buf) : run_call(self, s, buf);
        leave_recursive();
        adopt_coroutine(f, r, buf, s.nslots);
        return r;
    }
    PyObject* made[2] = {nullptr, nullptr};
    if (!parse_call(f, s, args, nargs, kwnames, buf, made)) {
        // parse_call can fail after making either object, so both are released here, null or not.
        Py_XDECREF(made[0]);
        Py_XDECREF(made[1]);
        leave_recursive();
        return nullptr;
    }
    r = s.deferred ? defer_call(self, s, buf) : run_call(self, s, buf);
    leave_recursive();
    adopt_coroutine(f, r, buf, s.nslots);
    // Released only after adopt_coroutine, which still reads the tuple and the dict through `buf`.
    Py_XDECREF(made[0]);
    Py_XDECREF(made[1]);
    return r;
}

// The body runs on the C stack without an interpreter frame: each call counts one level as
// Python counts its own calls, so natively recursive methods (a space containing itself) raise
// RecursionError.
static PyObject* fn_call_fast(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Only functions built with a FastSpec get this entry point, so `fast` is not tested for null.
    const FastSpec& s = *f->fast;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* small[8];
    PyObject* const* buf = args;
    // The commonest call, every parameter given by position, passes the caller's array straight on
    // without a copy. A keyword-only parameter makes kw_from smaller than n and rules this out.
    if (!(s.plain && !kwnames && nargs == s.n && s.kw_from == s.n)) {
        // For f(a, b=1) called with one argument, n is 2 and min_pos 1, so small[0] takes the
        // argument and small[1] the default. The array has 8 places, hence the limit on n.
        if (!(s.plain && !kwnames && nargs >= s.min_pos && nargs <= s.kw_from && s.n <= 8))
            return call_parsed(self, s, args, nargs, kwnames);
        // Positional arguments, the rest from their defaults.
        for (Py_ssize_t i = 0; i < nargs; ++i) small[i] = args[i];
        for (int i = (int)nargs; i < s.n; ++i) small[i] = s.defaults[i];
        buf = small;
    }
    if (!enter_recursive(" while calling a Python object")) return nullptr;
    PyObject* r = s.deferred ? defer_call(self, s, buf) : run_call(self, s, buf);
    leave_recursive();
    adopt_coroutine(f, r, buf, s.nslots);
    return r;
}

// ---- conversions of C++ parameters (function.hpp) ------------------------------------------

bool load_double(PyObject* o, double* out) {
    // The conversion functions return false for an object of an unsuitable type, with no error
    // set, and throw when a suitable object fails to convert. Looking at the type's slots first
    // keeps the two apart.
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!PyFloat_Check(o) && !(nb && (nb->nb_float || nb->nb_index))) return false;
    double v = PyFloat_AsDouble(o);
    // -1.0 is also a valid result, so the error indicator decides.
    if (v == -1.0 && PyErr_Occurred()) throw py::python_error();
    *out = v;
    return true;
}

// Accepts None as false and otherwise only types with a boolean slot. A list or a string, whose
// truth value Python takes from its length, is refused.
bool load_bool(PyObject* o, bool* out) {
    if (o == Py_None) {
        *out = false;
        return true;
    }
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_bool) return false;
    int r = nb->nb_bool(o);
    if (r < 0) throw py::python_error();
    *out = r != 0;
    return true;
}

// Returns a new reference to an int, or null without an error if the object is not an integer, as
// for a float, which has no index slot.
PyObject* load_index(PyObject* o) {
    if (PyLong_Check(o)) return Py_NewRef(o);
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_index) return nullptr;
    PyObject* i = PyNumber_Index(o);
    if (!i) throw py::python_error();
    return i;
}

// Never returns, so the range checks that call it need no return of their own.
[[noreturn]] static void too_large(const char* ctype) {
    PyErr_Format(PyExc_OverflowError, "Python int too large to convert to C %s", ctype);
    throw py::python_error();
}

// Range check for signed types: with lo -128 and hi 127, a value of 200 fits a long long but
// throws the overflow error.
long long signed_in(PyObject* i, long long lo, long long hi, const char* ctype) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    // A value outside long long also gives -1, but sets `overflow` and no Python error, so it
    // passes this test and is caught by the next line.
    if (v == -1 && PyErr_Occurred()) throw py::python_error();
    if (overflow || v < lo || v > hi) too_large(ctype);
    return v;
}

unsigned long long unsigned_in(PyObject* i, unsigned long long hi, const char* ctype) {
    // Negative values are sorted out first because PyLong_AsUnsignedLongLong raises OverflowError
    // for them as well, and the two cases have different messages.
    int negative = PyObject_RichCompareBool(i, py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::python_error();
    if (negative) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", ctype);
        throw py::python_error();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(i);
    // The largest unsigned long long has the same bits as the failure value, so it counts as a
    // failure only with an error set. An OverflowError is replaced by one that names the C type;
    // anything else goes on unchanged.
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::python_error();
        PyErr_Clear();
        too_large(ctype);
    }
    if (v > hi) too_large(ctype);
    return v;
}

// The UTF-8 text is cached inside the string object, so `*data` is valid only while `o` is alive.
// A string with a lone surrogate cannot be encoded and throws.
bool load_text(PyObject* o, const char** data, Py_ssize_t* size) {
    if (!PyUnicode_Check(o)) return false;
    *data = PyUnicode_AsUTF8AndSize(o, size);
    if (!*data) throw py::python_error();
    return true;
}

/// Names parameters left unnamed "arg<i>"; more names than parameters is a binding error
/// (std::logic_error at module import).
static void fill_names(ParamSpec& spec, int nnamed, const char* fname) {
    if ((int)spec.names.size() > nnamed)
        throw std::logic_error(std::string("kit: more parameter names than parameters for ") +
                               fname);
    while ((int)spec.names.size() < nnamed) {
        // The number is the parameter's place: with "x" given and three parameters, the others
        // become "arg1" and "arg2". A null default is added with each name, as the two vectors are
        // indexed together.
        spec.names.push_back("arg" + std::to_string(spec.names.size()));
        spec.defaults.emplace_back();
    }
}

// Must be called from inside a catch block: the bare throw raises the exception being handled
// again to find its type, and without one the program terminates. Handlers for derived types stand
// before std::exception, which would otherwise take them all.
void set_error_from_current_exception() {
    try {
        throw;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;  // Note [forced unwind]
#endif
    } catch (py::python_error& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        // Indexed by the number of e.type(), so the order here must follow that enumeration. A
        // value past the end becomes RuntimeError.
        static PyObject* const* const kinds[] = {
            &PyExc_RuntimeError, &PyExc_StopIteration, &PyExc_IndexError,
            &PyExc_KeyError,     &PyExc_ValueError,    &PyExc_TypeError,
            &PyExc_BufferError,  &PyExc_ImportError,   &PyExc_AttributeError,
        };
        auto k = (std::size_t)e.type();
        PyErr_SetString(k < sizeof(kinds) / sizeof(kinds[0]) ? *kinds[k] : PyExc_RuntimeError,
                        e.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "std::bad_alloc");
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::bad_cast&) {
        PyErr_SetString(PyExc_TypeError, "unable to convert a Python object to a C++ value");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unhandled C++ exception");
    }
}

// Reading the function through a class gives the function itself; reading it through an instance
// gives a method bound to that instance.
static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Instances of a heap type own a reference to their type, so the type is visited too. Each member
// visited here must be one this object owns a reference to, or the collector's counts go wrong.
// The names are plain strings and cannot be part of a cycle.
static int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->impl);
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->tb_codes);
    if (f->fast)
        for (PyObject* d : f->fast->defaults) Py_VISIT(d);
    return 0;
}

// Only the dict is cleared: a cleared function can still be called (by a finalizer of the same
// garbage) without crashing, and the implementation is never part of a cycle on its own.
static int fn_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->dict);
    return 0;
}

static void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    // Untracking comes first, so that a collection started by one of the releases below cannot
    // visit a half-destroyed object. Weak references go next, while the fields are still intact
    // for their callbacks.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->impl);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->tb_codes);
    // Also reached for an object new_function gave up on, so members may be null; Py_CLEAR and
    // delete both accept that.
    delete f->fast;
    f->fast = nullptr;
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    tp->tp_free(self);
    // The type is released last, because tp_free is read through it.
    Py_DECREF(tp);
}

static PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// A string returned from __reduce__ makes pickle store a global name. The module part comes from
// the __module__ entry that new_function puts in the dict.
static PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickled by reference: module + qualified name.
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

static PyObject* fn_get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}
static int fn_set_name(PyObject* self, PyObject* v, void*) {
    // `v` is null when the attribute is being deleted, which is refused like a value of the wrong
    // type, so the name is never null after construction.
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->name, Py_NewRef(v));
    return 0;
}
static PyObject* fn_get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
static int fn_set_qualname(PyObject* self, PyObject* v, void*) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    // The new name is used from now on in the repr, in call errors and in traceback entries. The
    // __code__ stub keeps the name it was made with.
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->qualname, Py_NewRef(v));
    return 0;
}

/// Module name -> {annotation name -> "module" or "module:attribute"} (kit::annotation_names).
/// Leaked on purpose: destroying Python objects after finalisation is unsafe.
static py::dict& annotation_registry() {
    // Created at the first use and not at load time, since making a dict needs a running
    // interpreter.
    static py::dict* r = new py::dict();
    return *r;
}

static py::object resolve_annotation_name(py::handle spec) {
    std::string text = py::cast<std::string>(py::str(spec));
    // For "pkg.mod:Cls" the colon is at 7, so "pkg.mod" is imported and "Cls" is read from it.
    // Without a colon the module itself is the value. The part after the colon is looked up as one
    // name; dots in it are not followed.
    std::size_t colon = text.find(':');
    py::object mod = py::module_::import_(text.substr(0, colon).c_str());
    if (colon == std::string::npos) return mod;
    return mod.attr(text.substr(colon + 1).c_str());
}

// Note [function globals]: a Python function's __globals__ is its module's namespace, where
// typing.get_type_hints evaluates text annotations. A kit module binds no typing names and
// imports no annotation-only classes (they may be heavy or cyclic), so a kit function's
// __globals__ is a fresh namespace: typing's public names, the module's registered annotation
// names (imported now), then the module's own namespace.
static PyObject* fn_get_globals(PyObject* self, void*) {
    try {
        // Built anew at every access, so a change to the result reaches neither the module nor a
        // later access. Later steps overwrite earlier ones, which lets the module's own names win
        // over those of typing.
        py::dict ns;
        py::object typing = py::module_::import_("typing");
        for (py::handle name : py::iter(typing.attr("__all__")))
            ns[name] = py::getattr(typing, name);
        // The dict is null once fn_clear has run; then only the names of typing are returned.
        py::object dict = py::borrow(reinterpret_cast<FunctionObject*>(self)->dict);
        py::object module_name = dict ? py::borrow(PyDict_GetItemString(dict.ptr(), "__module__"))
                                      : py::object();
        if (module_name && PyUnicode_Check(module_name.ptr())) {
            PyObject* names = PyDict_GetItemWithError(annotation_registry().ptr(),
                                                      module_name.ptr());
            if (!names && PyErr_Occurred()) throw py::python_error();
            if (names) {
                // Resolving a name imports modules, and their code may register more names for
                // this same module. Walking a copy keeps that from changing the dict during the
                // iteration.
                py::dict snapshot = py::borrow<py::dict>(names).attr("copy")();
                for (auto [name, spec] : snapshot) ns[name] = resolve_annotation_name(spec);
            }
            PyObject* modules = PySys_GetObject("modules");  // borrowed
            // A module that is not in sys.modules adds nothing, and that is no error.
            PyObject* mod = modules ? PyDict_GetItemWithError(modules, module_name.ptr())
                                    : nullptr;
            if (!mod && PyErr_Occurred()) throw py::python_error();
            if (mod) {
                py::object own = py::borrow(mod).attr("__dict__");
                ns.attr("update")(own);
            }
        }
        return ns.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// The calls use the defaults given at the definition: they are shown, never replaced.
static PyObject* fn_get_defaults(PyObject* self, void*) {
    // The tuple, or None, can be handed out itself because neither can be changed.
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->defaults);
}
static PyObject* fn_get_kwdefaults(PyObject* self, void*) {
    PyObject* d = reinterpret_cast<FunctionObject*>(self)->kwdefaults;
    return d == Py_None ? Py_NewRef(d) : PyDict_Copy(d);  // a copy: changing it changes nothing
}
// Serves both attributes, for assignment and deletion alike; `which` is the attribute's name,
// taken from the closure field of fn_getset.
static int fn_set_defaults(PyObject* self, PyObject*, void* which) {
    PyErr_Format(PyExc_AttributeError,
                 "%s of native function '%U' cannot be changed: its calls use the defaults it "
                 "was defined with",
                 static_cast<const char*>(which), reinterpret_cast<FunctionObject*>(self)->qualname);
    return -1;
}

// The last field of an entry is the closure passed to its getter and setter; only the two defaults
// attributes use it, to share one setter.
static PyGetSetDef fn_getset[] = {
    {"__globals__", fn_get_globals, nullptr, nullptr, nullptr},
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, fn_set_defaults, nullptr, (void*)"__defaults__"},
    {"__kwdefaults__", fn_get_kwdefaults, fn_set_defaults, nullptr, (void*)"__kwdefaults__"},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These three names are read by the type creation call, which copies the offsets into the type.
// Without them, instances would have no usable dict, weak references or vectorcall entry.
static PyMemberDef fn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Returns a new reference, or null with an error set. PyVectorcall_Call as the call slot sends
// ordinary calls through each object's own `vectorcall` pointer, so both ways of calling end in
// the same function. The method descriptor flag lets the interpreter call a method with the
// instance as first argument, without making a bound method.
PyTypeObject* create_function_type(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_call, (void*)PyVectorcall_Call},
        {Py_tp_descr_get, (void*)fn_descr_get},
        {Py_tp_traverse, (void*)fn_traverse},
        {Py_tp_clear, (void*)fn_clear},
        {Py_tp_dealloc, (void*)fn_dealloc},
        {Py_tp_repr, (void*)fn_repr},
        {Py_tp_getset, fn_getset},
        {Py_tp_members, fn_members},
        {Py_tp_methods, fn_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tarvo_core._kit.function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

static py::object code_stub(const ParamSpec& s, const char* name, const std::string& qualname,
                            py::handle module_name) {
    // Compiles an empty Python function with the same parameter list and takes its code object, so
    // tools that read __code__ find the names, counts and flags. Parameter names therefore have to
    // be valid Python identifiers, or compile raises. Defaults are left out; they are kept in
    // __defaults__ and __kwdefaults__.
    std::ostringstream src;
    src << (s.is_coroutine ? "async def " : "def ") << "f(";
    bool first = true;
    auto sep = [&] {
        if (!first) src << ", ";
        first = false;
    };
    int n = (int)s.names.size();
    int kw_from = s.kwonly_from < 0 ? n : s.kwonly_from;
    // Names a, b, c with posonly 1 and kwonly_from 2 give "def f(a, /, b, *, c): pass": the slash
    // follows index 0, and the star comes before index 2.
    for (int i = 0; i < kw_from; ++i) {
        sep();
        src << s.names[i];
        if (s.posonly && i == s.posonly - 1) src << ", /";
    }
    if (s.varargs) {
        sep();
        src << "*args";
    } else if (kw_from < n) {
        // A bare star is written only if a name follows it, as Python's syntax demands. After
        // *args none is needed, since the names behind it are keyword-only anyway.
        sep();
        src << "*";
    }
    for (int i = kw_from; i < n; ++i) {
        sep();
        src << s.names[i];
    }
    if (s.varkw) {
        sep();
        src << "**kwargs";
    }
    src << "): pass\n";
    py::dict ns;
    py::object builtins = py::module_::import_("builtins");
    std::string filename = "<" + std::string(py::str(module_name)) + ">";
    py::object code = builtins.attr("compile")(src.str(), filename, "exec");
    builtins.attr("exec")(code, ns);
    // The stub is compiled as "f", whatever the real name is, and given its proper names here.
    return ns["f"].attr("__code__").attr("replace")(py::arg("co_name") = name,
                                                    py::arg("co_qualname") = qualname);
}

static py::object new_function(PyObject* impl, FastSpec* fast, const Named& name_at,
                               const std::string& qualname, py::handle module_name,
                               ParamSpec& spec) {
    // Takes ownership of `impl` and `fast` whatever happens: they are freed by hand if the object
    // cannot be allocated, and by fn_dealloc afterwards.
    const char* name = name_at.text;
    PyTypeObject* tp = types().function;
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) {
        Py_XDECREF(impl);
        delete fast;
        throw py::python_error();
    }
    // PyObject_GC_New leaves the fields uninitialised, so each one is set before the object is
    // tracked and before anything can throw; the collector and fn_dealloc read them all.
    f->impl = impl;
    f->fast = fast;
    f->name = PyUnicode_FromString(name);
    f->qualname = PyUnicode_FromStringAndSize(qualname.data(), (Py_ssize_t)qualname.size());
    f->dict = PyDict_New();
    f->weakrefs = nullptr;
    f->vectorcall = fast ? fn_call_fast : fn_vectorcall;
    f->is_coroutine = spec.is_coroutine ? 1 : 0;
    f->fast_deferred = fast && fast->deferred ? 1 : 0;
    f->defaults = Py_NewRef(Py_None);
    f->kwdefaults = Py_NewRef(Py_None);
    f->def_file = name_at.file;
    f->def_line = name_at.line;
    f->tb_codes = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    // From here `self` owns the object, and an exception in the steps below frees it with all it
    // holds.
    py::object self = py::steal<py::object>(reinterpret_cast<PyObject*>(f));
    if (!f->name || !f->qualname || !f->dict) throw py::python_error();

    py::dict d = py::borrow<py::dict>(f->dict);
    d["__module__"] = module_name;
    d["__doc__"] = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    d["__code__"] = code_stub(spec, name, qualname, module_name);
    int n = (int)spec.names.size();
    int kw_from = spec.kwonly_from < 0 ? n : spec.kwonly_from;
    // Holds only the defaults that exist: parameters a, b=1 give (1,), which Python matches to the
    // last positional parameters. With no defaults at all, both attributes stay None.
    py::list defaults;
    for (int i = 0; i < kw_from; ++i)
        if (spec.defaults[i]) defaults.append(spec.defaults[i]);
    if (!defaults.empty()) Py_SETREF(f->defaults, py::tuple(defaults).release().ptr());
    py::dict kwdefaults;
    for (int i = kw_from; i < n; ++i)
        if (spec.defaults[i]) kwdefaults[py::str(spec.names[i])] = spec.defaults[i];
    if (!kwdefaults.empty()) Py_SETREF(f->kwdefaults, kwdefaults.release().ptr());
    d["__annotations__"] = py::dict();
    // asyncio.iscoroutinefunction recognises a function by this marker object, which is needed
    // because the function type here is not Python's own.
    if (spec.is_coroutine)
        d["_is_coroutine"] = py::module_::import_("asyncio.coroutines").attr("_is_coroutine");
    else
        d["_is_coroutine"] = py::bool_(false);
    if (spec.is_abstract) d["__isabstractmethod__"] = py::bool_(true);
    return self;
}

py::object make_function(py::object impl, const Named& name, const std::string& qualname,
                         py::handle module_name, ParamSpec& spec) {
    // Without a FastSpec the new object is called through fn_vectorcall, which forwards to `impl`.
    return new_function(impl.release().ptr(), nullptr, name, qualname, module_name, spec);
}

py::object make_kit_function(FastCall* call_ptr, const Layout& layout, const Named& name_at,
                             const char* qualname_text, py::handle module_name,
                             const Extra* extras, int nextras) {
    const char* name = name_at.text;
    // Owned from the first moment, so the callable is freed if anything below throws.
    std::unique_ptr<FastCall> call(call_ptr);
    ParamSpec spec;
    for (int i = 0; i < nextras; ++i) {
        const Extra& e = extras[i];
        // The order of the extras matters, as the two markers record how many names came before
        // them: arg a, pos_only, arg b, kw_only, arg c gives posonly 1 and kwonly_from 2.
        switch (e.kind) {
            case Extra::arg:
                spec.names.emplace_back(e.text ? e.text : "");
                spec.defaults.emplace_back(py::borrow(e.value));
                break;
            case Extra::kw_only: spec.kwonly_from = (int)spec.names.size(); break;
            case Extra::pos_only: spec.posonly = (int)spec.names.size(); break;
            case Extra::doc: spec.doc = e.text; break;
            case Extra::abstract: spec.is_abstract = true; break;
            case Extra::none: break;
        }
    }
    spec.varargs = layout.args_slot >= 0;
    spec.varkw = layout.kwargs_slot >= 0;
    // Named parameters that follow *args in the C++ list can only be given by keyword, as in
    // Python. An explicit kw_only marker takes precedence.
    if (spec.varargs && spec.kwonly_from < 0 && layout.args_pos < (int)spec.names.size())
        spec.kwonly_from = layout.args_pos;
    spec.is_coroutine = layout.coroutine;
    // *args and **kwargs use slots but have no entry among the names: four slots with both leave
    // two named parameters.
    int nnamed = layout.count - (int)spec.varargs - (int)spec.varkw;
    if ((int)spec.names.size() != nnamed) fill_names(spec, nnamed, name);
    std::string qualname(qualname_text);
    py::object mod = module_name ? py::borrow(module_name) : py::object(py::str("tarvo_core"));

    auto fast = std::make_unique<FastSpec>();
    fast->args_slot = layout.args_slot;
    fast->kwargs_slot = layout.kwargs_slot;
    fast->nslots = layout.count;
    fast->plain = layout.args_slot < 0 && layout.kwargs_slot < 0;
    fast->deferred = layout.deferred;
    fast->n = (int)spec.names.size();
    fast->kw_from = spec.kwonly_from < 0 ? fast->n : spec.kwonly_from;
    fast->posonly = spec.posonly;
    for (int i = 0; i < fast->n; ++i) {
        PyObject* nm = PyUnicode_FromString(spec.names[i].c_str());
        if (!nm) throw py::python_error();
        // Interning is what lets find_param match most keywords by pointer.
        PyUnicode_InternInPlace(&nm);
        fast->names.push_back(nm);
        // The spec takes a reference of its own, which its destructor releases.
        fast->defaults.push_back(spec.defaults[i] ? spec.defaults[i].inc_ref().ptr() : nullptr);
    }
    // The fewest positional arguments that complete a call, found by stepping back over trailing
    // defaults. For f(a, b=1, *, c=2), n is 3 and it drops to 1.
    fast->min_pos = fast->n;
    while (fast->min_pos > 0 && fast->defaults[fast->min_pos - 1]) --fast->min_pos;
    // For f(a, *, c), n is 2 and kw_from 1, so min_pos stays 2 and becomes 3. No count is both at
    // least 3 and at most kw_from, so such calls go to parse_call.
    if (fast->min_pos > fast->kw_from) fast->min_pos = fast->n + 1;  // keyword-only required
    // Ownership passes to the spec only now that nothing is left to fail in filling it, and the
    // spec goes to new_function in the same way.
    fast->call = call.release();
    return new_function(nullptr, fast.release(), name_at, qualname, mod, spec);
}

}  // namespace detail

py::object wraps(py::object wrapper, py::handle wrapped) {
    // functools.wraps merges the wrapped function's __dict__ into the wrapper's. Kit functions
    // keep __code__ and _is_coroutine there, so these would be overwritten by those of `wrapped`.
    // The copy must be taken first, and both keys must be in the wrapper's dict.
    py::dict own = py::borrow<py::dict>(wrapper.attr("__dict__")).attr("copy")();
    wrapper = py::module_::import_("functools").attr("wraps")(wrapped)(wrapper);
    // The wrapper keeps describing its own parameters and its own kind, sync or async, while name,
    // docstring and the rest come from `wrapped`.
    for (const char* k : {"__code__", "_is_coroutine"}) py::setattr(wrapper, k, own[k]);
    return wrapper;
}

// Compares the exact type, so Python's own functions and bound methods of kit functions give
// false.
bool is_function(py::handle obj) { return Py_IS_TYPE(obj.ptr(), detail::types().function); }

// Only text is stored; nothing is imported until __globals__ is read.
void annotation_names(py::handle module_name,
                      std::initializer_list<std::pair<const char*, const char*>> names) {
    py::dict& registry = detail::annotation_registry();
    py::object key = py::str(module_name);
    // Repeated calls for one module add to the same dict, and a name given again replaces its
    // earlier entry.
    if (!registry.contains(key)) registry[key] = py::dict();
    py::dict own = py::borrow<py::dict>(registry[key]);
    for (const auto& [name, spec] : names) own[name] = py::str(spec);
}

}  // namespace kit
