// JSON class record reader: rebuilds a class from the base64 cloudpickle text of its record.
// Unpickling runs the code the record carries: records must come from a trusted source.
#include <kit/kit.hpp>
#include <kit/plumbing.hpp>
#include <pyerrors.hpp>

namespace py = kit::py;

namespace {

constexpr const char* kNoName = "Could not deserialize the given class as no name was found: '";
constexpr const char* kEmpty = "Could not deserialize the given class as it is empty.";
constexpr const char* kNotPickled = "Could not deserialize the given class: '";
constexpr const char* kNotPickledTail = "' as it was not pickled correctly: ";

struct State {
    py::object decodebytes, loads, import_fn;
};
State* S = nullptr;  // leaked with the module

std::string text_of(py::handle v) {
    PyObject* r = PyObject_Format(v.ptr(), nullptr);
    if (!r) throw py::python_error();
    return py::cast<std::string>(py::steal<py::str>(r));
}

/// Missing, false or equal to "".
bool blank(py::handle v) {
    if (!kit::truthy(v)) return true;
    int eq = PyObject_RichCompareBool(v.ptr(), py::str("").ptr(), Py_EQ);
    if (eq < 0) throw py::python_error();
    return eq == 1;
}

py::object get_or(py::dict data, const char* key, py::object fallback) {
    PyObject* v = PyDict_GetItemWithError(data.ptr(), py::str(key).ptr());
    if (v) return py::borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::python_error();
    return fallback;
}

py::object deserialize_cls(py::object data_obj, py::object ns) {
    kit::arg_dict(data_obj, "data");
    kit::arg_dict(ns, "ns", true);
    py::dict data = py::borrow<py::dict>(data_obj);
    py::object name = get_or(data, "cls_name", py::str(""));
    py::object src = get_or(data, "cls_src", py::str(""));
    py::object deps = get_or(data, "cls_deps", py::list());
    if (blank(name)) throw py::value_error(kNoName + text_of(name) + "'");
    if (blank(src)) throw py::value_error(kEmpty);

    py::object cls;
    try {
        py::object raw = src.attr("encode")("utf-8");
        cls = S->loads(S->decodebytes(raw));
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string reason = py::str(kit::error_value(e));
        pyerrors::raise_in_context(e, PyExc_ValueError,
                                   kNotPickled + text_of(name) + kNotPickledTail + reason);
    }

    // Each dependency is a (module, class name) pair, loaded as `from module import name` would.
    for (py::handle entry : deps) {
        PyObject* it = PyObject_GetIter(entry.ptr());
        if (!it) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::python_error();
            PyErr_Clear();
            throw py::type_error(std::string("cannot unpack non-iterable ") +
                                 Py_TYPE(entry.ptr())->tp_name + " object");
        }
        py::object iter = py::steal<py::object>(it);
        std::vector<py::object> parts;
        while (PyObject* item = PyIter_Next(iter.ptr())) {
            parts.push_back(py::steal<py::object>(item));
            if (parts.size() > 2) break;
        }
        if (PyErr_Occurred()) throw py::python_error();
        if (parts.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
        if (parts.size() < 2)
            throw py::value_error("not enough values to unpack (expected 2, got " +
                                  std::to_string(parts.size()) + ")");
        py::list fromlist;
        fromlist.append(parts[1]);
        S->import_fn(parts[0], py::arg("fromlist") = fromlist);
    }
    return cls;
}

}  // namespace

KIT_MODULE(textreader, m) {
    m.doc() = "JSON class records read back into classes (records must come from a trusted "
              "source: reading one runs the code it carries).";
    m.attr("base64") = kit::import("base64");
    m.attr("Optional") = kit::import("typing").attr("Optional");
    m.attr("cloudpickle") = kit::import("cloudpickle");
    m.attr("wiretools") = kit::import("tarvo_core.networking.wiretools");
    S = new State{kit::import("base64").attr("decodebytes"),
                  kit::import("cloudpickle").attr("loads"),
                  kit::builtin("__import__")};

    kit::Class c(m, "DeserializerJson");
    c.doc("Rebuilds classes from their JSON class records; every operation is static.");
    c.def_static("deserialize_cls", &deserialize_cls, py::arg("data"),
                 py::arg("ns") = py::dict(),
                 kit::doc("Rebuild the class of the JSON class record `data`: unpickle its "
                          "source and import its dependencies. Unpickling runs the code the "
                          "record carries: read records from trusted sources only.\n\n"
                          "`ns` (a dict or None) is accepted and not read. Raises ValueError "
                          "when the record has no name or no source."));
    c.finish();
}
