// Attribute dictionaries: the construction shared by fieldmap (AttrDict) and the sensor, which
// wraps every dictionary observation into one before the mapping reads it.
#pragma once
#include <Python.h>
#include <kit/py.hpp>

#include <kit/recursion.hpp>

#include <string>
#include <utility>
#include <vector>

namespace attrmaps {
namespace py = kit::py;

/// True when iterating `d` and reading its values through the dict storage gives the same keys,
/// order and values as its own __iter__ and __getitem__.
inline bool storage_order(PyObject* d) {
    PyTypeObject* t = Py_TYPE(d);
    return t == &PyDict_Type || (t->tp_iter == PyDict_Type.tp_iter &&
                                 t->tp_as_mapping->mp_subscript ==
                                     PyDict_Type.tp_as_mapping->mp_subscript);
}

/// Makes `obj` its own attribute mapping: entries are attributes and attributes are entries.
inline void own_namespace(PyObject* obj) {
    if (PyObject_SetAttrString(obj, "__dict__", obj) < 0) throw py::python_error();
}

/// A value as it is held in an AttrDict of class `cls`: every dictionary reached through
/// dictionaries alone becomes a new `cls`; anything else is the very same object.
inline py::object nested(PyTypeObject* cls, PyObject* data) {
    if (!PyDict_Check(data)) return py::borrow<py::object>(data);
    kit::RecursionGuard guard(" while converting nested dictionaries");
    static PyObject* empty = PyTuple_New(0);
    py::object out = py::steal<py::object>(cls->tp_new(cls, empty, nullptr));
    if (!out) throw py::python_error();
    if (storage_order(data)) {
        // Snapshot first: converting may run Python code (an OrderedDict's iteration).
        std::vector<std::pair<py::object, py::object>> items;
        items.reserve(PyDict_GET_SIZE(data));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(data, &pos, &k, &v))
            items.emplace_back(py::borrow<py::object>(k),
                               py::borrow<py::object>(v));
        for (auto& [key, value] : items)
            if (PyDict_SetItem(out.ptr(), key.ptr(), nested(cls, value.ptr()).ptr()) < 0)
                throw py::python_error();
    } else {
        for (py::handle key : py::borrow<py::object>(data)) {
            PyObject* value = PyObject_GetItem(data, key.ptr());
            if (!value) throw py::python_error();
            py::object held = py::steal<py::object>(value);
            if (PyDict_SetItem(out.ptr(), key.ptr(), nested(cls, value).ptr()) < 0)
                throw py::python_error();
        }
    }
    own_namespace(out.ptr());
    return out;
}

/// Second half of AttrDict.__init__: the entries are in place; convert nested dictionaries.
inline void finish_init(PyTypeObject* cls, PyObject* self) {
    own_namespace(self);
    std::vector<std::pair<py::object, py::object>> dicts;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(self, &pos, &k, &v))
        if (PyDict_Check(v))
            dicts.emplace_back(py::borrow<py::object>(k),
                               py::borrow<py::object>(v));
    for (auto& [key, value] : dicts)
        if (PyDict_SetItem(self, key.ptr(), nested(cls, value.ptr()).ptr()) < 0)
            throw py::python_error();
}

/// `cls(source)` for a dictionary `source`, without the Python-level call.
inline py::object build(PyTypeObject* cls, PyObject* source) {
    static PyObject* empty = PyTuple_New(0);
    py::object out = py::steal<py::object>(cls->tp_new(cls, empty, nullptr));
    if (!out) throw py::python_error();
    py::tuple args = py::make_tuple(py::borrow<py::object>(source));
    if (PyDict_Type.tp_init(out.ptr(), args.ptr(), nullptr) < 0) throw py::python_error();
    finish_init(cls, out.ptr());
    return out;
}

}  // namespace attrmaps
