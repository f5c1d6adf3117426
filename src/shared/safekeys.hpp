// Short key summary of a value for diagnostics; shared by the perceptor worker and component.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <string>

namespace safekeys {
namespace py = kit::py;

/// None: []; a dict: its keys in order; a list: ["<list[N]>"]; anything else with `keys`: the
/// list of its keys; otherwise ["<TypeName>"]. Errors of a keys enumeration propagate.
inline py::list safe_keys(py::handle obj) {
    PyObject* p = obj.ptr();
    if (p == Py_None) return py::list();
    if (PyDict_Check(p)) {
        PyObject* keys = PyDict_Keys(p);
        if (!keys) throw py::python_error();
        return py::steal<py::list>(keys);
    }
    if (PyList_Check(p))
        return py::list(py::make_tuple("<list[" + std::to_string(PyList_GET_SIZE(p)) + "]>"));
    if (PyObject_HasAttrString(p, "keys")) {
        PyObject* keys = PySequence_List(obj.attr("keys")().ptr());
        if (!keys) throw py::python_error();
        return py::steal<py::list>(keys);
    }
    PyObject* name = PyType_GetName(Py_TYPE(p));
    if (!name) throw py::python_error();
    py::str text = py::steal<py::str>(name);
    return py::list(py::make_tuple("<" + py::cast<std::string>(text) + ">"));
}

}  // namespace safekeys
