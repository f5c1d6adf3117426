// CaseInsensitiveDict: a dict whose text keys are looked up without regard to letter case, while
// each key is stored (and iterated) in the case it was inserted with.
//
// The folded index `_lower_key_map` (folded form -> stored key) is kept true by every operation
// that changes the entries, the inherited ones included (clear, popitem, setdefault, |=): each
// entry names a key that is stored. Only code that calls dict's own methods on the object
// directly (dict.pop(d, k)) can bypass it; assignment tolerates that.
#include <kit/kit.hpp>

#include <string>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.utils.foldedmap";
constexpr const char* kIndex = "_lower_key_map";

PyTypeObject* own_type = nullptr;  // CaseInsensitiveDict, kept alive by the module
PyObject* own_resolve = nullptr;   // its _resolve_key, kept alive by the class
PyObject* index_name = nullptr;    // interned "_lower_key_map" (leaked)
PyObject* lower_name = nullptr;    // interned "lower" (leaked)
PyObject* resolve_name = nullptr;  // interned "_resolve_key" (leaked)

// Methods of dict, fixed for the process (leaked on purpose: no destructor runs after the
// interpreter has finalised).
PyObject* dict_pop = nullptr;
PyObject* dict_popitem = nullptr;
PyObject* dict_update = nullptr;

py::handle dict_method(PyObject*& slot, const char* name) {
    if (!slot) slot = py::object(kit::builtin("dict").attr(name)).release().ptr();
    return slot;
}

bool is_text(py::handle key) { return PyUnicode_Check(key.ptr()); }

/// A new plain dict with the entries of `d`: its storage copied when it is a dict, dict(d) for
/// any other object.
py::dict copy_of(py::handle d) {
    PyObject* c = PyDict_Check(d.ptr()) ? PyDict_Copy(d.ptr())
                                        : PyObject_CallOneArg((PyObject*)&PyDict_Type, d.ptr());
    if (!c) throw py::python_error();
    return py::steal<py::dict>(c);
}

/// The key's own lower-casing.
py::object fold(py::handle key) {
    PyObject* r = PyObject_CallMethodNoArgs(key.ptr(), lower_name);
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

/// The instance's folded index, created empty for an instance made without __init__.
py::dict index_of(py::handle self) {
    py::object attrs =
        py::steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!attrs) throw py::python_error();
    PyObject* found = PyDict_GetItemWithError(attrs.ptr(), index_name);
    if (!found) {
        if (PyErr_Occurred()) throw py::python_error();
        py::dict fresh;
        if (PyDict_SetItem(attrs.ptr(), index_name, fresh.ptr()) < 0)
            throw py::python_error();
        return fresh;
    }
    if (!PyDict_Check(found)) throw py::type_error("_lower_key_map must be a dict");
    return py::borrow<py::dict>(found);
}

