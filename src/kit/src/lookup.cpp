/*
 * Turns Python attribute, truth and import lookups into C++ calls whose failures leave as
 * exceptions, and keeps a table of pointers by name. The attribute helpers take only
 * AttributeError to mean absence; other errors propagate. Callers of the Python helpers must hold
 * the GIL.
 */
#include "kit/lookup.hpp"

#include "kit/once.hpp"

#include <string>
#include <unordered_map>

namespace kit {

py::object logger(const char* module_name) {
    return py::module_::import_("tarvo_core.utils.logger").attr("get_logger")(module_name);
}

py::object getattr_or(py::handle obj, const char* name, py::object default_value) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
    // The default is a normal result, so no error may stay pending behind it.
    PyErr_Clear();
    return default_value;
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    // Negative means that `__bool__` or `__len__` raised.
    if (r < 0) throw py::python_error();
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
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
    PyErr_Clear();
    return false;
}

void* shared_slot(const char* key, void* (*make)()) {
    // Never deleted, so slots outlive static destructors.
    static auto* slots = new std::unordered_map<std::string, void*>();
    // Keys match by text, not address; `make` runs only when the key is new.
    auto [it, fresh] = slots->try_emplace(key, nullptr);
    if (fresh) it->second = make();
    return it->second;
}

py::object builtin(const char* name) { return py::module_::import_("builtins").attr(name); }

py::object typing(const char* name) { return py::module_::import_("typing").attr(name); }
py::object typing(const char* name, py::object arg) { return typing(name)[std::move(arg)]; }
// A tuple subscripts with several arguments: ("Union", (int, str)) gives Union[int, str].
py::object typing(const char* name, py::tuple args) { return typing(name)[std::move(args)]; }

}  // namespace kit
