// The contract of the simulator clients.
#include <kit/kit.hpp>

#include "abstractbody.hpp"

namespace py = kit::py;
using abstractbody::not_implemented;
using abstractbody::unimplemented;

// Builds an abstract Python class whose methods fix names, parameters and arity; the bodies only
// call the helpers of abstractbody, so the behaviour comes from subclasses.
KIT_MODULE(callerfacade, m) {
    m.doc() = "The contract of the simulator clients.";
    kit::Class c(m, "ClientInterface", {kit::import("abc").attr("ABC")});
    auto none = [](py::object) -> kit::Async { return unimplemented(); };
    auto one = [](py::object, py::object) -> kit::Async { return unimplemented(); };
    // `init` is the one method here declared to return a plain object; the others return
    // kit::Async.
    c.def("init", [](py::object) -> py::object { not_implemented(); }, kit::abstract);
    c.def("disconnect", none, kit::abstract);
    c.def(
        "make",
        [](py::object, py::object run_id, py::object env_id, py::object env_init) -> kit::Async {
            // The argument checks run before the unimplemented result is made, so a subclass that
            // calls this base body still gets them.
            kit::arg_str(run_id, "run_id");
            kit::arg_str(env_id, "env_id");
            kit::arg_dict(env_init, "env_init");
            return unimplemented();
        },
        py::arg("run_id"), py::arg("env_id"), py::arg("env_init"), kit::abstract);
    // These four take only self, so they share one body.
    for (const char* name : {"sensor_space_info", "action_space_info", "reset",
                             "action_space_sample"})
        c.def(name, none, kit::abstract);
    c.def("step", one, py::arg("action"), kit::abstract);
    c.def("close", none, kit::abstract);
    c.def("set_scenario", one, py::arg("scenario"), kit::abstract);
    c.def("get_scenario", none, kit::abstract);
    c.def("get_render", none, kit::abstract);
    c.finish();
}
