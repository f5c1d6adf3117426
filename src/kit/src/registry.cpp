/*
 * Creates the two shared types when `_kit` is initialised and hands them out through `types`;
 * `module_init` imports `_kit` if that has not happened yet.
 */
#include "internal.hpp"
#include "kit/kit.hpp"

namespace kit::detail {

static Types g_types{};
static bool g_installed = false;

Types& types() { return g_types; }

void install(py::handle m) {
    g_types.function = create_function_type(m.ptr());
    g_types.coroutine = create_coroutine_type(m.ptr());
    if (!g_types.function || !g_types.coroutine) throw py::python_error();
    // Set only once both types exist, so a failed install is not taken for a finished one.
    g_installed = true;
    m.attr("function") = py::handle(reinterpret_cast<PyObject*>(g_types.function));
    m.attr("coroutine") = py::handle(reinterpret_cast<PyObject*>(g_types.coroutine));
}

void module_init() {
    if (g_installed) return;
    PyObject* k = PyImport_ImportModule("tarvo_core._kit");
    if (!k) throw py::python_error();
    // The import is wanted for its effect; sys.modules keeps the module alive.
    Py_DECREF(k);
}

}  // namespace kit::detail
