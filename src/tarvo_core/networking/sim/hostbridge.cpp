// The simulator contract: the asynchronous operations every served simulator implements.
#include <kit/kit.hpp>

#include "abstractbody.hpp"

namespace py = kit::py;
using abstractbody::unimplemented;
using namespace kit::literals;

namespace {

const auto space_to_json = kit::lazy("tarvo_core.utils.shapetools", "convert_space_to_json");

// Default body of `get_mappings`. It calls both space operations through `self`, so a subclass's
// overrides supply the spaces, and it awaits them one after the other, action first. Each entry of
// the result pairs the space object itself with its converted form: {"action_space": {"space":
// ..., "mappings": ...}, "sensor_space": {...}}.
kit::Async mappings(py::object self) {
    // The action space has to outlive the second await, hence the Held; the sensor space arrives
    // after the last await and is an ordinary local.
    kit::Held action = co_await kit::await(self.attr("action_space_info")());
    py::object sensor = co_await kit::await(self.attr("sensor_space_info")());
    // Conversion starts only when both spaces are there, so a failure in either operation ends the
    // call before any mapping is built.
    py::object action_map = space_to_json(action);
    py::object sensor_map = space_to_json(sensor);
    py::dict a, s, r;
    a["space"] = action;
    a["mappings"] = action_map;
    s["space"] = sensor;
    s["mappings"] = sensor_map;
    r["action_space"] = a;
    r["sensor_space"] = s;
    co_return r;
}

// Builds a fresh dict on each call, so no two methods share one annotations object. A name given
// twice would keep its later value.
py::dict annotations(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (auto& [k, v] : items) d[k] = v;
    return d;
}

}  // namespace

// Defines the abstract base that a served simulator subclasses, then attaches Python type
// annotations to the finished class. hostcore accepts only subclasses of this class and calls
// these operations by name, so a renamed operation here has to be renamed there too.
KIT_MODULE(hostbridge, m) {
    m.doc() = "The simulator contract served over the request/response transports.";
    py::object any = kit::typing("Any");
    py::object str = kit::builtin("str");
    py::object dict_any = kit::typing("Dict", py::make_tuple(str, any));
    py::object space = kit::import("gymnasium").attr("Space");
    // Set before the class is built because the annotation of `make` further down reads it back
    // from the module.
    m.attr("EnvSpec") = kit::import("gymnasium.envs.registration").attr("EnvSpec");

    kit::Class c(m, "ServerTarvo", {kit::import("abc").attr("ABC")});
    auto none = [](py::object) -> kit::Async { return unimplemented(); };
    auto one = [](py::object, py::object) -> kit::Async { return unimplemented(); };
    c.def(
        "make",
        [](py::object, py::object env_id, py::object env_init) -> kit::Async {
            // Checked in the method's own call, not in a coroutine body, so a wrong argument type
            // is reported before there is anything to await.
            kit::arg_str(env_id, "env_id");
            kit::arg_dict(env_init, "env_init");
            return unimplemented();
        },
        py::arg("env_id"), py::arg("env_init"), kit::abstract,
        kit::doc("Make the environment\n\nArgs:\n    env_id (str): Environment ID\n"
                 "    env_init (Dict[str, Any]): Environment Initialization\n\n"
                 "Returns:\n    EnvSpec: Environment Specification"));
    c.def("sensor_space_info", none, kit::abstract,
          kit::doc("Get the sensor space information\n\nReturns:\n"
                   "    Space: Sensor Space in Gymnasium Specification"));
    c.def("action_space_info", none, kit::abstract,
          kit::doc("Get the action space information\n\nReturns:\n"
                   "    Space: Action Space in Gymnasium Specification"));
    c.def("action_space_sample", none, kit::abstract,
          kit::doc("Get the action space sample\n\nReturns:\n    A list of samples"));
    c.def("reset", none, kit::abstract,
          kit::doc("Reset the environment\n\nReturns:\n    The observation and the info"));
    c.def("step", one, py::arg("action"), kit::abstract,
          kit::doc("Step the environment\n\nArgs:\n    action: The action to take"));
    c.def("close", none, kit::abstract, kit::doc("Close the environment"));
    c.def("set_scenario", one, py::arg("scenario"), kit::abstract, kit::doc("Set the scenario"));
    c.def("get_scenario", none, kit::abstract, kit::doc("Get the scenario"));
    // The render mode is optional: the request may leave it unset.
    c.def("get_render", one, py::arg("render_mode") = py::none(), kit::abstract,
          kit::doc("Get the render\n\nArgs:\n    render_mode: The render mode"));
    // The only operation without kit::abstract: a simulator inherits it and need not write its
    // own.
    c.def("get_mappings", [](py::object self) -> kit::Async { return mappings(self); });
    py::object cls = c.finish();

    // Assigns the whole `__annotations__` dict of a method, replacing whatever was there. It works
    // on the class that finish() returned, so it has to come after it, and each name must be a
    // method defined above.
    auto annotate = [&](const char* name, py::dict a) { cls.attr(name).attr("__annotations__") = a; };
    annotate("make", annotations({{"env_id", str}, {"env_init", dict_any},
                                  {"return", m.attr("EnvSpec")}}));
    annotate("sensor_space_info", annotations({{"return", space}}));
    annotate("action_space_info", annotations({{"return", space}}));
    annotate("action_space_sample",
             annotations({{"return", kit::typing("Union", py::make_tuple(
                                                              any, kit::typing("List", any)))}}));
    annotate("reset", annotations({{"return", kit::typing("Tuple", py::make_tuple(any, dict_any))}}));
    // The five-item form matters to the server: hostcore reads the result of `step` by position,
    // in this order.
    annotate("step", annotations({{"return",
                                   kit::typing("Tuple", py::make_tuple(
                                                            any, kit::typing("SupportsFloat"),
                                                            kit::builtin("bool"),
                                                            kit::builtin("bool"), dict_any))}}));
    annotate("close", annotations({{"return", py::none()}}));
    annotate("set_scenario", annotations({{"return", py::none()}}));
    annotate("get_scenario", annotations({{"return", any}}));
    annotate("get_render", annotations({{"return", any}}));
    annotate("get_mappings", annotations({{"return", dict_any}}));
}
