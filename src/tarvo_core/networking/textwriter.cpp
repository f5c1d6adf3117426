// JSON writers: the class record (a class carried by value as base64 cloudpickle text) and the
// general JSON encoder for graphs, classes, numpy values and datetimes.
#include <kit/kit.hpp>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.networking.textwriter";
constexpr const char* kOwnPackages = "tarvo_";
constexpr const char* kEncoderDoc = "Custom JSON Encoder to handle common types";

// numpy scalar types written as int / float, in the order they are tested. numpy 2 has no
// `float_` alias; float64 stands in the list already.
constexpr const char* kIntTypes[] = {"int_",   "int8",   "int16",  "int32", "int64", "uint8",
                                     "uint16", "uint32", "uint64", "intc",  "intp"};
constexpr const char* kFloatTypes[] = {"float16", "float32", "float64"};

struct State {
    py::object digraph, ndarray, datetime_cls;
    py::tuple int_types, float_types;
    py::object getmodule, stdlib_names;
    py::object cp_dumps, cp_register, cp_unregister, cp_registry;
    py::object encodebytes, adjacency_data, json_dumps, json_encoder;
    // Note [by-value registration]: cloudpickle's set of modules pickled by value is
    // process-wide. One re-entrant lock serialises the register / dump / withdraw sequence so
    // that overlapping calls never withdraw each other's registration; RLock.acquire releases
    // the GIL while it waits.
    py::object lock;
};
State* S = nullptr;  // leaked with the module: Python objects must not die after finalisation

py::object module_attr(const char* name) { return kit::import(kModule).attr(name); }

bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

/// Releases the lock when the scope ends, also when an exception leaves it.
struct LockGuard {
    explicit LockGuard(py::handle lock) : lock_(lock) { lock_.attr("acquire")(); }
    ~LockGuard() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
        PyErr_Restore(t, v, tb);
    }
    py::handle lock_;
};

py::bytes pickle_class(py::handle cls, py::handle module, bool by_value) {
    if (!by_value) return S->cp_dumps(cls);
    LockGuard guard(S->lock);
    // A module the caller registered already stays registered: only our own registration is
    // withdrawn, on every path.
    py::object name = module.attr("__name__");
    bool registered_before = PySequence_Contains(S->cp_registry().ptr(), name.ptr()) == 1;
    if (registered_before) return S->cp_dumps(cls);
    S->cp_register(module);
    try {
        py::bytes out = S->cp_dumps(cls);
        S->cp_unregister(module);
        return out;
    } catch (...) {
        // The pickling error is the one reported; withdrawing must not mask it.
        try {
            S->cp_unregister(module);
        } catch (py::python_error&) {
        }
        throw;
    }
}

py::object serialize_cls(py::object cls) {
    if (!PyType_Check(cls.ptr())) cls = cls.attr("__class__");
    py::object module = S->getmodule(cls);
    bool found = !module.is_none();
    bool by_value = false;
    if (found) {
        py::object name = module.attr("__name__");
        bool builtin = PySequence_Contains(S->stdlib_names.ptr(), name.ptr()) == 1;
        bool own = !builtin && py::cast<std::string>(py::str(name)).rfind(kOwnPackages, 0) == 0;
        by_value = !builtin && !own;
    }
    py::bytes pickled = pickle_class(cls, module, by_value);
    py::object encoded = S->encodebytes(pickled);
    py::object schema = kit::lazy("tarvo_core.config.runbook", "CLSSchema").get();
    py::object record = schema(py::arg("cls_name") = cls.attr("__name__"),
                               py::arg("cls_module") = found ? py::object(module.attr("__name__"))
                                                             : py::object(py::none()),
                               py::arg("cls_src") = encoded.attr("decode")("utf-8"),
                               py::arg("cls_deps") = py::list());
    return record.attr("model_dump")();
}

py::object serialize_graph(py::object g) { return S->adjacency_data(g); }

py::object serialize(py::object obj) {
    return S->json_dumps(obj, py::arg("cls") = module_attr("CustomJSONEncoder"));
}

