#include "internal.hpp"

namespace kit::detail {
namespace py = pybind11;

static Types* g_types = nullptr;
static constexpr const char* kCapsule = "tarvo_core._kit._C_API";

Types& types() {
    if (!g_types) {
        py::module_ k = py::module_::import("tarvo_core._kit");
        py::object cap = k.attr("_C_API");
        void* p = PyCapsule_GetPointer(cap.ptr(), kCapsule);
        if (!p) throw py::error_already_set();
        g_types = static_cast<Types*>(p);
    }
    return *g_types;
}

void install(py::module_& m) {
    static Types t{};
    t.function = create_function_type(m.ptr());
    t.coroutine = create_coroutine_type(m.ptr());
    if (!t.function || !t.coroutine) throw py::error_already_set();
    g_types = &t;
    m.attr("function") = py::handle(reinterpret_cast<PyObject*>(t.function));
    m.attr("coroutine") = py::handle(reinterpret_cast<PyObject*>(t.coroutine));
    m.attr("_C_API") = py::reinterpret_steal<py::object>(PyCapsule_New(&t, kCapsule, nullptr));
}

}  // namespace kit::detail
