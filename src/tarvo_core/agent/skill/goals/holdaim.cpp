// The maintain goal: keep one sensor value at a target for the whole episode.
#include <kit/kit.hpp>

#include "contracts.hpp"
#include "goalcore.hpp"

namespace py = pybind11;
using namespace kit::literals;

namespace {

constexpr const char* kModule = "tarvo_core.agent.skill.goals.holdaim";

void init(py::object self, py::object sensor, py::object name, py::object stop_value,
          py::object target, py::object tolerance, py::object stop_steps, py::object scale,
          py::object boundary_left, py::object boundary_right, py::object boundary_is_relative,
          py::args args, py::kwargs kwargs) {
    py::object steps = goalcore::checked(name, stop_steps, false);
    py::dict kw;
    kw["sensor"] = sensor;
    kw["name"] = name;
    kw["stop_value"] = stop_value;
    kw["stop_steps"] = steps;
    kw["scale"] = scale;
    kw["tolerance"] = tolerance;
    kw["target"] = target;
    kw["boundary_left"] = boundary_left;
    kw["boundary_right"] = boundary_right;
    kw["boundary_is_relative"] = py::bool_(kit::truthy(boundary_is_relative));
    goalcore::init_base(self, args, kw, kwargs);
    self.attr("scale"_n) = scale;
    self.attr("time_on_target"_n) = py::int_(0);
}

}  // namespace

PYBIND11_MODULE(holdaim, m) {
    m.doc() = "The maintain goal.";
    py::object goal = kit::import(goalcore::kGoalModule).attr("Goal");
    goalcore::load_base(goal);
    m.attr("Goal") = goal;
    m.attr("EPS") = 1e-6;

    kit::Class c(m, "MaintainGoal", {goal});
    c.doc("Rewards a sensor value held near its target; never succeeds nor terminates.");
    c.attr("time_on_target", py::int_(0));
    c.attr("boundary_is_relative", py::bool_(false));
    c.def("__init__", &init, py::arg("sensor"), py::arg("name") = "",
          py::arg("stop_value") = py::none(), py::arg("target") = py::none(),
          py::arg("tolerance") = 0.1, py::arg("stop_steps") = py::none(),
          py::arg("scale") = 1.0, py::arg("boundary_left") = py::none(),
          py::arg("boundary_right") = py::none(), py::arg("boundary_is_relative") = false);
    goalcore::add_reward(c, goalcore::Kind::maintain);
    goalcore::add_answer(c, "compute_success_criteria", false);
    goalcore::add_answer(c, "compute_termination", false);
    goalcore::add_can_terminate(c, false);
    contracts::add_text(c, "Drive Goal: ");
    c.def("to_json", [](py::object self) {
        return goalcore::to_record(self, "MaintainGoalSchema", "MaintainGoal",
                                   {{"sensor_name", "sensor_name"},
                                    {"name", "name"},
                                    {"stop_value", "stop_value"},
                                    {"target", "target_name"},
                                    {"tolerance", "tolerance"},
                                    {"stop_steps", "stop_steps"},
                                    {"boundary_left", "boundary_left"},
                                    {"boundary_right", "boundary_right"},
                                    {"scale", "scale"},
                                    {"boundary_is_relative", "boundary_is_relative"}});
    });
    c.def_static(
        "from_json",
        [](py::object json_data) {
            return goalcore::from_record(
                kModule, "MaintainGoal", json_data,
                {{"sensor_name", "sensor", py::str("sensor-unknown")},
                 {"name", "name", py::str("goal-unknown")},
                 {"stop_value", "stop_value", py::none()},
                 {"target", "target", py::none()},
                 {"tolerance", "tolerance", py::float_(0.1)},
                 {"stop_steps", "stop_steps", py::none()},
                 {"scale", "scale", py::float_(5.0)},
                 {"boundary_left", "boundary_left", py::none()},
                 {"boundary_right", "boundary_right", py::none()},
                 {"boundary_is_relative", "boundary_is_relative", py::bool_(false)}});
        },
        py::arg("json_data"));
    contracts::add_state_hooks(c, false);
    c.finish();
}
