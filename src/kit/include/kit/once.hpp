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
