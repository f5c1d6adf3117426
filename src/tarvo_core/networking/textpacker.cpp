// JSON encoder for stream payloads and telemetry batches: writes any value, never refuses a type.
#include <kit/kit.hpp>

namespace py = kit::py;

namespace {

constexpr const char* kModule = "tarvo_core.networking.textpacker";

// The numpy and protobuf types tested in default(), resolved when the module is imported (no
// import runs under a function-local static's guard).
struct Types {
    py::handle np_bool, np_integer, np_floating, np_ndarray, message;
};
Types g_types;
PyObject* g_module = nullptr;  // this module, kept for the process

const Types& types() { return g_types; }

bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::python_error();
    return r == 1;
}

py::object encode_default(py::object self, py::object obj) {
    const Types& t = types();
    // A numpy boolean is a JSON boolean, not the text of its value.
    if (is_instance(obj, t.np_bool)) return py::bool_(PyObject_IsTrue(obj.ptr()) == 1);
    if (is_instance(obj, t.np_integer)) return py::int_(obj);
    if (is_instance(obj, t.np_floating)) return py::float_(obj);
    if (is_instance(obj, t.np_ndarray)) return obj.attr("tolist")();
    py::handle mod = g_module;  // its attributes are read at each call
    if (is_instance(obj, t.message))
        return mod.attr("MessageToJson")(obj, py::arg("indent") = py::none());
    try {
        return mod.attr("JSONEncoder").attr("default")(self, obj);
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    std::string type_text = py::str(py::type_of(obj));
    mod.attr("logger").attr("debug")("Unexpected " + type_text + ": Object of type " + type_text +
                                     " is not JSON serializable. Continuing with serializing it "
                                     "as `str(obj)`");
    return py::str(obj);
}

}  // namespace

KIT_MODULE(textpacker, m) {
    m.doc() = "JSON encoder for stream payloads and telemetry batches.";
    py::object json_encoder = kit::import("json").attr("JSONEncoder");
    m.attr("JSONEncoder") = json_encoder;
    m.attr("numpy") = kit::import("numpy");
    m.attr("MessageToJson") = kit::import("google.protobuf.json_format").attr("MessageToJson");
    m.attr("Message") = kit::import("google.protobuf.message").attr("Message");
    m.attr("logger_util") = kit::import("tarvo_core.utils.logger");
    m.attr("logger") = kit::logger(kModule);

    g_module = py::object(m).release().ptr();
    py::module_ np = kit::import("numpy");
    g_types.np_bool = py::object(np.attr("bool_")).release();
    g_types.np_integer = py::object(np.attr("integer")).release();
    g_types.np_floating = py::object(np.attr("floating")).release();
    g_types.np_ndarray = py::object(np.attr("ndarray")).release();
    g_types.message = py::object(m.attr("Message")).release();  // all kept for the process

    kit::Class enc(m, "JsonEncoder", {json_encoder});
    enc.attr("__doc__", py::none());
    enc.def("default", &encode_default, py::arg("obj"),
            kit::doc("What JSON writes for `obj`: numpy numbers as numbers, arrays as nested "
                     "lists, protobuf messages as their JSON text, and any other value as its "
                     "str()."));
    enc.finish();
}
