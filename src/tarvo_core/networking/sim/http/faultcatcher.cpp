// Decorators for HTTP request handlers: a failure other than TarvoException leaves the handler
// as a TarvoException record (raised, or answered as a 500 JSON response).
#include <kit/kit.hpp>

#include "pyerrors.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kDoc = "Decorator to catch and log exceptions for HTTP requests.";

py::object record_of(py::python_error& e) {
    py::object exc = pyerrors::caught(e);
    py::str message = pyerrors::exception_text(exc);
    py::str trace = pyerrors::format_trace(exc);
    return kit::import("tarvo_core.networking.exception")
        .attr("TarvoException")(py::arg("error_type") = "Exception",
                                py::arg("error_message") = message,
                                py::arg("stack_trace") = trace);
}

bool is_tarvo(py::python_error& e) {
    return e.matches(kit::import("tarvo_core.networking.exception").attr("TarvoException"));
}

py::object call_sync(py::handle func, py::args args, py::kwargs kwargs) {
    try {
        return func(*args, **kwargs);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception) || is_tarvo(e)) throw;
        py::object record;
        try {
            record = record_of(e);
        } catch (py::python_error& inner) {
            pyerrors::raise_object_in_context(e, pyerrors::caught(inner));
        }
        pyerrors::raise_object_in_context(e, record);
    }
}

kit::Async call_async(py::object func, py::args args, py::kwargs kwargs) {
    std::optional<py::python_error> error;
    try {
        py::object r = co_await kit::await(func(*args, **kwargs));
        co_return r;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception) || is_tarvo(e)) throw;
        error.emplace(std::move(e));
    }
    py::object response;
    try {
        py::object Response = kit::import("aiohttp.web").attr("Response");
        py::object dumps = kit::import("json").attr("dumps");
        py::object record = record_of(*error);
        response = Response(py::arg("status") = 500, py::arg("content_type") = "application/json",
                            py::arg("body") = dumps(record.attr("to_json")()));
    } catch (py::python_error& inner) {
        pyerrors::raise_object_in_context(*error, pyerrors::caught(inner));
    }
    co_return response;
}

}  // namespace

KIT_MODULE(faultcatcher, m) {
    m.doc() = "Exception decorators for HTTP request handlers.";
    py::object mod = m.attr("__name__");
    m.attr("functools") = kit::import("functools");
    m.attr("json") = kit::import("json");
    m.attr("traceback") = kit::import("traceback");
    m.attr("TarvoException") = kit::import("tarvo_core.networking.exception").attr("TarvoException");

    kit::def(
        m, "http_faultcatcher",
        [mod](py::object func) {
            py::object wrapper = kit::function(
                mod, "wrapper", "http_faultcatcher.<locals>.wrapper",
                [func](py::args args, py::kwargs kwargs) { return call_sync(func, args, kwargs); });
            return kit::wraps(wrapper, func);
        },
        py::arg("func"), kit::doc(kDoc));
    kit::def(
        m, "http_faultcatcher_async",
        [mod](py::object func) {
            py::object wrapper = kit::function(
                mod, "wrapper", "http_faultcatcher_async.<locals>.wrapper",
                [func](py::args args, py::kwargs kwargs) -> kit::Async {
                    return call_async(func, args, kwargs);
                });
            return kit::wraps(wrapper, func);
        },
        py::arg("func"), kit::doc(kDoc));
}
