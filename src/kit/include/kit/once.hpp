// Process-wide caches whose filling runs Python code.
//
// Note [caches under the GIL]: such a cache (an imported module, a module's function) is a plain
// pointer set with the GIL held, never a function-local static with a dynamic initializer: an
// import can release the GIL, and a second thread would then wait on the static's guard while
// holding the GIL the first one needs back. Cached objects are leaked on purpose: destructors of
// static Python objects would run after the interpreter has finalised.
#pragma once
#include <Python.h>
#include "kit/py.hpp"

#include "kit/name.hpp"

namespace kit {

/// The object make() returns, made on first use and kept for the process in `slot` (a static
/// PyObject* initialised to nullptr).
template <class F>
inline py::handle once(PyObject*& slot, F&& make) {
    if (!slot) {
        py::object made = make();
        if (!slot) slot = made.release().ptr();  // another thread may have filled it meanwhile
    }
    return slot;
}

/// Note [one copy per process]: modules are built with hidden symbols, so a function-local
/// static in a shared header is a separate object in every module that includes it. Native state
/// that code of several modules must see together (one module notes what another's loop reads)
/// lives in the kit instead: `shared_state<T, Key>()` is the one T of the process stored under
/// `Key`, made on first use (with the GIL held) and kept for the process. Every module must use
/// the same T for a key (the same header, built in one tree).
KIT_API void* shared_slot(const char* key, void* (*make)());

template <class T, Lit Key>
inline T& shared_state() {
    static T* p = nullptr;  // this module's pointer to the process's one T
    if (!p) p = static_cast<T*>(shared_slot(Key.value, [] { return static_cast<void*>(new T()); }));
    return *p;
}

/// The module Name, imported on first use and kept for the process.
template <Lit Name>
inline py::handle module() {
    static PyObject* m = nullptr;
    return once(m, [] { return py::module_::import_(Name.value); });
}

/// Name's attribute Attr, looked up on first use and kept for the process.
template <Lit Name, Lit Attr>
inline py::handle module_attr() {
    static PyObject* a = nullptr;
    return once(a, [] { return py::object(module<Name>().attr(kit::name<Attr>())); });
}

}  // namespace kit
