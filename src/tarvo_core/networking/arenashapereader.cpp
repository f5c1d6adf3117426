// DeserializerGymSpace: the space messages read into gymnasium spaces, with space messages only
// (values are refused).
#include <kit/kit.hpp>
#include <wiremsg.hpp>

#include <cstring>

namespace py = kit::py;
using namespace kit::literals;
using wiremsg::Dispatch;
using wiremsg::MethodSpec;

namespace {

constexpr const char* kUnsupported = "[Deserializer] Unsupported type: ";

// Readers whose signatures carry notes: name, parameter note, return note.
constexpr const char* kNotes[][3] = {
    {"deserialize_space_box", "proto.SpaceBox", "gym_space.Box"},
    {"deserialize_space_tuple", "proto.SpaceTuple", "gym_space.Tuple"}};

// These three are filled in during module initialisation through the addresses in the method
// specs, so no reader may run before that.
Dispatch D;
const Dispatch::Method* M_deserialize;
wiremsg::SpaceMethods M;

// This and deserialize go through the dispatch table instead of calling the C++ functions below
// directly. They are also the callbacks that nested spaces are read with.
py::object unwrap(py::handle space) { return D.call(M.unwrap, space); }
py::object deserialize(py::handle data) { return D.call(M_deserialize, data); }

py::object unwrap_space(py::handle space) {
    return wiremsg::read_member(space, wiremsg::envelope_member(space), unwrap, deserialize);
}

py::object deserialize_impl(py::handle data) {
    // An empty handle means that no space kind matched, and the error below names the type of the
    // refused object.
    if (py::object r = M.read(D, data)) return r;
    wiremsg::raise(PyExc_ValueError, kUnsupported + wiremsg::type_text(data));
}

}  // namespace

KIT_MODULE(arenashapereader, m) {
    m.doc() = "Space messages read into gymnasium spaces.";
    m.attr("gym_space"_n) = kit::import("gymnasium.spaces");
    m.attr("np"_n) = kit::import("numpy");
    m.attr("proto"_n) = wiremsg::protos().mod;

    kit::Class c(m, "DeserializerGymSpace");
    c.doc("Reads space messages into gymnasium spaces; every operation is a static method.");
    auto method = [&](const MethodSpec& s) {
        // The lambda copies the function pointer because the spec itself lives in a local array
        // that is gone once initialisation returns.
        py::object fn = kit::function(m.attr("__name__"_n), s.name, c.qualname() + "." + s.name,
                                      [f = s.impl](py::object v) { return f(v); },
                                      py::arg(s.param), kit::doc(s.doc));
        // Only the two readers listed in kNotes get annotations; for any other name the loop falls
        // through and sets nothing.
        for (const auto& [name, arg_note, return_note] : kNotes) {
            if (std::strcmp(name, s.name) != 0) continue;
            py::dict notes;
            notes[s.param] = py::str(arg_note);
            notes["return"] = py::str(return_note);
            fn.attr("__annotations__"_n) = notes;
        }
        // The wrapper keeps Python from passing an instance as the first argument when the method
        // is called on one. It returns a new reference, which the steal below takes over.
        PyObject* method = PyStaticMethod_New(fn.ptr());
        if (!method) throw py::python_error();
        c.attr(s.name, py::steal<py::object>(method));
    };
    const std::array<MethodSpec, 2> own = {{
        {"unwrap_space", unwrap_space, "space", &M.unwrap,
         "The gymnasium space in a Space envelope. Raises ValueError for an envelope with no "
         "member set."},
        {"deserialize", deserialize_impl, "data", &M_deserialize,
         "The gymnasium space of a Space envelope or space kind message. Raises ValueError "
         "\"[Deserializer] Unsupported type: ...\" for any other object."},
    }};
    // The two callbacks are template arguments, fixed at compile time. M is passed along so that
    // each kind's spec can refer to its slot there.
    const auto kinds = wiremsg::space_readers<unwrap, deserialize>(M);
    for (const MethodSpec& s : own) method(s);
    for (const MethodSpec& s : kinds) method(s);
    // The dispatch registration below needs the finished class, so every method has to be attached
    // before this point.
    py::object cls = c.finish();

    D.init(m.attr("__dict__"_n), "DeserializerGymSpace");
    // Both lists are registered as well as attached: unwrap and deserialize reach their targets
    // through D, not through the class attributes set above.
    wiremsg::add_methods(D, cls, own);
    wiremsg::add_methods(D, cls, kinds);
}
