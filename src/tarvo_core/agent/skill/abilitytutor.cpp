// The teacher contract: user teachers shape reward, success, termination, action masks,
// sensors and actions for a policy that is learned elsewhere.
#include <kit/kit.hpp>

#include "contracts.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.abilitytutor";

constexpr const char* kModuleDoc =
    "@public\n"
    "The teacher of a skill.\n"
    "\n"
    "In a classroom the teacher has deep knowledge of a subject and passes it on to the\n"
    "students. In an industrial setting the teacher is the employee who knows which materials\n"
    "to mix, and in which quantities, to make gelatine. The teacher implementation defines the\n"
    "operations that let the autonomous system learn.";

constexpr const char* kClassDoc =
    "@public\n"
    "The interface a skill teacher implements\n"
    "\n"
    "Attributes:\n"
    "    action_space: the space of actions that can be taught or performed\n"
    "    sensor_space: the kinds of sensors the teacher can interpret and act upon\n"
    "    scenario: the learning scenario or environment in which the teaching takes place";

/// Done only when the success criteria and the termination both hold.
kit::Async is_compute_done(py::object self, py::object transformed_sensors, py::object action) {
    kit::Held success = co_await kit::await(contracts::call_method(
        self, "compute_success_criteria"_n, transformed_sensors, action));
    if (!kit::truthy(success)) co_return success;
    py::object terminated = co_await kit::await(
        contracts::call_method(self, "compute_termination"_n, transformed_sensors, action));
    co_return terminated;
}

}  // namespace

KIT_MODULE(abilitytutor, m) {
    m.doc() = kModuleDoc;
    m.attr("Scenario") = kit::import("tarvo_core.agent.scenario.scenario").attr("Scenario");
    m.attr("logger_util") = kit::import("tarvo_core.utils.logger");
    m.attr("logger") = kit::logger(kModule);

    kit::Class c(m, "SkillTeacher", {kit::import("abc").attr("ABC")});
    c.doc(kClassDoc);
    c.def(
        "__init__",
        [](py::object self, py::args, py::kwargs) {
            self.attr("action_space"_n) = py::none();
            self.attr("sensor_space"_n) = py::none();
            self.attr("scenario"_n) = py::none();
        },
        kit::doc("@public\nCreate the teacher; any arguments are accepted and ignored."));
    c.def(
        "compute_reward",
        [](py::object, py::object ts, py::object, py::object) -> kit::Async {
            contracts::sensors_dict(ts);
            return contracts::not_implemented("compute_reward");
        },
        py::arg("transformed_sensors"), py::arg("action"), py::arg("sim_reward"), kit::abstract,
        kit::doc("@public\n"
                 "Compute the reward for an action from the transformed sensors and the\n"
                 "simulator's reward, tailored to the learning objective."));
    c.def(
        "compute_action_mask",
        contracts::checked_none_hook(),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc("@public\n"
                 "The mask of the actions that are valid or recommended under the current\n"
                 "sensors; None means no mask."));
    c.def(
        "compute_success_criteria",
        [](py::object, py::object ts, py::object) -> kit::Async {
            contracts::sensors_dict(ts);
            return contracts::not_implemented("compute_success_criteria");
        },
        py::arg("transformed_sensors"), py::arg("action"), kit::abstract,
        kit::doc("@public\n"
                 "Whether the current state and action meet the teacher's success criteria."));
    c.def(
        "compute_termination",
        contracts::checked_hook(
            [](const py::object&, const py::object&) { return py::bool_(false); }),
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc("@public\n"
                 "Whether the current state and action justify ending the episode."));
    c.def(
        "transform_sensors",
        contracts::sensors_hook(),
        py::arg("sensors"), py::arg("action"),
        kit::doc("@public\n"
                 "Preprocess the raw sensors from the environment before they are used."));
    c.def(
        "transform_action",
        [](py::object, py::object ts, py::object) -> kit::Async {
            contracts::sensors_dict(ts);
            return contracts::not_implemented("transform_action");
        },
        py::arg("transformed_sensors"), py::arg("action"), kit::abstract,
        kit::doc("@public\n"
                 "Adjust the action proposed by the learner to the teaching objectives."));
    c.def(
        "filtered_sensor_space",
        [](py::object) -> kit::Async { return contracts::not_implemented("filtered_sensor_space"); },
        kit::abstract,
        kit::doc("@public\nThe names of the sensors that are relevant to the teaching."));
    c.def(
        "is_compute_done",
        [](py::object self, py::object ts, py::object action) -> kit::Async {
            return is_compute_done(self, ts, action);
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc("@public\n"
                 "Whether the success criteria and the termination conditions both hold."));
    c.def(
        "add_scenario",
        [](py::object self, py::object scenario) { self.attr("scenario"_n) = scenario; },
        py::arg("scenario"),
        kit::doc("@public\nAssociate the teacher with the scenario it teaches in."));
    contracts::add_text(c, "Teacher: ");
    contracts::add_state_hooks(c, true);
    c.finish();
}
