#include "kit/lookup.hpp"

namespace kit {
namespace py = pybind11;

py::object logger(const char* module_name) {
    return py::module_::import("tarvo_core.utils.logger").attr("get_logger")(module_name);
}

py::object getattr_or(py::handle obj, const char* name, py::object default_value) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return default_value;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object typing(const char* name) { return py::module_::import("typing").attr(name); }
py::object typing(const char* name, py::object arg) { return typing(name)[std::move(arg)]; }
py::object typing(const char* name, py::tuple args) { return typing(name)[std::move(args)]; }

}  // namespace kit
