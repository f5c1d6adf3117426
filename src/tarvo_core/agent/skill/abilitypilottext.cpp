// A ready-made controller that computes nothing; its class travels as a JSON class record.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.abilitypilottext";

}  // namespace

KIT_MODULE(abilitypilottext, m) {
    m.attr("SkillController") = kit::import("tarvo_core.agent.skill.abilitypilot").attr("SkillController");
    m.attr("SerializerJson") = kit::import("tarvo_core.networking.textwriter").attr("SerializerJson");

    kit::Class c(m, "SkillControllerJson", {m.attr("SkillController")});
    c.def("__init__", [](py::object self, py::args, py::kwargs) {
        self.attr("action_space"_n) = py::none();
        self.attr("observation_space"_n) = py::none();
        self.attr("scenario"_n) = py::none();
    });
    c.def(
        "compute_action",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"));
    c.def(
        "transform_sensors",
        kit::now([](py::handle, py::handle) { return py::none(); }),
        py::arg("sensors"));
    c.def("filtered_observation_space",
          contracts::none_hook());
    c.def(
        "compute_success_criteria",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"));
    c.def(
        "compute_termination",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"));
    c.def("filtered_sensor_space",
          contracts::none_hook());
    c.def("to_json", &contracts::class_record);
    c.def_static(
        "from_json",
        [](py::object data) {
            kit::arg_dict(data, "data");
            return kit::import(kModule).attr("SkillControllerJson")();
        },
        py::arg("data"));
    c.finish();
}