py::object encode_value(py::object self, py::object obj) {
    if (is_instance(obj, S->digraph))
        return module_attr("SerializerJson").attr("serialize_graph")(obj);
    if (PyType_Check(obj.ptr())) return module_attr("SerializerJson").attr("serialize_cls")(obj);
    if (is_instance(obj, S->ndarray)) return obj.attr("tolist")();
    if (is_instance(obj, S->int_types)) {
        PyObject* r = PyNumber_Long(obj.ptr());
        if (!r) throw py::python_error();
        return py::steal<py::object>(r);
    }
    if (is_instance(obj, S->float_types)) {
        PyObject* r = PyNumber_Float(obj.ptr());
        if (!r) throw py::python_error();
        return py::steal<py::object>(r);
    }
    if (is_instance(obj, S->datetime_cls)) return obj.attr("isoformat")();
    // super().default(obj): the base class refuses with its own TypeError.
    return S->json_encoder.attr("default")(self, obj);
}

py::object encoder_default(py::object self, py::object obj) {
    try {
        return encode_value(self, obj);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        std::string cls_name = py::str(obj.attr("__class__").attr("__name__"));
        module_attr("logger").attr("error")("TypeError: Object of type " + cls_name +
                                            " is not JSON serializable");
        throw;
    }
}

void init_state() {
    S = new State();
    py::module_ np = kit::import("numpy");
    S->digraph = kit::import("networkx").attr("DiGraph");
    S->ndarray = np.attr("ndarray");
    S->datetime_cls = kit::import("datetime").attr("datetime");
    py::list ints, floats;
    for (const char* n : kIntTypes) ints.append(np.attr(n));
    for (const char* n : kFloatTypes) floats.append(np.attr(n));
    S->int_types = py::tuple(ints);
    S->float_types = py::tuple(floats);
    S->getmodule = kit::import("inspect").attr("getmodule");
    S->stdlib_names = kit::import("sys").attr("stdlib_module_names");
    py::module_ cp = kit::import("cloudpickle");
    S->cp_dumps = cp.attr("dumps");
    S->cp_register = cp.attr("register_pickle_by_value");
    S->cp_unregister = cp.attr("unregister_pickle_by_value");
    S->cp_registry = cp.attr("list_registry_pickle_by_value");
    S->encodebytes = kit::import("base64").attr("encodebytes");
    S->adjacency_data =
        kit::import("networkx.readwrite").attr("json_graph").attr("adjacency_data");
    S->json_dumps = kit::import("json").attr("dumps");
    S->json_encoder = kit::import("json").attr("JSONEncoder");
    S->lock = kit::import("threading").attr("RLock")();
}

}  // namespace

KIT_MODULE(textwriter, m) {
    m.doc() = "JSON class records and the general JSON encoder.";
    for (const char* name : {"base64", "datetime", "inspect", "json", "sys", "cloudpickle"})
        m.attr(name) = kit::import(name);
    m.attr("np") = kit::import("numpy");
    m.attr("DiGraph") = kit::import("networkx").attr("DiGraph");
    m.attr("json_graph") = kit::import("networkx.readwrite").attr("json_graph");
    m.attr("get_logger") = kit::import("tarvo_core.utils.logger").attr("get_logger");
    m.attr("logger") = kit::logger(kModule);
    init_state();

    kit::Class enc(m, "CustomJSONEncoder", {S->json_encoder});
    enc.doc(kEncoderDoc);
    enc.def("default", &encoder_default, py::arg("obj"),
            kit::doc("What JSON writes for `obj`: a directed graph's adjacency data, a "
                     "class's record, an array's nested lists, a numpy number's int or float, "
                     "a datetime's ISO text.\n\n"
                     "Raises TypeError (after an error log line) for any other value."));
    enc.finish();

    kit::Class ser(m, "SerializerJson");
    ser.doc("Writes objects, graphs and classes as JSON-ready values; every operation is static.");
    ser.def_static("serialize", &serialize, py::arg("obj"),
                   kit::doc("`obj` as JSON text, with CustomJSONEncoder for the values JSON "
                            "cannot write itself; raises TypeError for a value neither covers."));
    ser.def_static("serialize_graph", &serialize_graph, py::arg("g"),
                   kit::doc("The adjacency data of the networkx graph `g`, as networkx's "
                            "json_graph writes it."));
    ser.def_static("serialize_cls", &serialize_cls, py::arg("cls"),
                   kit::doc("The JSON class record of `cls` (or of an object's class): its "
                            "name, its pickled source as base64 text and its dependencies.\n\n"
                            "A class whose module cannot be imported elsewhere is pickled by "
                            "value."));
    ser.finish();
}
