// Bodies of abstract operations: a bare NotImplementedError, raised at the call (plain
// operations) or when the coroutine is awaited.
#pragma once
#include <kit/coro.hpp>

namespace abstractbody {
namespace py = kit::py;

[[noreturn]] inline void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::python_error();
}

inline kit::Async unimplemented() {
    not_implemented();
    co_return py::none();
}

}  // namespace abstractbody
