// A ready-made controller that computes nothing; its class travels as a JSON class record.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.abilitypilottext";

kit::Async checked_none(py::object transformed_sensors) {
    contracts::sensors_dict(transformed_sensors);
    return contracts::done(py::none());
}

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
        [](py::object, py::object ts, py::object) -> kit::Async { return checked_none(ts); },
        py::arg("transformed_sensors"), py::arg("action"));
    c.def(
        "transform_sensors",
        [](py::object, py::object) -> kit::Async { return contracts::done(py::none()); },
        py::arg("sensors"));
    c.def("filtered_observation_space",
          [](py::object) -> kit::Async { return contracts::done(py::none()); });
    c.def(
        "compute_success_criteria",
        [](py::object, py::object ts, py::object) -> kit::Async { return checked_none(ts); },
        py::arg("transformed_sensors"), py::arg("action"));
    c.def(
        "compute_termination",
        [](py::object, py::object ts, py::object) -> kit::Async { return checked_none(ts); },
        py::arg("transformed_sensors"), py::arg("action"));
    c.def("filtered_sensor_space",
          [](py::object) -> kit::Async { return contracts::done(py::none()); });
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
