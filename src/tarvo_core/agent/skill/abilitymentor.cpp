// The coach contract: the implementation of a coordinated skill, which coordinates the actions
// of several agents.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModuleDoc =
    "@public\n"
    "The coach of a coordinated skill.\n"
    "\n"
    "In a football team each actor (a striker, a defender, a goalkeeper) acts independently\n"
    "with its own skill set. The coach coordinates their actions so that they work together as\n"
    "planned, puts the strategy in place, makes sure the actors follow it and gives them\n"
    "feedback on how they perform and what they can improve.";

/// Done when the success criteria or, failing that, the termination holds.
kit::Async is_compute_done(py::object self, py::object transformed_sensors, py::object action) {
    kit::Held success = co_await kit::await(contracts::call_method(
        self, "compute_success_criteria"_n, transformed_sensors, action));
    if (kit::truthy(success)) co_return success;
    py::object terminated = co_await kit::await(
        contracts::call_method(self, "compute_termination"_n, transformed_sensors, action));
    co_return terminated;
}

}  // namespace

KIT_MODULE(abilitymentor, m) {
    m.doc() = kModuleDoc;

    kit::Class c(m, "SkillCoach", {kit::import("abc").attr("ABC")});
    c.doc("@public\nThe SkillCoach API specification");
    c.def("__init__", [](py::object) {}, kit::doc("@public\n\n"
                                              "Create the coach; it takes no arguments and sets "
                                              "no attributes."));
    c.def(
        "compute_reward",
        [](py::object, py::object ts, py::object, py::object) -> kit::Async {
            contracts::sensors_dict(ts);
            return contracts::not_implemented("compute_reward");
        },
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"), kit::abstract,
        kit::doc((std::string("@public\n\n"
                     "A customised reward for the agents, from the transformed sensors, their "
                     "actions and the simulator's reward, so that each skill or role of the "
                     "group gets its own reward mechanism. Abstract.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kCoachSensors
                     + "    sim_reward: the simulator's reward for the current state and action.\n"
                     "\n"
                     "Returns:\n"
                     "    dict: the rewards, keyed by sub-skill or role.\n"
                     "\n"
                     "Raises:\n"
                     "    NotImplementedError: \"`compute_reward` method is not implemented\", when "
                     "the base implementation is awaited (a subclass must override it).\n"
                     + contracts::doctext::kBaseSensorsCheck).c_str()));
    c.def(
        "compute_action_mask",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("@public\n\n"
                     "The mask of the actions permitted under the current sensors (for "
                     "feasibility, safety or strategy); None means no mask.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kCoachSensors
                     + "\n"
                     "Returns:\n"
                     "    The mask, or None (the base's answer).\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kBaseSensorsCheck).c_str()));
    c.def(
        "compute_success_criteria",
        [](py::object, py::object ts, py::object) -> kit::Async {
            contracts::sensors_dict(ts);
            return contracts::not_implemented("compute_success_criteria");
        },
        py::arg("transformed_sensors"), py::arg("action"), kit::abstract,
        kit::doc((std::string("@public\n\n"
                     "Whether the current state and action meet the success criteria of the "
                     "task or strategy. Abstract.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kCoachSensors
                     + "\n"
                     "Returns:\n"
                     "    bool\n"
                     "\n"
                     "Raises:\n"
                     "    NotImplementedError: \"`compute_success_criteria` method is not "
                     "implemented\", when the base implementation is awaited (a subclass must "
                     "override it).\n"
                     + contracts::doctext::kBaseSensorsCheck).c_str()));
    c.def(
        "compute_termination",
        [](py::object, py::object ts, py::object) -> kit::Async {
            contracts::sensors_dict(ts);
            return contracts::not_implemented("compute_termination");
        },
        py::arg("transformed_sensors"), py::arg("action"), kit::abstract,
        kit::doc((std::string("@public\n\n"
                     "Whether the current state and action require the episode to end (goal "
                     "reached, failure, other criteria). Abstract.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kCoachSensors
                     + "\n"
                     "Returns:\n"
                     "    bool\n"
                     "\n"
                     "Raises:\n"
                     "    NotImplementedError: \"`compute_termination` method is not implemented\", "
                     "when the base implementation is awaited (a subclass must override it).\n"
                     + contracts::doctext::kBaseSensorsCheck).c_str()));
    c.def(
        "transform_action",
        contracts::checked_action_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("@public\n\n"
                     "Adjust the action chosen by the agents to the strategy (correcting "
                     "errors, improving performance).\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kCoachSensors
                     + "\n"
                     "Returns:\n"
                     "    The adjusted actions; the base hands `action` back unchanged.\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kBaseSensorsCheck).c_str()));
    c.def(
        "is_compute_done",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            return is_compute_done(self, ts, action);
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc("@public\n\n"
                 "Whether the success criteria or the termination conditions have been met.\n"
                 "\n"
                 "Awaits `compute_success_criteria` and, only when that is false, "
                 "`compute_termination` (both looked up on the object).\n"
                 "\n"
                 "Args:\n"
                 "    transformed_sensors: the coordinated skill's sensor values by sensor name.\n"
                 "    action (dict): the actions taken by the agents.\n"
                 "\n"
                 "Returns:\n"
                 "    The success answer when it is true, else the termination answer."));
    c.def(
        "transform_sensors",
        contracts::sensors_hook(),
        py::arg("sensors"), py::arg("action"),
        kit::doc("@public\n\n"
                 "Turn the raw sensors from the environment into the form used for decisions\n"
                 "and reward (preprocessing, feature extraction).\n"
                 "\n"
                 "Args:\n"
                 "    sensors: the raw sensor values.\n"
                 "    action (dict): the actions taken by the agents.\n"
                 "\n"
                 "Returns:\n"
                 "    The transformed sensors; the base hands `sensors` back unchanged."));
    contracts::add_text(c, "Teacher: ");
    contracts::add_state_hooks(c, true);
    c.finish();
}
