// The minimize goal: drive one sensor value as low as it goes.
#include <kit/kit.hpp>

#include <limits>

#include "contracts.hpp"
#include "goalcore.hpp"

namespace py = pybind11;
using namespace kit::literals;

namespace {
constexpr const char* kModule = "tarvo_core.agent.skill.goals.loweraim";
}  // namespace

PYBIND11_MODULE(loweraim, m) {
    m.doc() = "The minimize goal.";
    py::object goal = kit::import(goalcore::kGoalModule).attr("Goal");
    goalcore::load_base(goal);
    m.attr("Goal") = goal;

    kit::Class c(m, "MinimizeGoal", {goal});
    c.doc("Rewards a lower sensor value; never succeeds nor terminates.");
    goalcore::add_drive_init(c, -std::numeric_limits<double>::infinity());
    goalcore::add_reward(c, goalcore::Kind::minimize);
    goalcore::add_answer(c, "compute_success_criteria", false);
    goalcore::add_answer(c, "compute_termination", false);
    c.def("is_compute_done", &goalcore::done_by_termination, py::arg("transformed_sensors"),
          py::arg("action"));
    goalcore::add_can_terminate(c, false);
    contracts::add_text(c, "Minimize Goal: ");
    c.def("to_json", [](py::object self) {
        return goalcore::to_record(self, "MinimizeGoalSchema", "MinimizeGoal",
                                   {{"sensor_name", "sensor_name"},
                                    {"name", "name"},
                                    {"stop_value", "stop_value"},
                                    {"tolerance", "tolerance"},
                                    {"stop_steps", "stop_steps"},
                                    {"boundary_left", "boundary_left"},
                                    {"boundary_right", "boundary_right"},
                                    {"scale", "scale"}});
    });
    c.def_static(
        "from_json",
        [](py::object json_data) {
            return goalcore::drive_from_record(kModule, "MinimizeGoal", json_data);
        },
        py::arg("json_data"));
    contracts::add_state_hooks(c, false);
    c.finish();
}
