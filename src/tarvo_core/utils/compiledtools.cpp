// Coroutine detection that also recognises natively compiled coroutine functions.
// Private to the package.
#include <kit/kit.hpp>

namespace py = kit::py;

namespace {

constexpr const char* kNotCoroutine = "Function is not a coroutine";

long co_coroutine() {
    static long flag = py::cast<long>(kit::import("inspect").attr("CO_COROUTINE"));
    return flag;
}

// fn.__code__.co_flags & CO_COROUTINE; null when an AttributeError says there is none.
py::object flag_probe(py::handle fn) {
    try {
        return py::object(py::object(fn.attr("__code__")).attr("co_flags")) &
               py::int_(co_coroutine());
    } catch (py::python_error& e) {
        if (e.matches(PyExc_AttributeError)) return py::object();
        throw;
    }
}

// fn._is_coroutine, False when missing; errors other than AttributeError propagate.
py::object marker_probe(py::handle fn) {
    PyObject* v = PyObject_GetAttrString(fn.ptr(), "_is_coroutine");
    if (v) return py::steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
    PyErr_Clear();
    return py::bool_(false);
}

bool is_coroutine(py::object fn) {
    py::object flag = flag_probe(fn);
    py::object marker = marker_probe(fn);  // always probed, also when the flag is set
    if (flag && kit::truthy(flag)) return true;
    return kit::truthy(marker);
}

kit::Async await_checked(py::object fn, py::args args, py::kwargs kwargs) {
    // No exception is caught here: an fn without __code__ raises AttributeError.
    kit::Held flag = py::object(py::object(fn.attr("__code__")).attr("co_flags")) &
                      py::int_(co_coroutine());
    bool ok = kit::truthy(flag);
    if (!ok) ok = kit::truthy(marker_probe(fn));
    if (!ok) throw py::type_error(kNotCoroutine);
    py::object r = co_await kit::await(fn(*args, **kwargs));
    co_return r;
}

kit::Async await_handler(py::object handler, py::object request, py::object context) {
    py::object r = co_await kit::await(handler(request, context));
    co_return r;
}

}  // namespace

KIT_MODULE(compiledtools, m) {
    m.doc() = "Coroutine detection for natively compiled coroutine functions (package-private).";
    m.attr("CO_COROUTINE") = py::int_(co_coroutine());
    py::object mod_name = m.attr("__name__");

    kit::def(m, "is_coroutine", [](py::object fn) { return is_coroutine(fn); }, py::arg("fn"),
             kit::doc("Whether ``fn`` is a coroutine function, interpreted or compiled to "
                      "native code.\n\n"
                      "A compiled coroutine function carries asyncio's ``_is_coroutine``\n"
                      "marker in place of the ``CO_COROUTINE`` flag of its code; both are\n"
                      "probed. A bound method answers as its function.\n\n"
                      "Args:\n"
                      "    fn: Any object.\n\n"
                      "Returns:\n"
                      "    True or False, nothing else."));

    kit::def(
        m, "grpc_coroutine_wrapper",
        [mod_name](py::object fn) {
            py::object wrapper = kit::function(
                mod_name, "wrapper", "grpc_coroutine_wrapper.<locals>.wrapper",
                [fn](py::args args, py::kwargs kwargs) -> kit::Async {
                    return await_checked(fn, args, kwargs);
                });
            return kit::wraps(wrapper, fn);
        },
        py::arg("fn"),
        kit::doc("Wrap a coroutine function so that its coroutine checks it before awaiting "
                 "it.\n\n"
                 "The wrapper carries ``fn``'s metadata (``functools.wraps``). Each await\n"
                 "tests ``fn`` anew and then awaits ``fn(*args, **kwargs)``.\n\n"
                 "Args:\n"
                 "    fn: The coroutine function.\n\n"
                 "Returns:\n"
                 "    A coroutine function ``wrapper(*args, **kwargs)``.\n\n"
                 "Raises:\n"
                 "    TypeError: On await, \"Function is not a coroutine\" when ``fn`` is not\n"
                 "        one.\n"
                 "    AttributeError: On await, when ``fn`` has no ``__code__``."));

    kit::def(
        m, "compiled_wrapper_handler",
        [mod_name](py::object handler) -> py::object {
            py::object test = kit::import("tarvo_core.utils.compiledtools").attr("is_coroutine");
            if (!kit::truthy(test(handler))) return handler;
            return kit::function(
                mod_name, "coroutine_handler",
                "compiled_wrapper_handler.<locals>.coroutine_handler",
                [handler](py::object request, py::object context) -> kit::Async {
                    return await_handler(handler, request, context);
                },
                py::arg("request"), py::arg("context"));
        },
        py::arg("handler"),
        kit::doc("A coroutine handler ``(request, context)`` for a compiled coroutine "
                 "function.\n\n"
                 "Args:\n"
                 "    handler: A request handler.\n\n"
                 "Returns:\n"
                 "    A new coroutine function ``coroutine_handler(request, context)`` that\n"
                 "    awaits ``handler(request, context)`` when ``is_coroutine(handler)``\n"
                 "    holds; otherwise ``handler`` itself."));
}
