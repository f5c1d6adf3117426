// Call-time look-ups, the package logger and GIL release.
//
// Cache policy: imported modules and interned names may be cached once per process; everything
// that tests patch or that can change (settings, client factories, running loop) is looked up
// when the call runs, through kit::lazy.
#pragma once
#include "kit/py.hpp"
#include <string>

namespace kit {

/// `module.attr` resolved anew at every call (sys.modules hit after the first import).
class Lazy {
  public:
    Lazy(const char* module, const char* attr) : module_(module), attr_(attr) {}
    py::object get() const { return py::module_::import_(module_).attr(attr_); }
    template <class... A>
    py::object operator()(A&&... a) const {
        return get()(std::forward<A>(a)...);
    }

  private:
    const char* module_;
    const char* attr_;
};
inline Lazy lazy(const char* module, const char* attr) { return Lazy(module, attr); }

/// module.<name> read at call time: a module's own namespace first (where attribute access on a
/// module finds it), else ordinary attribute access, so a module-level __getattr__ and the usual
/// AttributeError behave as `module.name` does.
inline py::object module_attr(py::handle module, py::handle name) {
    if (PyModule_CheckExact(module.ptr())) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr());
        if (v) return py::borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::python_error();
    }
    return module.attr(name);
}

/// What attribute lookup on the type `tp` finds for `name` (an interned str): the value in the
/// first class dict along its MRO that holds the name, borrowed, or null when none does (no error
/// is left set, as for a plain miss). Class dicts are keyed by str, so no Python code runs.
inline PyObject* type_member(PyTypeObject* tp, PyObject* name) {
    PyObject* mro = tp->tp_mro;
    if (!mro) {
        PyObject* v = tp->tp_dict ? PyDict_GetItemWithError(tp->tp_dict, name) : nullptr;
        if (!v) PyErr_Clear();
        return v;
    }
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        if (PyObject* v = PyDict_GetItemWithError(dict, name)) return v;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

/// Imports a module (cheap after the first time).
inline py::module_ import(const char* name) { return py::module_::import_(name); }

/// `tarvo_core.utils.logger.get_logger(name)`; call once at module import and keep the result.
KIT_API py::object logger(const char* module_name);

/// Releases the GIL for a blocking wait; touch no Python object inside.
///
/// Note [threads at exit]: a thread still running native frames when the interpreter finalizes
/// is ended by unwinding (Note [forced unwind]), and its frames' py::object destructors then run
/// without the GIL. A native loop on a background thread must be stopped by its owner before
/// that (e.g. an atexit hook that sets an Event the loop waits on, then joins the thread). A join
/// whose bound runs out leaves the thread to that unwinding: where the loop's remaining work can
/// be cut short, bound the work instead and join without a bound.
using nogil = py::gil_scoped_release;

/// getattr(obj, name, default) that swallows only AttributeError (py::getattr with a default
/// swallows every error).
KIT_API py::object getattr_or(py::handle obj, const char* name, py::object default_value);

/// bool(obj), raising what __bool__ raises.
KIT_API bool truthy(py::handle obj);

/// hasattr(obj, name): only AttributeError means "no"; other errors propagate, and a name that
/// is not a str raises the interpreter's TypeError.
KIT_API bool has_attr(py::handle obj, py::handle name);

/// builtins.<name>, e.g. kit::builtin("int") for annotations.
KIT_API py::object builtin(const char* name);

/// typing.<name>[args], e.g. kit::typing("Optional", kit::builtin("str")).
KIT_API py::object typing(const char* name);
KIT_API py::object typing(const char* name, py::object arg);
KIT_API py::object typing(const char* name, py::tuple args);

}  // namespace kit
