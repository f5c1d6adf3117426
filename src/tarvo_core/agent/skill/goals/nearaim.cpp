// The approach goal: bring one sensor value to a target and hold it inside the boundary.
#include <kit/kit.hpp>

#include "contracts.hpp"
#include "goalcore.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// Builds the Python class ApproachGoal on the imported Goal base. init passes the settings to
// goalcore::init_base and adds no attributes of its own. A success query first has its sensor dict
// checked by a plain lambda, then goes to the success coroutine, which awaits the object's
// is_in_boundary. Termination is registered as a constant false, and the reward and record
// conversion come from goalcore helpers.
constexpr const char* kModule = "tarvo_core.agent.skill.goals.nearaim";

void init(py::object self, py::object sensor, py::object name, py::object target,
          py::object tolerance, py::object stop_value, py::object stop_steps, py::object scale,
          py::object boundary_left, py::object boundary_right, py::object boundary_is_relative,
          py::args args, py::kwargs kwargs) {
    py::object steps = goalcore::checked(name, stop_steps, false);
    // The signature order and this order differ. ApproachGoal("d", "n", 0.0, 0.05) binds target to
    // 0.0 and tolerance to 0.05, yet the list carries tolerance before target and puts stop_value
    // ahead of both. Reordering the Python parameters must therefore leave this list alone.
    // Surplus positional and keyword arguments travel on to init_base.
    goalcore::init_base(self,
                        {sensor, name, stop_value, steps, scale, tolerance, target,
                         boundary_left, boundary_right, py::bool_(kit::truthy(boundary_is_relative))},
                        args, kwargs);
}

// Takes its arguments by value because the coroutine frame must hold its own references: the work
// may finish after the calling lambda has returned. The answer of is_in_boundary is passed on as
// it is, without conversion to bool, so an override in a subclass decides what the caller
// receives.
kit::Async success(py::object self, py::object ts) {
    py::object r = co_await kit::await(contracts::call_method(self, "is_in_boundary"_n, ts));
    co_return r;
}

}  // namespace

KIT_MODULE(nearaim, m) {
    m.doc() = "The approach goal.";
    py::object goal = kit::import(goalcore::kGoalModule).attr("Goal");
    goalcore::load_base(goal);
    m.attr("Goal") = goal;
    m.attr("EPS") = 1e-6;

    kit::Class c(m, "ApproachGoal", {goal});
    c.doc("Rewards a sensor value near its target; succeeds inside the boundary.\n"
          "\n"
          "The reward grows on a logarithmic scale as the value nears the target, with a bonus "
          "of `scale` inside the boundary. The goal counts as met while the value lies inside "
          "the boundary and never ends an episode by itself.\n"
          "\n"
          "Args:\n"
          "    sensor (str | Sensor): the watched sensor.\n"
          "    name (str, optional): a display name.\n"
          "    target (float | str | Sensor, optional): the third positional parameter here (the "
          "base takes `stop_value` there).\n"
          "    tolerance, stop_value, stop_steps, scale, boundary_left, boundary_right, "
          "boundary_is_relative: as for `Goal`.\n"
          "\n"
          "Example:\n"
          "    >>> goal = ApproachGoal(\"distance\", \"Reach the target\", target=0.0,\n"
          "    ...                     boundary_left=-0.05, boundary_right=0.05)");
    c.def("__init__", &init, py::arg("sensor"), py::arg("name") = "",
          py::arg("target") = py::none(), py::arg("tolerance") = 0.1,
          py::arg("stop_value") = py::none(), py::arg("stop_steps") = py::none(),
          py::arg("scale") = 1.0, py::arg("boundary_left") = py::none(),
          py::arg("boundary_right") = py::none(), py::arg("boundary_is_relative") = false);
    // The string behind c_str() is a temporary that lives until the end of this statement, long
    // enough for the whole add_reward call but no longer.
    goalcore::add_reward(c, goalcore::Kind::approach, goalcore::near_reward_doc().c_str());
    c.def(
        "compute_success_criteria",
        [](py::object self, py::object ts, py::object) -> kit::Async {
            // Called only for its check; the result is dropped. It sits in this ordinary lambda
            // and not in the success coroutine so that a bad argument is reported at the call
            // itself, before there is anything to await.
            contracts::sensors_dict(ts);
            return success(self, ts);
        },
        py::arg("transformed_sensors"), py::arg("action"),
        kit::doc((std::string("Whether the goal is met: the value lies inside the boundary.\n"
                     "\n"
                     "The answer of `is_in_boundary` (called through the object), which also "
                     "sends its telemetry event; False when either boundary is unset.\n"
                     "\n"
                     "Args:\n")
                     + contracts::doctext::kSkillSensors
                     + "    action: the action taken (not used).\n"
                     "\n"
                     "Returns:\n"
                     "    bool: True while the sensor value (or its distance to the target, for "
                     "relative boundaries) lies within [boundary_left, boundary_right].\n"
                     "\n"
                     "Raises:\n"
                     + contracts::doctext::kSensorsCheck).c_str()));
    goalcore::add_answer(c, "compute_termination", false, goalcore::kNeverTerminates);
    goalcore::add_can_terminate(c, true, goalcore::kCanTerminate);
    c.def("to_json", [](py::object self) {
        return goalcore::bounded_record(self, "ApproachGoalSchema", "ApproachGoal", false);
    }, kit::doc((goalcore::record_writer_doc("ApproachGoal", (std::string(goalcore::kBoundedFields) + "step limit").c_str(), "")).c_str()));
    c.def_static(
        "from_json",
        [](py::object json_data) {
            // The default 1.0 also appears as text in near_keys below. Keep the two equal, or the
            // documentation of from_json will no longer match its behaviour.
            return goalcore::near_from_record(kModule, "ApproachGoal", json_data, 1.0);
        },
        py::arg("json_data"),
        kit::doc(goalcore::record_reader_doc("ApproachGoal", goalcore::near_keys("1.0").c_str(), true).c_str()));
    contracts::add_text(c, "Approach Goal: ");
    contracts::add_state_hooks(c, false);
    c.finish();
}
