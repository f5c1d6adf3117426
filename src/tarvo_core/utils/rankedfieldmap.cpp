// OrderedAttrDict: an ordered dictionary whose entries can be read, written and deleted as
// attributes; nested ordered dictionaries are converted at construction.
#include <kit/kit.hpp>

#include "pyerrors.hpp"

namespace py = kit::py;

namespace {

constexpr const char* kNotOrdered = "Input must be an OrderedDict";

PyObject* ordered_dict_type = nullptr;  // collections.OrderedDict, kept alive by the module
// Null until the last line of the module set-up. convert_via relies on it to recognise the class
// itself and to find the built-in `_convert`.
PyObject* own_type = nullptr;           // OrderedAttrDict

std::string missing(py::handle name) {
    return "'OrderedAttrDict' object has no attribute '" + py::cast<std::string>(py::str(name)) +
           "'";
}

// Instances of derived classes count, OrderedAttrDict among them; a plain dict does not.
bool is_ordered(py::handle v) {
    int r = PyObject_IsInstance(v.ptr(), ordered_dict_type);
    if (r < 0) throw py::python_error();
    return r == 1;
}

py::object convert(py::object cls, py::object ordered);

// `cls._convert(value)`: straight recursion unless a derived class replaced `_convert`.
py::object convert_via(py::object cls, py::object value) {
    if (cls.ptr() == own_type) return convert(cls, value);
    py::object own = py::borrow<py::object>(own_type).attr("_convert");
    py::object theirs = cls.attr("_convert");
    // Each access to a class method makes a new bound object, so the functions underneath are
    // compared. A replacement without `__func__`, such as a static method, compares as None and is
    // therefore called.
    if (py::object(own.attr("__func__")).is(py::getattr(theirs, "__func__", py::none())))
        return convert(cls, value);
    return theirs(value);
}

// Builds a new `cls` and leaves the input as it was: {a: {b: 1}} made of ordered dictionaries
// becomes cls(a=cls(b=1)). Only direct values are examined, so an ordered dictionary inside a list
// stays unconverted.
py::object convert(py::object cls, py::object ordered) {
    if (!is_ordered(ordered)) throw py::type_error(kNotOrdered);
    // A dictionary that contains itself would otherwise recurse without end.
    kit::RecursionGuard guard(" while converting nested ordered dictionaries");
    py::object out = cls();
    for (py::handle pair : ordered.attr("items")()) {
        py::tuple kv = py::borrow<py::tuple>(pair);
        py::object value = kv[1];
        if (is_ordered(value)) value = convert_via(cls, value);
        // Storing through the item protocol respects a `__setitem__` overridden in a derived
        // class.
        if (PyObject_SetItem(out.ptr(), py::object(kv[0]).ptr(), value.ptr()) < 0)
            throw py::python_error();
    }
    return out;
}

void base_init(py::handle self, py::handle args, py::handle kwargs) {
    // The base initialiser is called directly, because going through the instance's own `__init__`
    // would lead back here.
    if (reinterpret_cast<PyTypeObject*>(ordered_dict_type)->tp_init(self.ptr(), args.ptr(),
                                                                     kwargs.ptr()) < 0)
        throw py::python_error();
}

}  // namespace

KIT_MODULE(rankedfieldmap, m) {
    py::object ordered = kit::import("collections").attr("OrderedDict");
    m.attr("OrderedDict") = ordered;
    ordered_dict_type = ordered.ptr();

    kit::Class c(m, "OrderedAttrDict", {ordered});
    c.def("__init__", [](py::object self, py::args args, py::kwargs kwargs) {
        if (args.size() > 0 && is_ordered(args[0])) {
            py::object filled = convert_via(py::type_of(self), args[0]);
            base_init(self, py::make_tuple(filled), py::dict());
        } else {
            // A plain dict, a list of pairs or keywords go to OrderedDict as they are, with nested
            // values unconverted. The argument-less `cls()` in convert also ends here, which keeps
            // conversion and construction from calling each other for ever.
            base_init(self, args, kwargs);
        }
    });
    c.def(
        "__getattr__",
        [](py::object self, py::object name) -> py::object {
            // Python calls `__getattr__` only after normal lookup has failed, so an entry named
            // "items" is hidden by the method and is reached as d["items"].
            PyObject* v = PyObject_GetItem(self.ptr(), name.ptr());
            if (v) return py::steal<py::object>(v);
            py::python_error e;
            // hasattr() and getattr() with a default understand only AttributeError, so a missing
            // key is turned into one; other errors pass unchanged.
            if (!e.matches(PyExc_KeyError)) throw e;
            pyerrors::raise_in_context(e, PyExc_AttributeError, missing(name));
        },
        py::arg("name"));
    c.def(
        "__setattr__",
        [](py::object self, py::object name, py::object value) {
            // Unlike `__getattr__`, this sees every attribute assignment, so d.x = 1 stores the
            // entry "x" and no instance attribute.
            if (PyObject_SetItem(self.ptr(), name.ptr(), value.ptr()) < 0)
                throw py::python_error();
        },
        py::arg("name"), py::arg("value"));
    c.def(
        "__delattr__",
        [](py::object self, py::object name) {
            if (PyObject_DelItem(self.ptr(), name.ptr()) == 0) return;
            py::python_error e;
            if (!e.matches(PyExc_KeyError)) throw e;
            pyerrors::raise_in_context(e, PyExc_AttributeError, missing(name));
        },
        py::arg("name"));
    c.def_classmethod(
        "_convert", [](py::object cls, py::object ordered) { return convert(cls, ordered); },
        py::arg("ordered_dict"));
    // Converting first is what refuses a plain dict, which the constructor alone would accept.
    c.def_classmethod(
        "from_ordered_dict",
        [](py::object cls, py::object ordered) { return cls(convert_via(cls, ordered)); },
        py::arg("ordered_dict"),
        kit::doc("A new instance built from an ordered dictionary.\n\n"
                 "Nested ordered dictionaries are converted too.\n\n"
                 "Args:\n"
                 "    ordered_dict: A ``collections.OrderedDict``.\n\n"
                 "Returns:\n"
                 "    An instance of the class it is called on.\n\n"
                 "Raises:\n"
                 "    TypeError: \"Input must be an OrderedDict\" for anything else, a plain\n"
                 "        dict included."));
    own_type = c.finish().ptr();
}
