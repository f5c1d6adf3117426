// DeserializerGymSpace: the space messages read into gymnasium spaces, with space messages only
// (values are refused).
#include <kit/kit.hpp>
#include <wiremsg.hpp>

namespace py = pybind11;
using wiremsg::Dispatch;
using wiremsg::is_a;
using wiremsg::protos;

namespace {

constexpr const char* kUnsupported = "[Deserializer] Unsupported type: ";
constexpr const char* kUnsupportedSpace = "Unsupported space type: ";

// Envelope members holding a kind message, in the order they are tested.
constexpr const char* kKinds[] = {"box",          "dict",     "discrete", "graph", "flagvector",
                                  "choicevector", "sequence", "text",     "tuple", "constant"};

Dispatch D;
const Dispatch::Method *M_unwrap, *M_deserialize, *M_box, *M_discrete, *M_tuple, *M_dict,
    *M_sequence, *M_graph, *M_flagvector, *M_choicevector, *M_text;

py::object unwrap(py::handle space) { return D.call(M_unwrap, space); }
py::object deserialize(py::handle data) { return D.call(M_deserialize, data); }

py::object unwrap_space(py::handle space) {
    for (const char* name : kKinds)
        if (wiremsg::has_field(space, name)) return deserialize(space.attr(name));
    if (wiremsg::has_field(space, "space")) return unwrap(space.attr("space"));
    wiremsg::raise(PyExc_ValueError, kUnsupportedSpace + wiremsg::type_text(space));
}

py::object deserialize_impl(py::handle data) {
    const auto& p = protos();
    const std::pair<const py::object*, const Dispatch::Method*> table[] = {
        {&p.Space, M_unwrap},
        {&p.SpaceBox, M_box},
        {&p.SpaceDict, M_dict},
        {&p.SpaceDiscrete, M_discrete},
        {&p.SpaceGraph, M_graph},
        {&p.SpaceMultiBinary, M_flagvector},
        {&p.SpaceMultiDiscrete, M_choicevector},
        {&p.SpaceSequence, M_sequence},
        {&p.SpaceText, M_text},
        {&p.SpaceTuple, M_tuple}};
    for (const auto& [cls, method] : table)
        if (is_a(data, *cls)) return D.call(method, data);
    wiremsg::raise(PyExc_ValueError, kUnsupported + wiremsg::type_text(data));
}

py::object read_tuple(py::handle msg) { return wiremsg::read_tuple(msg, unwrap); }
py::object read_dict(py::handle msg) { return wiremsg::read_dict(msg, unwrap); }
py::object read_sequence(py::handle msg) { return wiremsg::read_sequence(msg, deserialize); }
py::object read_graph(py::handle msg) { return wiremsg::read_graph(msg, deserialize); }

}  // namespace

PYBIND11_MODULE(arenashapereader, m) {
    m.doc() = "Space messages read into gymnasium spaces.";
    m.attr("gym_space") = kit::import("gymnasium.spaces");
    m.attr("np") = kit::import("numpy");
    m.attr("proto") = protos().mod;

    kit::Class c(m, "DeserializerGymSpace");
    c.doc("Reads space messages into gymnasium spaces; every operation is a static method.");
    auto method = [&](const char* name, py::object (*f)(py::handle), const char* param,
                      const char* arg_note = nullptr, const char* return_note = nullptr) {
        py::object fn = kit::function(m.attr("__name__"), name, c.qualname() + "." + name,
                                      [f](py::object v) { return f(v); }, py::arg(param));
        if (arg_note) {
            py::dict notes;
            notes[param] = py::str(arg_note);
            notes["return"] = py::str(return_note);
            fn.attr("__annotations__") = notes;
        }
        c.attr(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
    };
    method("unwrap_space", unwrap_space, "space");
    method("deserialize", deserialize_impl, "data");
    method("deserialize_space_box", wiremsg::read_box, "msg", "proto.SpaceBox", "gym_space.Box");
    method("deserialize_space_discrete", wiremsg::read_discrete, "discrete");
    method("deserialize_space_tuple", read_tuple, "msg", "proto.SpaceTuple", "gym_space.Tuple");
    method("deserialize_space_dict", read_dict, "msg");
    method("deserialize_space_sequence", read_sequence, "seq");
    method("deserialize_space_graph", read_graph, "graph");
    method("deserialize_space_flagvector", wiremsg::read_flagvector, "flagvector");
    method("deserialize_space_choicevector", wiremsg::read_choicevector, "choicevector");
    method("deserialize_space_text", wiremsg::read_text, "text");
    py::object cls = c.finish();

    D.init(m.attr("__dict__"), "DeserializerGymSpace");
    M_unwrap = D.add(cls, "unwrap_space", unwrap_space);
    M_deserialize = D.add(cls, "deserialize", deserialize_impl);
    M_box = D.add(cls, "deserialize_space_box", wiremsg::read_box);
    M_discrete = D.add(cls, "deserialize_space_discrete", wiremsg::read_discrete);
    M_tuple = D.add(cls, "deserialize_space_tuple", read_tuple);
    M_dict = D.add(cls, "deserialize_space_dict", read_dict);
    M_sequence = D.add(cls, "deserialize_space_sequence", read_sequence);
    M_graph = D.add(cls, "deserialize_space_graph", read_graph);
    M_flagvector = D.add(cls, "deserialize_space_flagvector", wiremsg::read_flagvector);
    M_choicevector = D.add(cls, "deserialize_space_choicevector", wiremsg::read_choicevector);
    M_text = D.add(cls, "deserialize_space_text", wiremsg::read_text);
}
