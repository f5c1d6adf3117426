// The maintain goal: keep one sensor value at a target for the whole episode.
#include <kit/kit.hpp>

#include "contracts.hpp"
#include "goalcore.hpp"

namespace py = kit::py;
using namespace kit::literals;

namespace {

// Builds the Python class MaintainGoal on the imported Goal base. Construction runs through init,
// which hands the shared settings to goalcore::init_base and then writes its own attributes on the
// object. The module body attaches the reward, the fixed answers and the record conversion through
// goalcore helpers, with Kind::maintain selecting the reward. Success and termination are both
// registered as false, so neither answer depends on the sensor value.
constexpr const char* kModule = "tarvo_core.agent.skill.goals.holdaim";

void init(py::object self, py::object sensor, py::object name, py::object stop_value,
          py::object target, py::object tolerance, py::object stop_steps, py::object scale,
          py::object boundary_left, py::object boundary_right, py::object boundary_is_relative,
          py::args args, py::kwargs kwargs) {
    py::object steps = goalcore::checked(name, stop_steps, false);
    // The braced values follow the order init_base expects, not the signature above: target comes
    // before tolerance there but after it here. The entries are all Python objects, so swapping
    // two would still compile. The slot after stop_value takes steps, the result of checked, not
    // the raw stop_steps.
    goalcore::init_base(self,
                        {sensor, name, stop_value, steps, scale, tolerance, target,
                         boundary_left, boundary_right, py::bool_(kit::truthy(boundary_is_relative))},
                        args, kwargs);
    // Written after init_base so that the attribute ends up holding the caller's own scale object,
    // even when that is None.
    self.attr("scale"_n) = scale;
    self.attr("time_on_target"_n) = py::int_(0);
}

}  // namespace

KIT_MODULE(holdaim, m) {
    m.doc() = "The maintain goal.";
    py::object goal = kit::import(goalcore::kGoalModule).attr("Goal");
    goalcore::load_base(goal);
    m.attr("Goal") = goal;
    m.attr("EPS") = 1e-6;

    kit::Class c(m, "MaintainGoal", {goal});
    c.doc("Rewards a sensor value held near its target; never succeeds nor terminates.\n"
          "\n"
          "The reward is the approach goal's: it grows on a logarithmic scale as the value "
          "nears the target, with a bonus of `scale` inside the boundary. How long an episode "
          "lasts is decided elsewhere.\n"
          "\n"
          "Args:\n"
          "    sensor (str | Sensor): the watched sensor.\n"
          "    name (str, optional): a display name.\n"
          "    stop_value, target, tolerance, stop_steps, scale, boundary_left, boundary_right, "
          "boundary_is_relative: as for `Goal`.\n"
          "\n"
          "Example:\n"
          "    >>> goal = MaintainGoal(\"temperature\", \"Maintain temperature\", target=30)");
    // Class-level fallbacks, found when an instance has no attribute of its own. init sets
    // time_on_target on the instance, which then hides this zero.
    c.attr("time_on_target", py::int_(0));
    c.attr("boundary_is_relative", py::bool_(false));
    c.def("__init__", &init, py::arg("sensor"), py::arg("name") = "",
          py::arg("stop_value") = py::none(), py::arg("target") = py::none(),
          py::arg("tolerance") = 0.1, py::arg("stop_steps") = py::none(),
          py::arg("scale") = 1.0, py::arg("boundary_left") = py::none(),
          py::arg("boundary_right") = py::none(), py::arg("boundary_is_relative") = false);
    goalcore::add_reward(c, goalcore::Kind::maintain, goalcore::near_reward_doc().c_str());
    goalcore::add_answer(c, "compute_success_criteria", false, goalcore::kNeverSucceeds);
    goalcore::add_answer(c, "compute_termination", false, goalcore::kNeverTerminates);
    goalcore::add_can_terminate(c, false, goalcore::kCannotTerminate);
    contracts::add_text(c, "Drive Goal: ");
    c.def("to_json", [](py::object self) {
        return goalcore::bounded_record(self, "MaintainGoalSchema", "MaintainGoal", false);
    }, kit::doc((goalcore::record_writer_doc("MaintainGoal", (std::string(goalcore::kBoundedFields) + "step limit").c_str(), "")).c_str()));
    c.def_static(
        "from_json",
        [](py::object json_data) {
            // The 5.0 is repeated as text in the near_keys call below, so the two must change
            // together; ApproachGoal passes 1.0 in the same place.
            return goalcore::near_from_record(kModule, "MaintainGoal", json_data, 5.0);
        },
        py::arg("json_data"),
        kit::doc(goalcore::record_reader_doc("MaintainGoal", goalcore::near_keys("5.0").c_str(), true).c_str()));
    contracts::add_state_hooks(c, false);
    c.finish();
}