bool stored(py::handle self, py::handle key) {
    int r = PyDict_Contains(self.ptr(), key.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

/// Rebuilds `index` from the stored keys in iteration order, later keys winning.
void rebuild(py::handle self, py::dict index) {
    PyDict_Clear(index.ptr());
    // Snapshot first: a key's own lower() may change the entries.
    py::list keys = py::steal<py::list>(PyDict_Keys(self.ptr()));
    if (!keys) throw py::python_error();
    for (py::handle k : keys)
        if (PyUnicode_Check(k.ptr()) && PyDict_SetItem(index.ptr(), fold(k).ptr(), k.ptr()) < 0)
            throw py::python_error();
}

/// Drops the index entry of `key`'s folded form when it names `key`.
void forget(py::dict index, py::handle key) {
    if (!is_text(key)) return;
    py::object low = fold(key);
    PyObject* named = PyDict_GetItemWithError(index.ptr(), low.ptr());
    if (!named) {
        if (PyErr_Occurred()) throw py::python_error();
        return;
    }
    int same = PyObject_RichCompareBool(named, key.ptr(), Py_EQ);
    if (same < 0) throw py::python_error();
    if (same && PyDict_DelItem(index.ptr(), low.ptr()) < 0) throw py::python_error();
}

py::object resolve_own(py::object self, py::object key) {
    if (!is_text(key) || stored(self, key)) return key;
    py::dict index = index_of(self);
    PyObject* named = PyDict_GetItemWithError(index.ptr(), fold(key).ptr());
    if (named) return py::borrow<py::object>(named);
    if (PyErr_Occurred()) throw py::python_error();
    return key;
}

/// `self._resolve_key(key)`: the C++ rule unless a derived class replaced it.
py::object resolve(py::object self, py::object key) {
    PyObject* member = kit::type_member(Py_TYPE(self.ptr()), resolve_name);
    if (member == own_resolve) return resolve_own(self, key);
    return self.attr("_resolve_key")(key);
}

void init(py::object self, py::args args, py::kwargs kwargs) {
    if (PyDict_Type.tp_init(self.ptr(), args.ptr(), kwargs.ptr()) < 0)
        throw py::python_error();
    py::dict index;
    rebuild(self, index);
    self.attr(kIndex) = index;
}

py::object getitem(py::object self, py::object key) {
    py::object k = resolve(self, key);
    PyObject* r = PyDict_Type.tp_as_mapping->mp_subscript(self.ptr(), k.ptr());
    if (!r) throw py::python_error();
    return py::steal<py::object>(r);
}

py::object get(py::object self, py::object key, py::object default_value) {
    py::object k = resolve(self, key);
    PyObject* r = PyDict_GetItemWithError(self.ptr(), k.ptr());
    if (r) return py::borrow<py::object>(r);
    if (PyErr_Occurred()) throw py::python_error();
    return default_value;
}

py::object pop(py::object self, py::object key, py::args rest) {
    if (rest.size() > 1)
        throw py::type_error("pop expected at most 2 arguments, got " +
                             std::to_string(rest.size() + 1));
    py::object k = resolve(self, key);
    forget(index_of(self), k);
    if (rest.size() == 1) return dict_method(dict_pop, "pop")(self, k, rest[0]);
    return dict_method(dict_pop, "pop")(self, k);
}

void setitem(py::object self, py::object key, py::object value) {
    py::object low;
    py::dict index;
    if (is_text(key)) {
        index = index_of(self);
        low = fold(key);
        PyObject* named = PyDict_GetItemWithError(index.ptr(), low.ptr());
        if (!named && PyErr_Occurred()) throw py::python_error();
        if (named) {
            py::object held = py::borrow<py::object>(named);
            int same = PyObject_RichCompareBool(named, key.ptr(), Py_EQ);
            if (same < 0) throw py::python_error();
            if (!same && stored(self, held) && PyDict_DelItem(self.ptr(), named) < 0)
                throw py::python_error();
        }
    }
    if (PyDict_SetItem(self.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
    if (low && PyDict_SetItem(index.ptr(), low.ptr(), key.ptr()) < 0)
        throw py::python_error();
}

void delitem(py::object self, py::object key) {
    py::object k = resolve(self, key);
    if (PyDict_DelItem(self.ptr(), k.ptr()) < 0) throw py::python_error();
    forget(index_of(self), k);
}

/// Runs a base operation that may insert keys, then refreshes the index, also on failure (the
/// entries stored before the failure stay).
template <class F>
void refreshing(py::object self, F&& base) {
    try {
        base();
    } catch (py::python_error&) {
        rebuild(self, index_of(self));
        throw;
    }
    rebuild(self, index_of(self));
}

py::object module_class() { return kit::import(kModule).attr("CaseInsensitiveDict"); }

}  // namespace

KIT_MODULE(foldedmap, m) {
    m.doc() = "A dictionary whose text keys are looked up without regard to letter case.";
    index_name = PyUnicode_InternFromString(kIndex);
    lower_name = PyUnicode_InternFromString("lower");
    resolve_name = PyUnicode_InternFromString("_resolve_key");

    kit::Class c(m, "CaseInsensitiveDict", {kit::builtin("dict")});
    c.doc("Dictionary whose text keys match in any letter case; keys keep the case they were "
          "inserted with.");
    c.def("__init__", &init);
    c.def("_resolve_key", &resolve_own, py::arg("key"),
          kit::doc("The stored key that a lookup of `key` uses."));
    c.def("__getitem__", &getitem, py::arg("key"));
    c.def(
        "__contains__",
        [](py::object self, py::object key) {
            return py::bool_(stored(self, resolve(self, key)));
        },
        py::arg("key"));
    c.def("get", &get, py::arg("key"), py::arg("default") = py::none(),
          kit::doc("The value under the key that matches ``key`` in any letter case, or "
                   "``default``.\n\n"
                   "Args:\n"
                   "    key: The key; a text key matches a stored key of any letter case.\n"
                   "    default: What to return when no key matches.\n\n"
                   "Returns:\n"
                   "    The stored value, or ``default``."));
    c.def("pop", &pop, py::arg("key"),
          kit::doc("Remove the entry whose key matches ``key`` in any letter case and return "
                   "its value.\n\n"
                   "Args:\n"
                   "    key: The key; a text key matches a stored key of any letter case.\n"
                   "    default: Optional; returned when no key matches.\n\n"
                   "Returns:\n"
                   "    The removed value, or ``default``.\n\n"
                   "Raises:\n"
                   "    KeyError: If no key matches and no default is given."));
    c.def("__setitem__", &setitem, py::arg("key"), py::arg("value"));
    c.def("__delitem__", &delitem, py::arg("key"));
    c.def("update", [](py::object self, py::args args, py::kwargs kwargs) {
        refreshing(self, [&] { dict_method(dict_update, "update")(self, *args, **kwargs); });
    },
          kit::doc("Store entries as ``dict.update`` does, then refresh the letter-case "
                   "index.\n\n"
                   "Keys are stored as given: a key that differs from a stored one only in\n"
                   "letter case becomes a further entry, and later keys win the lookups.\n\n"
                   "Args:\n"
                   "    args: At most one mapping or iterable of pairs.\n"
                   "    kwargs: Further entries."));
    c.def(
        "copy",
        [](py::object self) {
            return module_class()(copy_of(self));
        },
        kit::doc("A new CaseInsensitiveDict with the same entries in the same order."));
    // Inherited operations that change the entries, kept in step with the index.
    c.def("clear", [](py::object self) {
        PyDict_Clear(self.ptr());
        PyDict_Clear(index_of(self).ptr());
    },
          kit::doc("Remove every entry."));
    c.def("popitem", [](py::object self) {
        py::tuple item = dict_method(dict_popitem, "popitem")(self);
        forget(index_of(self), item[0]);
        return item;
    },
          kit::doc("Remove the last entry and return it as a (key, value) pair.\n\n"
                   "Raises:\n"
                   "    KeyError: If the dictionary is empty."));
    c.def(
        "setdefault",
        [](py::object self, py::object key, py::object default_value) {
            bool had = stored(self, key);
            PyObject* v = PyDict_SetDefault(self.ptr(), key.ptr(), default_value.ptr());
            if (!v) throw py::python_error();
            py::object value = py::borrow<py::object>(v);
            if (!had && is_text(key)) index_of(self)[fold(key)] = key;
            return value;
        },
        py::arg("key"), py::arg("default") = py::none(),
        kit::doc("The value under ``key``, first stored as ``default`` when the key is "
                 "missing.\n\n"
                 "Unlike the lookups, this matches the key exactly (letter case included),\n"
                 "as ``dict`` does.\n\n"
                 "Args:\n"
                 "    key: The key.\n"
                 "    default: The value to store when the key is missing.\n\n"
                 "Returns:\n"
                 "    The value under the key."));
    c.def(
        "__ior__",
        [](py::object self, py::object other) -> py::object {
            py::object r;
            refreshing(self, [&] {
                PyObject* out =
                    PyDict_Type.tp_as_number->nb_inplace_or(self.ptr(), other.ptr());
                if (!out) throw py::python_error();
                r = py::steal<py::object>(out);
            });
            return r;
        },
        py::arg("other"));
    // Copies and pickles carry the entries as stored (several keys of one folded form
    // included) and get an index of their own.
    c.def(
        "__reduce_ex__",
        [](py::object self, py::object) {
            py::dict attrs = copy_of(py::object(self.attr("__dict__")));
            if (attrs.contains(kIndex) && PyDict_DelItem(attrs.ptr(), index_name) < 0)
                throw py::python_error();
            py::object entries = copy_of(self);
            return py::make_tuple(kit::import("copyreg").attr("__newobj__"),
                                  py::make_tuple(py::type_of(self)),
                                  py::make_tuple(entries, attrs));
        },
        py::arg("protocol"));
    c.def(
        "__setstate__",
        [](py::object self, py::object state) {
            py::tuple s = py::borrow<py::tuple>(state);
            dict_method(dict_update, "update")(self, s[0]);
            py::dict attrs = py::borrow<py::dict>(s[1]);
            for (auto item : attrs)
                if (!py::str(item.first).equal(py::str(kIndex)))
                    py::setattr(self, item.first, item.second);
            rebuild(self, index_of(self));
        },
        py::arg("state"));
    py::object cls = c.finish();
    own_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    own_resolve = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict,
                                       "_resolve_key");

    kit::def(
        m, "maybe_wrap_case_insensitive",
        [](py::object value) -> py::object {
            if (!PyDict_Check(value.ptr()) || PyObject_TypeCheck(value.ptr(), own_type))
                return value;
            return module_class()(value);
        },
        py::arg("value"),
        kit::doc("A dictionary as a CaseInsensitiveDict; anything else unchanged."));
}
