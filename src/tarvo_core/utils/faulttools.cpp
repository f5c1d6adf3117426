// The three texts of an exception reported across an RPC boundary.
#include <kit/kit.hpp>

#include "pyerrors.hpp"

namespace py = kit::py;

namespace {

/// (type name, message, formatted traceback), all taken from `e` itself; the message of an
/// exception whose str() fails is the traceback's "<exception str() failed>".
py::tuple get_exception_details(py::object e) {
    auto* expected = reinterpret_cast<PyTypeObject*>(PyExc_Exception);
    int is_exception = PyObject_IsInstance(e.ptr(), PyExc_Exception);
    if (is_exception < 0) throw py::python_error();
    if (!is_exception) throw py::type_error(kit::arg_type_message("e", expected, e));
    py::object type = py::type_of(e);
    py::object tb = e.attr("__traceback__");
    py::list lines = kit::import("traceback").attr("format_exception")(type, e, tb);
    return py::make_tuple(type.attr("__name__"), pyerrors::exception_text(e),
                          py::str("").attr("join")(lines));
}

}  // namespace

constexpr const char* kGetExceptionDetailsDoc =
    "The three texts of an exception, as reported across an RPC boundary.\n\n"
    "Args:\n"
    "    e: An ``Exception`` instance.\n\n"
    "Returns:\n"
    "    A tuple (type name, message, formatted traceback), all taken from ``e``\n"
    "    itself; the message is ``<exception str() failed>``, as a traceback shows\n"
    "    it, when ``str(e)`` fails.\n\n"
    "Raises:\n"
    "    TypeError: If ``e`` is not an ``Exception``.";

KIT_MODULE(faulttools, m) {
    m.doc() = "Exception details: type name, message and traceback text.";
    py::object f = kit::def(m, "get_exception_details", &get_exception_details, py::arg("e"),
                            kit::doc(kGetExceptionDetailsDoc));
    py::object str = kit::builtin("str");
    f.attr("__annotations__")["e"] = kit::builtin("Exception");
    f.attr("__annotations__")["return"] =
        kit::typing("Tuple", py::make_tuple(str, str, str));
}
