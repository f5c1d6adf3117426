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
    c.doc("A ready-made controller that computes nothing.\n"
          "\n"
          "Every operation of the controller contract completes at once and yields None, so an "
          "object of this class can stand wherever a controller is taken. Its class travels as "
          "a JSON class record (`to_json`); `from_json` gives a fresh object.\n"
          "\n"
          "Attributes:\n"
          "    action_space: None.\n"
          "    observation_space: None.\n"
          "    scenario: None.");
    c.def("__init__", [](py::object self, py::args, py::kwargs) {
        self.attr("action_space"_n) = py::none();
        self.attr("observation_space"_n) = py::none();
        self.attr("scenario"_n) = py::none();
    });
    c.def(
        "compute_action",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc(contracts::none_hook_doc("No action: yields None.").c_str()));
    c.def(
        "transform_sensors",
        kit::now([](py::handle, py::handle) { return py::none(); }),
        py::arg("sensors"),
        kit::doc("No transformed sensors: yields None (the contract's default yields "
                 "`sensors`).\n"
                 "\n"
                 "Completes at once without reading its arguments.\n"
                 "\n"
                 "Args:\n"
                 "    sensors: the raw sensor values (not read).\n"
                 "\n"
                 "Returns:\n"
                 "    None"));
    c.def("filtered_observation_space",
          contracts::none_hook(),
          kit::doc("No observation filter: yields None.\n"
                   "\n"
                   "Returns:\n"
                   "    None"));
    c.def(
        "compute_success_criteria",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc(contracts::none_hook_doc("No success criterion: yields None.").c_str()));
    c.def(
        "compute_termination",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc(contracts::none_hook_doc("No termination condition: yields None.").c_str()));
    c.def("filtered_sensor_space",
          contracts::none_hook(),
          kit::doc("No sensor filter: yields None.\n"
                   "\n"
                   "Returns:\n"
                   "    None"));
    c.def("to_json", &contracts::class_record, kit::doc(contracts::kClassRecordDoc));
    c.def_static(
        "from_json",
        [](py::object data) {
            kit::arg_dict(data, "data");
            return kit::import(kModule).attr("SkillControllerJson")();
        },
        py::arg("data"), kit::doc(contracts::fresh_object_doc("SkillControllerJson").c_str()));
    c.finish();
}
