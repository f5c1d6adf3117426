#include "kit/lookup.hpp"

#include <string>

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

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool has_attr(py::handle obj, py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("attribute name must be string, not '") +
                             Py_TYPE(name.ptr())->tp_name + "'");
    PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object typing(const char* name) { return py::module_::import("typing").attr(name); }
py::object typing(const char* name, py::object arg) { return typing(name)[std::move(arg)]; }
py::object typing(const char* name, py::tuple args) { return typing(name)[std::move(args)]; }

}  // namespace kit
