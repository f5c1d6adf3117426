// A ready-made coach that computes nothing; its class travels as a JSON class record.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.abilitymentortext";

}  // namespace

KIT_MODULE(abilitymentortext, m) {
    m.attr("SkillCoach") = kit::import("tarvo_core.agent.skill.abilitymentor").attr("SkillCoach");
    m.attr("SerializerJson") = kit::import("tarvo_core.networking.textwriter").attr("SerializerJson");

    kit::Class c(m, "SkillCoachJson", {m.attr("SkillCoach")});
    c.def("__init__", [](py::object) {});
    c.def(
        "compute_reward",
        kit::now([](py::handle, py::handle, py::handle, py::handle) { return py::none(); },
                 [](py::handle, py::handle ts, py::handle, py::handle) {
                     contracts::sensors_dict(ts);
                 }),
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"));
    for (const char* op : {"compute_action_mask", "compute_success_criteria",
                           "compute_termination", "transform_action"})
        c.def(op, contracts::checked_none_hook(), py::arg("transformed_sensors"),
              py::arg("action"));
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
