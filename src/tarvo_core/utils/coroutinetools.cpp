// Coroutine runners and event-loop helpers.
#include <kit/kit.hpp>

namespace py = pybind11;

namespace {

py::object get_or_create_event_loop() {
    py::module_ asyncio = kit::import("asyncio");
    py::object vi = kit::import("sys").attr("version_info");
    // Major and minor are compared each on its own.
    bool current = vi.attr("major").cast<long>() >= 3 && vi.attr("minor").cast<long>() >= 10;
    if (!current) return asyncio.attr("get_event_loop")();
    try {
        return asyncio.attr("get_running_loop")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    try {
        py::object loop = asyncio.attr("get_event_loop_policy")().attr("get_event_loop")();
        if (!loop.is_none() && !PyObject_IsTrue(loop.attr("is_closed")().ptr())) return loop;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    py::object loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
    return loop;
}

py::object get_event_loop() {
    py::module_ asyncio = kit::import("asyncio");
    try {
        return asyncio.attr("get_event_loop")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    return asyncio.attr("new_event_loop")();
}

bool is_async_func(py::object func) {
    static const kit::Lazy compiled_is_coroutine("tarvo_core.utils.compiledtools", "is_coroutine");
    py::module_ inspect = kit::import("inspect");
    if (PyObject_IsTrue(compiled_is_coroutine(func).ptr())) return true;
    if (PyObject_IsTrue(inspect.attr("iscoroutinefunction")(func).ptr())) return true;
    return PyObject_IsTrue(inspect.attr("isasyncgenfunction")(func).ptr()) == 1;
}

}  // namespace

PYBIND11_MODULE(coroutinetools, m) {
    m.doc() = "Running coroutines from synchronous code, and event-loop helpers.";
    py::object f = kit::def(m, "get_or_create_event_loop", &get_or_create_event_loop);
    f.attr("__annotations__")["return"] = kit::import("asyncio").attr("BaseEventLoop");
    kit::def(m, "get_event_loop", &get_event_loop);
    kit::def(m, "is_async_func", &is_async_func, py::arg("func"));
}
