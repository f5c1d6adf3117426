// A ready-made coach that computes nothing; its class travels as a JSON class record.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.abilitymentortext";

kit::Async checked_none(py::object transformed_sensors) {
    contracts::sensors_dict(transformed_sensors);
    return contracts::done(py::none());
}

}  // namespace

KIT_MODULE(abilitymentortext, m) {
    m.attr("SkillCoach") = kit::import("tarvo_core.agent.skill.abilitymentor").attr("SkillCoach");
    m.attr("SerializerJson") = kit::import("tarvo_core.networking.textwriter").attr("SerializerJson");

    kit::Class c(m, "SkillCoachJson", {m.attr("SkillCoach")});
    c.def("__init__", [](py::object) {});
    c.def(
        "compute_reward",
        [](py::object, py::object ts, py::object, py::object) -> kit::Async {
            return checked_none(ts);
        },
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"));
    for (const char* op : {"compute_action_mask", "compute_success_criteria",
                           "compute_termination", "transform_action"})
        c.def(
            op, [](py::object, py::object ts, py::object) -> kit::Async { return checked_none(ts); },
            py::arg("transformed_sensors"), py::arg("action"));
    c.def("to_json", &contracts::class_record);
    c.def_static(
        "from_json",
        [](py::object data) {
            kit::arg_dict(data, "data");
            return kit::import(kModule).attr("SkillCoachJson")();
        },
        py::arg("data"));
    c.finish();
}
